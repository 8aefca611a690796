#include "metrics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "net.h"

namespace stunc_server {

namespace {

// One line of help for each count, for the operator who reads the scrape.
const char* help_of(const std::string& name) {
  static const std::pair<const char*, const char*> kHelp[] = {
      {"udp_datagrams", "UDP datagrams received by the workers' sockets"},
      {"answered", "dialect Binding Requests answered"},
      {"answered_integrity", "dialect Binding Requests answered with MESSAGE-INTEGRITY"},
      {"errors_injected", "dialect Binding Error Responses sent for --error"},
      {"errors_credentials", "dialect Binding Error Responses for missing or bad credentials"},
      {"dropped_malformed", "dialect datagrams dropped as malformed"},
      {"dropped_not_request", "dialect datagrams dropped as no Binding Request"},
      {"dropped_first", "Binding Requests dropped by --drop-first"},
      {"dropped_change_request", "Binding Requests dropped by --drop-change-requests"},
      {"response_address_refused", "RESPONSE-ADDRESS values refused; answered to the source"},
      {"delay_queue_full", "delayed answers dropped because the delay queue was full"},
      {"send_failed", "answers the kernel refused to send"},
      {"tcp_connections", "TCP connections accepted"},
      {"tcp_answered", "shared-secret requests answered over TCP"},
      {"tcp_silent", "TCP connections left unanswered by --tcp-silent"},
      {"tcp_timeouts", "TCP connections closed at --tcp-timeout"},
      {"tcp_malformed", "TCP connections closed on a malformed request"},
      {"tcp_not_shared_secret", "TCP connections closed on a request other than a shared secret"},
      {"tcp_closed_early", "TCP connections the peer closed before the answer"},
      {"tcp_refused", "TCP connections refused by --tcp-per-source"},
      {"tcp_evicted", "TCP connections closed to make room under --max-tcp"},
      {"credentials_issued", "credentials issued over TCP"},
      {"rfc3489_requests", "requests in the RFC 3489 standard framing"},
      {"rfc3489_answered", "RFC 3489 Binding Requests answered"},
      {"rfc3489_errors", "RFC 3489 requests answered with an error"},
      {"rfc3489_dropped", "RFC 3489 requests dropped"},
      {"rfc5389_requests", "requests in the RFC 5389 framing, UDP and TCP"},
      {"rfc5389_answered", "RFC 5389 Binding Requests answered, UDP and TCP"},
      {"rfc5389_errors", "RFC 5389 requests answered with an error"},
      {"rfc5389_dropped", "RFC 5389 requests dropped"},
      {"tcp_rfc5389_answered", "RFC 5389 Binding Requests answered over TCP"},
      {"protocol_disabled", "datagrams dropped because --protocols leaves their protocol out"},
      {"tcp_held_back", "times a TCP connection was not read until its peer read its answers"},
  };
  for (const auto& [known, help] : kHelp) {
    if (name == known) return help;
  }
  return "a count of stunc-server";
}

// Call this once per metric, before its samples. The help text goes in unescaped, so it must hold
// no line break or backslash.
void declare(std::string& text, const std::string& metric, const char* type, const char* help) {
  text += "# HELP " + metric + " " + help + "\n";
  text += "# TYPE " + metric + " " + type + "\n";
}

// Label values as the text format quotes them.
std::string label_value(const std::string& value) {
  std::string out;
  for (const char c : value) {
    // A quote or backslash gains a backslash in front, so a"b becomes a\"b. A line break becomes
    // the two characters \n, since a real one would end the sample line.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string prometheus_text(const MetricsSources& sources) {
  const std::vector<const Stats*>& workers = sources.workers;
  std::string text;
  declare(text, "stunc_server_build_info", "gauge", "the running build; always 1");
  text += "stunc_server_build_info{version=\"" + label_value(sources.version) + "\"} 1\n";
  declare(text, "stunc_server_start_time_seconds", "gauge",
          "when the server started, in seconds since the Unix epoch");
  char start[32];
  std::snprintf(start, sizeof start, "%.3f", sources.start_time_s);
  text += std::string("stunc_server_start_time_seconds ") + start + "\n";
  std::vector<std::string> names;
  if (!workers.empty()) {
    // The first worker supplies the names. The loops below match counters by position, so each()
    // must visit them in the same order for every worker.
    workers[0]->each([&](const char* name, const Counter&) { names.emplace_back(name); });
  }
  // The outer loop runs over names because the text format wants all samples of a metric together
  // under its header. The price is a full each() pass for every name and worker.
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string metric = "stunc_server_" + names[n] + "_total";
    declare(text, metric, "counter", help_of(names[n]));
    for (std::size_t w = 0; w < workers.size(); ++w) {
      std::size_t index = 0;
      workers[w]->each([&](const char*, const Counter& counter) {
        // The index counts visits, so with n = 3 only the fourth counter of this worker is
        // written.
        if (index++ == n) {
          text += metric + "{worker=\"" + std::to_string(w) + "\"} " +
                  std::to_string(counter.get()) + "\n";
        }
      });
    }
  }
  declare(text, "stunc_server_socket_drops_total", "counter",
          "datagrams the kernel dropped on a worker's UDP socket, mostly for a full receive "
          "buffer");
  for (std::size_t w = 0; w < sources.socket_drops.size(); ++w) {
    for (int s = 0; s < kSocketCount; ++s) {
      text += "stunc_server_socket_drops_total{worker=\"" + std::to_string(w) + "\",socket=\"" +
              label_value(sources.socket_names[s]) + "\"} " +
              std::to_string(sources.socket_drops[w][s]) + "\n";
    }
  }
  // Without --xdp these series are left out altogether, so a 0 for attached does mean that the
  // program was asked for.
  if (sources.xdp_asked) {
    declare(text, "stunc_server_xdp_attached", "gauge",
            "1 while the XDP program answers in the driver's receive hook, 0 when it could not "
            "attach");
    text += std::string("stunc_server_xdp_attached ") + (sources.xdp_attached ? "1" : "0") + "\n";
    declare(text, "stunc_server_xdp_packets_total", "counter",
            "datagrams for the server's addresses and ports seen by the XDP program, by verdict");
    for (std::size_t v = 0; v < kXdpVerdicts; ++v) {
      text += std::string("stunc_server_xdp_packets_total{verdict=\"") + kXdpVerdictNames[v] +
              "\"} " + std::to_string(sources.xdp_counts[v]) + "\n";
    }
  }
  declare(text, "stunc_server_workers", "gauge", "worker threads");
  text += "stunc_server_workers " + std::to_string(workers.size()) + "\n";
  return text;
}

MetricsService::~MetricsService() {
  for (auto& connection : connections_) close_fd(connection.fd);
  close_fd(listener_);
}

bool MetricsService::open(const Endpoint& endpoint, std::string* error) {
  // The endpoint is not shared: a second process binding it gets an error instead of taking some
  // of the scrapes.
  listener_ = open_tcp_listener(endpoint, false, error);
  return listener_ >= 0;
}

void MetricsService::add_poll_fds(std::vector<pollfd>& fds) const {
  // The listener comes first, and handle counts on that. If it is still -1, poll skips the entry
  // and reports no events for it.
  fds.push_back(pollfd{listener_, POLLIN, 0});
  for (const auto& connection : connections_) {
    // Only one direction is watched. Asking for POLLOUT while still reading would wake the loop at
    // once, as an idle socket is nearly always writable.
    fds.push_back(
        pollfd{connection.fd, static_cast<short>(connection.answer.empty() ? POLLIN : POLLOUT), 0});
  }
}

void MetricsService::handle(const std::vector<pollfd>& fds, std::size_t first,
                            Clock::time_point now) {
  // With first = 2 the listener is at 2 and connection 0 at 3. The second condition stops at the
  // end of fds if the list holds more connections than were polled.
  for (std::size_t i = 0; i < connections_.size() && first + 1 + i < fds.size(); ++i) {
    if (fds[first + 1 + i].revents == 0) continue;
    Connection& connection = connections_[i];
    if (connection.answer.empty()) {
      read_from(connection);
    } else {
      write_to(connection);
    }
  }
  // Finished connections are removed only after the loop; removing them inside it would shift the
  // rest away from their poll entries.
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return c.fd < 0; }),
                     connections_.end());
  // Accepting comes last because it may evict the front connection and append new ones, which
  // would break the match by position.
  if (fds[first].revents & POLLIN) accept_all(now);
}

