// Loopback test harness for stunc-server: unique 127.x.y.z addresses per test
// process, the server process itself, and small UDP and TCP clients.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialect.h"

namespace stunc_server::testing {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// A loopback address unique to this test process: host 1 and 2 are the
// server's A1 and A2, 3 and 4 its clients; 5 and 6 a second server's, or
// further clients.
std::uint32_t loopback(int host);
std::string loopback_text(int host);

// The built server binary, started with the given options and ended by its
// PID when the object goes away, whatever the test's outcome.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with --primary A1 --alternate A2 plus extra, and waits
  // for its ready line. False (with the reason in error()) on failure.
  bool start(const std::vector<std::string>& extra = {});
  // The same with the server on loopback(primary) and loopback(alternate).
  bool start_on(int primary, int alternate, const std::vector<std::string>& extra);
  // Sends SIGTERM and waits; the exit status, or -1 when it did not end.
  int stop();
  // Everything the server wrote on standard error so far.
  std::string stderr_text() const;
  // The lines of its --events file, when events() was asked for.
  std::vector<std::string> event_lines() const;
  // The --events path this server writes (start adds the option).
  const std::string& events_path() const { return events_path_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  Endpoint a1p1() const { return {loopback(primary_), 3478}; }
  Endpoint a1p2() const { return {loopback(primary_), 3479}; }
  Endpoint a2p1() const { return {loopback(alternate_), 3478}; }
  Endpoint a2p2() const { return {loopback(alternate_), 3479}; }

 private:
  pid_t pid_ = -1;
  int primary_ = 1;
  int alternate_ = 2;
  int stdout_fd_ = -1;
  std::string stderr_path_;
  std::string events_path_;
  std::string error_;
};

struct Datagram {
  Bytes bytes;
  Endpoint from;
};

class UdpClient {
 public:
  // Binds to loopback(host), port 0 for an ephemeral port.
  explicit UdpClient(int host, std::uint16_t port = 0);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  Endpoint local() const { return local_; }
  bool send(const Bytes& bytes, const Endpoint& to);
  std::optional<Datagram> receive(milliseconds timeout);

 private:
  int fd_ = -1;
  Endpoint local_;
};

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connect_to(const Endpoint& to, int host);
  // From any local address (an ephemeral port of it).
  bool connect_from(std::uint32_t local_ip, const Endpoint& to);
  bool send(const Bytes& bytes);
  // Reads until size bytes, end of stream or time-out; the bytes read.
  Bytes receive(std::size_t size, milliseconds timeout);
  // True when the server closes its side within the time-out.
  bool closed_by_peer(milliseconds timeout);
  // The socket, for tests that write and read it themselves.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

TransactionId random_transaction_id();

// A Binding Request with an optional CHANGE-REQUEST and RESPONSE-ADDRESS.
Bytes binding_request(Order order, const TransactionId& id,
                      std::optional<std::uint32_t> change = std::nullopt,
                      std::optional<Endpoint> response_address = std::nullopt);

// One exchange: sends request from client to server and waits for a reply.
std::optional<Datagram> exchange(UdpClient& client, const Bytes& request, const Endpoint& to,
                                 milliseconds timeout = milliseconds(1000));

struct Credentials {
  std::uint32_t username = 0;
  std::array<std::uint8_t, 20> password{};
};

// Runs the shared-secret exchange over TCP with the server's TCP endpoint,
// from loopback(host), in the given order.
std::optional<Credentials> fetch_credentials(const Endpoint& server, Order order, int host = 3);

// A Binding Request with USERNAME and MESSAGE-INTEGRITY.
Bytes signed_request(Order order, const TransactionId& id, const Credentials& credentials,
                     std::optional<std::uint32_t> change = std::nullopt);

// The ERROR-CODE of a Binding Error Response, none for anything else.
std::optional<ErrorCode> error_of(const Datagram& datagram);

}  // namespace stunc_server::testing
