#include "metrics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net.h"

namespace stunc_server {

std::string prometheus_text(const std::vector<const Stats*>& workers) {
  std::string text;
  std::vector<std::string> names;
  if (!workers.empty()) {
    workers[0]->each([&](const char* name, const Counter&) { names.emplace_back(name); });
  }
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string metric = "stunc_server_" + names[n] + "_total";
    text += "# TYPE " + metric + " counter\n";
    for (std::size_t w = 0; w < workers.size(); ++w) {
      std::size_t index = 0;
      workers[w]->each([&](const char*, const Counter& counter) {
        if (index++ == n) {
          text += metric + "{worker=\"" + std::to_string(w) + "\"} " +
                  std::to_string(counter.get()) + "\n";
        }
      });
    }
  }
  text += "# TYPE stunc_server_workers gauge\n";
  text += "stunc_server_workers " + std::to_string(workers.size()) + "\n";
  return text;
}

MetricsService::~MetricsService() {
  for (auto& connection : connections_) close_fd(connection.fd);
  close_fd(listener_);
}

bool MetricsService::open(const Endpoint& endpoint, std::string* error) {
  listener_ = open_tcp_listener(endpoint, false, error);
  return listener_ >= 0;
}

void MetricsService::add_poll_fds(std::vector<pollfd>& fds) const {
  fds.push_back(pollfd{listener_, POLLIN, 0});
  for (const auto& connection : connections_) {
    fds.push_back(
        pollfd{connection.fd, static_cast<short>(connection.answer.empty() ? POLLIN : POLLOUT), 0});
  }
}

void MetricsService::handle(const std::vector<pollfd>& fds, std::size_t first,
                            Clock::time_point now) {
  for (std::size_t i = 0; i < connections_.size() && first + 1 + i < fds.size(); ++i) {
    if (fds[first + 1 + i].revents == 0) continue;
    Connection& connection = connections_[i];
    if (connection.answer.empty()) {
      read_from(connection);
    } else {
      write_to(connection);
    }
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return c.fd < 0; }),
                     connections_.end());
  if (fds[first].revents & POLLIN) accept_all(now);
}

void MetricsService::accept_all(Clock::time_point now) {
  for (int i = 0; i < 16; ++i) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (connections_.size() >= kMaxConnections) {
      close_fd(connections_.front().fd);
      connections_.erase(connections_.begin());
    }
    Connection connection;
    connection.fd = fd;
    connection.deadline = now + std::chrono::seconds(2);
    connections_.push_back(std::move(connection));
  }
}

void MetricsService::read_from(Connection& connection) {
  char chunk[1024];
  const ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    close_fd(connection.fd);
    return;
  }
  connection.request.append(chunk, static_cast<std::size_t>(got));
  const bool complete = connection.request.find("\r\n\r\n") != std::string::npos ||
                        connection.request.find("\n\n") != std::string::npos;
  if (!complete && connection.request.size() < kMaxRequest) return;
  std::string status = "404 Not Found";
  std::string body = "not found; the counts are at /metrics\n";
  if (!complete) {
    status = "400 Bad Request";
    body = "request too long\n";
  } else if (connection.request.rfind("GET /metrics ", 0) == 0 ||
             connection.request.rfind("GET /metrics?", 0) == 0) {
    status = "200 OK";
    body = body_();
  }
  connection.answer = "HTTP/1.1 " + status +
                      "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  write_to(connection);
}

void MetricsService::write_to(Connection& connection) {
  while (connection.sent < connection.answer.size()) {
    const ssize_t sent = send(connection.fd, connection.answer.data() + connection.sent,
                              connection.answer.size() - connection.sent, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent <= 0) break;
    connection.sent += static_cast<std::size_t>(sent);
  }
  shutdown(connection.fd, SHUT_WR);
  close_fd(connection.fd);
}

bool MetricsService::on_time(Clock::time_point now, Clock::time_point* next) {
  bool any = false;
  for (auto& connection : connections_) {
    if (connection.fd >= 0 && connection.deadline <= now) close_fd(connection.fd);
    if (connection.fd < 0) continue;
    if (!any || connection.deadline < *next) *next = connection.deadline;
    any = true;
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return c.fd < 0; }),
                     connections_.end());
  return any;
}

}  // namespace stunc_server