void MetricsService::accept_all(Clock::time_point now) {
  // At most 16 are accepted per turn, so a burst cannot hold up the caller's loop. The rest stay
  // queued, and poll reports the listener again.
  for (int i = 0; i < 16; ++i) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // New connections are appended, so the front one is the oldest. It gives way to the newcomer,
    // and the list never exceeds kMaxConnections.
    if (connections_.size() >= kMaxConnections) {
      close_fd(connections_.front().fd);
      connections_.erase(connections_.begin());
    }
    Connection connection;
    connection.fd = fd;
    // The two seconds cover the whole exchange; neither reading nor writing extends them.
    connection.deadline = now + std::chrono::seconds(2);
    connections_.push_back(std::move(connection));
  }
}

void MetricsService::read_from(Connection& connection) {
  char chunk[1024];
  const ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // Zero means that the peer ended its side before the request was complete, so there is nothing
  // to answer.
  if (got <= 0) {
    close_fd(connection.fd);
    return;
  }
  connection.request.append(chunk, static_cast<std::size_t>(got));
  // The search runs over all the text gathered so far, so a blank line split between two reads is
  // still found. Bare line feeds are accepted too.
  const bool complete = connection.request.find("\r\n\r\n") != std::string::npos ||
                        connection.request.find("\n\n") != std::string::npos;
  // The limit is tested after appending: 4095 bytes held plus a read of 1024 can reach 5119. A
  // request that is complete by then is still answered normally.
  if (!complete && connection.request.size() < kMaxRequest) return;
  std::string status = "404 Not Found";
  std::string body = "not found; the counts are at /metrics\n";
  if (!complete) {
    status = "400 Bad Request";
    // rfind at position 0 tests for a prefix. The space or question mark after the path keeps
    // /metricsx from matching, and a method other than GET gets the 404.
    body = "request too long\n";
  } else if (connection.request.rfind("GET /metrics ", 0) == 0 ||
             connection.request.rfind("GET /metrics?", 0) == 0) {
    status = "200 OK";
    body = body_();
  }
  // A non-empty answer is what switches the connection from reading to writing in add_poll_fds and
  // handle.
  connection.answer = "HTTP/1.1 " + status +
                      "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Try at once, since a small answer usually fits the socket buffer and needs no further poll
  // turn.
  write_to(connection);
}

void MetricsService::write_to(Connection& connection) {
  while (connection.sent < connection.answer.size()) {
    const ssize_t sent = send(connection.fd, connection.answer.data() + connection.sent,
                              connection.answer.size() - connection.sent, MSG_NOSIGNAL);
    // The offset in sent survives the return: if 6000 of 10000 bytes were taken, the next call
    // goes on at byte 6000.
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent <= 0) break;
    connection.sent += static_cast<std::size_t>(sent);
  }
  // A finished answer and a failed send both end here. close_fd sets the descriptor to -1, which
  // lets the caller's sweep remove the connection.
  shutdown(connection.fd, SHUT_WR);
  close_fd(connection.fd);
}

// *next is written only when a connection remains, so the caller must not use it after false. The
// first survivor sets it, and later ones can only lower it.
bool MetricsService::on_time(Clock::time_point now, Clock::time_point* next) {
  bool any = false;
  for (auto& connection : connections_) {
    // A deadline equal to now counts as past; otherwise the caller could be told to wake at the
    // present moment again.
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
