// --metrics: the counts in the Prometheus text format over plain HTTP, for
// the operator's monitoring to scrape. Served by the main thread; a scrape
// never touches the workers beyond reading their counters.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dialect.h"
#include "server_state.h"
#include "xdp_path.h"

namespace stunc_server {

// What a scrape shows.
struct MetricsSources {
  std::vector<const Stats*> workers;
  std::string version;
  double start_time_s = 0;  // since the Unix epoch
  // The kernel's drops, per worker and socket (named in socket_names).
  std::vector<std::array<std::uint64_t, kSocketCount>> socket_drops;
  std::array<std::string, kSocketCount> socket_names;
  // With --xdp: whether the program is attached, and its verdicts.
  bool xdp_asked = false;
  bool xdp_attached = false;
  std::array<std::uint64_t, kXdpVerdicts> xdp_counts{};
};

// The exposition: build and start time, every worker's counts (label
// worker="N"), each series with its HELP and TYPE.
std::string prometheus_text(const MetricsSources& sources);

class MetricsService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kMaxRequest = 4096;

  explicit MetricsService(std::function<std::string()> body) : body_(std::move(body)) {}
  ~MetricsService();
  MetricsService(const MetricsService&) = delete;
  MetricsService& operator=(const MetricsService&) = delete;

  bool open(const Endpoint& endpoint, std::string* error);
  void add_poll_fds(std::vector<pollfd>& fds) const;
  // Handles the results for the descriptors add_poll_fds added at first.
  void handle(const std::vector<pollfd>& fds, std::size_t first, Clock::time_point now);
  // Closes connections past their deadline; the earliest deadline, if any.
  bool on_time(Clock::time_point now, Clock::time_point* next);

 private:
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string request;
    std::string answer;  // empty while the request is being read
    std::size_t sent = 0;
  };
  void accept_all(Clock::time_point now);
  void read_from(Connection& connection);
  void write_to(Connection& connection);

  std::function<std::string()> body_;
  int listener_ = -1;
  std::vector<Connection> connections_;
};

}  // namespace stunc_server
