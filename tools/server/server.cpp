#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net.h"

namespace stunc_server {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the cores this process may use: pinned to 2 of 64, it gets 2.
  // hardware_concurrency may return 0 for "unknown", hence the fallback to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

namespace {

// A1:P1, A1:P2, A2:P1, A2:P2 of one family; with one address A1:P1 alone,
// the others unset.
std::array<Endpoint, kSocketCount> socket_set(const Endpoint& primary,
                                              const std::optional<Endpoint>& alternate,
                                              std::uint16_t port, std::uint16_t alt_port) {
  std::array<Endpoint, kSocketCount> sockets{};
  sockets[socket_index(0, 0)] = primary;
  sockets[socket_index(0, 0)].port = port;
  if (!alternate) return sockets;
  sockets[socket_index(0, 1)] = primary;
  sockets[socket_index(0, 1)].port = alt_port;
  for (int p = 0; p < 2; ++p) {
    sockets[socket_index(1, p)] = *alternate;
    sockets[socket_index(1, p)].port = p == 0 ? port : alt_port;
  }
  return sockets;
}

}  // namespace

Server::Server(const Options& options)
    : threads_(options.threads == 0 ? usable_cores() : options.threads),
      ipv6_workers_(options.primary6 ? threads_ : 0),
      shared_(options, threads_ + ipv6_workers_) {
  sockets_ = socket_set(Endpoint{options.primary, 0},
                        options.alternate == 0 ? std::nullopt
                                               : std::optional<Endpoint>(Endpoint{options.alternate, 0}),
                        options.port, options.alt_port);
  if (options.primary6) {
    sockets6_ = socket_set(ipv6_endpoint(*options.primary6, 0),
                           options.alternate6 ? std::optional<Endpoint>(ipv6_endpoint(*options.alternate6, 0))
                                              : std::nullopt,
                           options.port, options.alt_port);
  }
}

Server::~Server() {
  if (stop_write_ >= 0) {
    const char byte = 1;
    const ssize_t ignored = write(stop_write_, &byte, 1);
    (void)ignored;
  }
  // Each thread uses a raw pointer to its worker, so joining has to come before workers_ is
  // cleared. After a normal run the list is already empty.
  for (auto& thread : threads_running_) thread.join();
  workers_.clear();
  close_fd(stop_read_);
  close_fd(stop_write_);
}

bool Server::start(std::string* error) {
  start_time_s_ = std::chrono::duration<double>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  if (!shared_.options.auth_secret_file.empty()) {
    auto secret = read_auth_secret(shared_.options.auth_secret_file, error);
    if (!secret) return false;
    shared_.secret.set(std::move(secret));
  }
  // The workers share their addresses with SO_REUSEPORT; without
  // --reuse-port nobody else may hold them.
  if (!shared_.options.reuse_port) {
    for (const auto* family : {&sockets_, &sockets6_}) {
      for (const Endpoint& endpoint : *family) {
        if (!endpoint.unset() && !udp_endpoint_free(endpoint, error)) return false;
      }
    }
  }
  for (std::size_t i = 0; i < threads_ + ipv6_workers_; ++i) {
    const bool ipv4 = i < threads_;
    workers_.push_back(std::make_unique<Worker>(shared_, i, ipv4 ? sockets_ : sockets6_));
    if (!workers_.back()->open(i == 0, error)) return false;
  }
  if (!shared_.options.xdp_interface.empty()) {
    std::string why;
    if (!xdp_.attach(shared_.options, &why)) {
      log_line(Level::Warning, "--xdp " + shared_.options.xdp_interface + ": " + why +
               "; every request is answered on the sockets" +
               (shared_.options.rate_limit > 0 ? ", and --rate-limit is not in force" : ""));
    }
  }
  if (!shared_.options.events_file.empty() &&
      !shared_.events.open(shared_.options.events_file, shared_.options.events_max_size, error)) {
    return false;
  }
  if (shared_.options.metrics) {
    metrics_ =
        std::make_unique<MetricsService>([this] { return prometheus_text(metrics_sources()); });
    if (!metrics_->open(*shared_.options.metrics, error)) return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  stop_read_ = fds[0];
  stop_write_ = fds[1];
  return true;
}

std::string Server::listening() const {
  std::string text = "udp";
  for (const auto* family : {&sockets_, &sockets6_}) {
    for (const auto& endpoint : *family) {
      if (!endpoint.unset()) text += " " + to_string(endpoint);
    }
  }
  text += " tcp " + to_string(sockets_[0]);
  if (shared_.options.metrics) text += " metrics " + to_string(*shared_.options.metrics);
  text += " workers " + std::to_string(threads_);
  if (ipv6_workers_ > 0) text += " ipv6 workers " + std::to_string(ipv6_workers_);
  if (xdp_.attached()) text += " xdp " + shared_.options.xdp_interface + " " + xdp_.mode();
  return text;
}

// The pointers lead into the workers and are valid only as long as workers_ is unchanged.
std::vector<const Stats*> Server::all_stats() const {
  std::vector<const Stats*> all;
  for (const auto& worker : workers_) all.push_back(&worker->stats());
  return all;
}

std::vector<std::pair<std::string, std::uint64_t>> Server::counts() const {
  auto counts = totals(all_stats());
  std::uint64_t drops = 0;
  for (const auto& worker : workers_) {
    for (const std::uint64_t d : worker->socket_drops()) drops += d;
  }
  counts.emplace_back("socket_drops", drops);
  if (shared_.events.enabled()) counts.emplace_back("events_dropped", shared_.events.dropped());
  if (!shared_.options.xdp_interface.empty()) {
    const auto xdp = xdp_.counts();
    for (std::size_t v = 0; v < kXdpVerdicts; ++v) {
      counts.emplace_back(std::string("xdp_") + kXdpVerdictNames[v], xdp[v]);
    }
  }
  return counts;
}

MetricsSources Server::metrics_sources() const {
  MetricsSources sources;
  sources.workers = all_stats();
  sources.version = STUNC_VERSION;
  sources.start_time_s = start_time_s_;
  // The sockets are named by the IPv4 set: its workers' drops alone here,
  // every worker's in the summary.
  for (std::size_t w = 0; w < threads_; ++w) {
    sources.socket_drops.push_back(workers_[w]->socket_drops());
  }
  for (int s = 0; s < kSocketCount; ++s) sources.socket_names[s] = to_string(sockets_[s]);
  sources.xdp_asked = !shared_.options.xdp_interface.empty();
  sources.xdp_attached = xdp_.attached();
  sources.xdp_counts = xdp_.counts();
  return sources;
}

void Server::reload_secret() {
  if (shared_.options.auth_secret_file.empty()) return;
  std::string error;
  auto secret = read_auth_secret(shared_.options.auth_secret_file, &error);
  if (!secret) {
    log_line(Level::Warning, error + "; the secret in force stays");
  } else {
    shared_.secret.set(std::move(secret));
    log_line("--auth-secret read again");
  }
}

std::string Server::summary() const { return "summary " + counts_text(counts()); }

void Server::write_stats_json(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                              double answers_per_second) const {
  const std::string& path = shared_.options.stats_json;
  if (path.empty()) return;
  JsonObject object;
  object.field("time", utc_now());
  object.field("answers_per_second", static_cast<std::uint64_t>(answers_per_second + 0.5));
  for (const auto& [name, value] : counts) object.field(name.c_str(), value);
  const std::string text = object.str() + "\n";
  const std::string part = path + ".part";
  std::FILE* file = std::fopen(part.c_str(), "w");
  const bool written = file != nullptr &&
                       std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = file != nullptr && std::fclose(file) == 0;
  if (!written || !closed || std::rename(part.c_str(), path.c_str()) != 0) {
    log_line(Level::Warning, "--stats-json " + path + ": " + std::strerror(errno));
  }
}

namespace {

// Every answer sent, of every protocol and path.
std::uint64_t answers_in(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  std::uint64_t answers = 0;
  for (const auto& [name, value] : counts) {
    if (name == "answered" || name == "answered_integrity" || name == "errors_injected" ||
        name == "errors_credentials" || name == "rfc3489_answered" || name == "rfc3489_errors" ||
        name == "rfc5389_answered" || name == "rfc5389_errors" ||
        name.rfind("xdp_answered_", 0) == 0) {
      answers += value;
    }
  }
  return answers;
}

}  // namespace

double Server::take_rate(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                         double seconds) {
  const std::uint64_t answers = answers_in(counts);
  const double rate = seconds > 0 ? static_cast<double>(answers - answers_reported_) / seconds : 0;
  answers_reported_ = answers;
  return rate;
}

void Server::print_stats(double seconds) {
  const auto now = counts();
  const std::uint64_t answers = answers_in(now);
  const double rate = take_rate(now, seconds);
  char per_second[32];
  std::snprintf(per_second, sizeof per_second, "%.0f", rate);
  notify_service_manager("STATUS=serving " + listening() + ", " + per_second + " answers/s");
  write_stats_json(now, rate);
  if (!stderr_is_journal()) {
    log_line("stats " + counts_text(now) + " answers_per_second=" + per_second);
    return;
  }
  // A line to read in the journal; every count is in the summary and
  // --metrics.
  std::uint64_t errors = 0;
  std::uint64_t dropped = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t lost = 0;
  for (const auto& [name, value] : now) {
    if (name == "udp_datagrams") datagrams = value;
    if (name.find("errors") != std::string::npos) errors += value;
    if (name.find("dropped") != std::string::npos && name != "events_dropped") dropped += value;
    if (name == "protocol_disabled") dropped += value;
    if (name == "socket_drops" || name == "events_dropped") lost += value;
  }
  log_line("stats answers_per_second=" + std::string(per_second) +
           " datagrams=" + std::to_string(datagrams) + " answers=" + std::to_string(answers) +
           " errors=" + std::to_string(errors) + " dropped=" + std::to_string(dropped) +
           " lost=" + std::to_string(lost));
}

void Server::run(int signal_fd, const sigset_t* wait_mask) {
  for (auto& worker : workers_) {
    Worker* running = worker.get();
    const int stop = stop_read_;
    threads_running_.emplace_back([running, stop] { running->run(stop); });
  }
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::seconds(shared_.options.stats_interval_s);
  auto last_stats = Clock::now();
  std::vector<pollfd> fds;
  for (bool stopping = false; !stopping;) {
    auto now = Clock::now();
    Clock::time_point next{};
    bool have_next = metrics_ && metrics_->on_time(now, &next);
    if (interval.count() > 0 && (!have_next || last_stats + interval < next)) {
      next = last_stats + interval;
      have_next = true;
    }
    int timeout = -1;
    if (have_next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    fds.clear();
    fds.push_back(pollfd{signal_fd, POLLIN, 0});
    if (metrics_) metrics_->add_poll_fds(fds);
    timespec wait{};
    if (timeout >= 0) wait = timespec{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000L};
    const int ready = ppoll(fds.data(), fds.size(), timeout >= 0 ? &wait : nullptr, wait_mask);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) {
      unsigned char signals[16];
      const ssize_t got = read(signal_fd, signals, sizeof signals);
      for (ssize_t i = 0; i < got; ++i) {
        if (signals[i] == SIGHUP) {
          reload_secret();
          shared_.events.reopen();
        } else {
          stopping = true;
        }
      }
    }
    now = Clock::now();
    if (ready > 0 && metrics_) metrics_->handle(fds, 1, now);
    if (interval.count() > 0 && now >= last_stats + interval) {
      print_stats(std::chrono::duration<double>(now - last_stats).count());
      last_stats = now;
    }
  }
  const char byte = 1;
  const ssize_t ignored = write(stop_write_, &byte, 1);
  (void)ignored;
  for (auto& thread : threads_running_) thread.join();
  threads_running_.clear();
  if (!shared_.options.stats_json.empty()) {
    const auto last = counts();
    write_stats_json(last, take_rate(last, std::chrono::duration<double>(Clock::now() - last_stats).count()));
  }
}

}  // namespace stunc_server
