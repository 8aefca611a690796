// stunc-server: the workers on their threads, and the main thread that
// waits for signals and reports the counts.
#pragma once

#include <signal.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "server_state.h"
#include "worker.h"
#include "xdp_path.h"

namespace stunc_server {

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every worker's sockets and the event file, and attaches --xdp
  // (one line on standard error where it cannot). False with error set.
  bool start(std::string* error);
  // Runs the workers until SIGINT or SIGTERM; signal_fd delivers each
  // signal's number as one byte, and the signals are taken only while this
  // thread waits, with wait_mask. With --stats-json the last counts are
  // written at the end.
  void run(int signal_fd, const sigset_t* wait_mask);
  // "summary name=value ...", the counts() of the whole run.
  std::string summary() const;
  std::string listening() const;

 private:
  std::vector<const Stats*> all_stats() const;
  // The workers' counts added up, the kernel's socket drops and, with
  // --xdp, the program's verdicts.
  std::vector<std::pair<std::string, std::uint64_t>> counts() const;
  MetricsSources metrics_sources() const;
  void print_stats(double seconds);
  // Answers per second since the last call.
  double take_rate(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                   double seconds);
  // --stats-json: the counts replace the file's content at once (a rename).
  void write_stats_json(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                        double answers_per_second) const;
  void reload_secret();

  std::size_t threads_;
  std::size_t ipv6_workers_;  // beside threads_ IPv4 ones, with an IPv6 pair
  Shared shared_;
  std::array<Endpoint, kSocketCount> sockets_{};
  std::array<Endpoint, kSocketCount> sockets6_{};
  // The IPv4 workers first, then the IPv6 ones.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_running_;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::uint64_t answers_reported_ = 0;
  double start_time_s_ = 0;  // since the Unix epoch
  XdpPath xdp_;
  std::unique_ptr<MetricsService> metrics_;
};

// The number of cores this process may run on.
unsigned usable_cores();

}  // namespace stunc_server
