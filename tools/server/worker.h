// One worker of stunc-server: its own four UDP sockets (A1:P1, A1:P2,
// A2:P1, A2:P2, bound with SO_REUSEPORT beside the other workers' sockets),
// its own receive loop draining them with recvmmsg and answering with
// sendmmsg, and on worker 0 the TCP listener on A1:P1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "binding.h"
#include "server_state.h"
#include "tcp_service.h"

namespace stunc_server {

class Worker {
 public:
  static constexpr std::size_t kMaxDelayed = 4096;
  static constexpr std::size_t kReceiveBuffer = 2048;
  static constexpr unsigned kBatch = 32;  // datagrams per recvmmsg and sendmmsg

  Worker(Shared& shared, std::size_t index, const std::array<Endpoint, kSocketCount>& sockets);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Opens the sockets, and the TCP listener when with_tcp. False with error
  // set on failure.
  bool open(bool with_tcp, std::string* error);
  // Runs until stop_fd becomes readable.
  void run(int stop_fd);
  const Stats& stats() const { return state_.stats; }
  // What the kernel dropped on each UDP socket (a full receive buffer,
  // mostly), by socket index; any thread may ask.
  std::array<std::uint64_t, kSocketCount> socket_drops() const;

 private:
  struct Delayed {
    Clock::time_point due;
    std::uint64_t sequence;  // equal due times leave in arrival order
    Reply reply;
    bool operator>(const Delayed& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void receive_udp(int index);
  void handle_udp(int index, const std::uint8_t* data, std::size_t size, const Endpoint& source,
                  Clock::time_point now);
  void queue_reply(Reply reply);
  void flush_replies();
  void send_due(Clock::time_point now);
  int poll_timeout(Clock::time_point now) const;
  // Takes a new --auth-secret when the main thread loaded one.
  void refresh_secret();

  ServerState state_;
  BindingContext context_;
  std::array<int, kSocketCount> udp_{{-1, -1, -1, -1}};
  int listener_ = -1;
  std::unique_ptr<TcpService> tcp_;
  // Earliest due first; delays differ under --delay-first.
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>> delayed_;
  std::uint64_t delayed_sequence_ = 0;
  std::uint64_t secret_generation_ = 0;

  // The receive batch and the answers waiting for sendmmsg, per socket.
  std::vector<std::uint8_t> buffers_;
  std::array<mmsghdr, kBatch> received_{};
  std::array<iovec, kBatch> received_iov_{};
  std::array<sockaddr_storage, kBatch> received_from_{};
  std::array<std::vector<Reply>, kSocketCount> outgoing_;
};

}  // namespace stunc_server
