// stunc-server's event loop: four UDP sockets (A1:P1, A1:P2, A2:P1, A2:P2),
// the TCP listener on A1:P1 and a wake-up descriptor for signals, all on one
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <queue>
#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "server_state.h"
#include "tcp_service.h"

namespace stunc_server {

class Server {
 public:
  static constexpr std::size_t kMaxDelayed = 4096;
  static constexpr std::size_t kReceiveBuffer = 2048;

  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the sockets and the event file. False with error set on failure.
  bool start(std::string* error);
  // Runs until stop_fd becomes readable (a signal arrived).
  void run(int stop_fd);
  std::string summary() const { return state_.stats.summary(); }
  std::string listening() const;

 private:
  struct Delayed {
    Clock::time_point due;
    std::uint64_t sequence;  // equal due times leave in arrival order
    Reply reply;
    bool operator>(const Delayed& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void receive_udp(int index, Clock::time_point now);
  void handle_udp(int index, const std::uint8_t* data, std::size_t size, const Endpoint& source,
                  Clock::time_point now);
  void send_reply(const Reply& reply);
  void send_due(Clock::time_point now);
  int poll_timeout(Clock::time_point now) const;

  ServerState state_;
  BindingContext context_;
  std::array<int, kSocketCount> udp_{{-1, -1, -1, -1}};
  int listener_ = -1;
  std::unique_ptr<TcpService> tcp_;
  // Earliest due first; delays differ under --delay-first.
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>> delayed_;
  std::uint64_t delayed_sequence_ = 0;
  SeenTransactions transactions_;
  std::array<std::uint8_t, kReceiveBuffer> buffer_{};
};

}  // namespace stunc_server
