/*
 * Runs the server binary as a child process and talks to it over UDP and TCP from loopback
 * addresses derived from the PID. A test first starts the server, which returns once the ready
 * line has come through a pipe, then sends built requests through a client and parses the replies.
 * Standard error and events go to files in /tmp that are read afresh on each call and deleted by
 * the destructor. Waits on the pipe and sockets are polls against a fixed deadline, so repeated
 * short reads cannot stretch a time-out.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "net.h"

#ifndef STUNC_SERVER_PATH
#error "STUNC_SERVER_PATH must name the stunc-server binary"
#endif

extern char** environ;

namespace stunc_server::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The clamp to 0 matters because poll takes a negative timeout as a wait without end; with 0 it
// still reports what is ready at that moment.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A path that cannot be opened gives an empty string, so callers can quote the result without a
// check.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the files of several servers in one test process apart. It has no lock, so start servers
// from one thread at a time.
int file_counter = 0;

}  // namespace

// PID 12345 and host 1 give X = 1 + 1 = 2, Y = 385 & 255 = 129 and Z = (25 << 3) | 1 = 201, so
// 127.2.129.201. Hosts wrap at 8, and PIDs a multiple of 2^20 apart get the same addresses.
std::uint32_t loopback(int host) {
  // 20 bits of the PID and 3 bits of host: 127.X.Y.Z with X in 1..128 and
  // Z never 0 or 255 for hosts 1 to 6.
  const auto pid = static_cast<std::uint32_t>(getpid());
  const std::uint32_t x = 1 + ((pid >> 13) & 0x7F);
  const std::uint32_t y = (pid >> 5) & 0xFF;
  const std::uint32_t z = ((pid & 0x1F) << 3) | static_cast<std::uint32_t>(host & 7);
  return (127u << 24) | (x << 16) | (y << 8) | z;
}

std::string loopback_text(int host) {
  std::string text = to_string(Endpoint{loopback(host), 0});
  return text.substr(0, text.find(':'));
}

ServerProcess::~ServerProcess() {
  // stop() sets pid_ to -1 once it has reaped the child, so no signal goes to a PID that the
  // system may have given to another process.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (::testing::Test::HasFailure() && !stderr_path_.empty()) {
    std::cerr << "--- stunc-server stderr ---\n" << stderr_text() << "---\n";
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
  if (!events_path_.empty()) unlink(events_path_.c_str());
}

bool ServerProcess::start(const std::vector<std::string>& extra) { return start_on(1, 2, extra); }

// Call it once per object: a second call would replace the PID, pipe and file names that the
// destructor needs. After a failed wait they stay set, so the destructor still cleans up.
bool ServerProcess::start_on(int primary, int alternate, const std::vector<std::string>& extra) {
  primary_ = primary;
  alternate_ = alternate;
  const std::string stem = "/tmp/stunc-server-test-" + std::to_string(getpid()) + "-" +
                           std::to_string(file_counter++);
  stderr_path_ = stem + ".err";
  events_path_ = stem + ".events";
  unlink(events_path_.c_str());

  std::vector<std::string> arguments = {STUNC_SERVER_PATH, "--primary", loopback_text(primary),
                                        "--alternate", loopback_text(alternate), "--events",
                                        events_path_};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  // argv points into the strings of arguments, so that list must be complete before this loop;
  // growing it later could move them.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would not report end of stream when the server
  // dies before it is ready.
  close(out[1]);
  stdout_fd_ = out[0];
  // posix_spawn returns the error number itself. The PID is put back to -1 because its content is
  // unspecified after a failure and the destructor signals a positive one.
  if (spawned != 0) {
    pid_ = -1;
    error_ = std::string("posix_spawn: ") + std::strerror(spawned);
    return false;
  }

  // Wait for the ready line.
  const auto deadline = Clock::now() + milliseconds(10000);
  std::string text;
  // The line may arrive in pieces, so chunks are joined under one 10-second deadline. Text behind
  // the newline may come along, which is why only the beginning is compared afterwards.
  while (text.find('\n') == std::string::npos) {
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (poll(&fd, 1, remaining_ms(deadline)) <= 0) {
      error_ = "no ready line; stderr: " + stderr_text();
      return false;
    }
    char chunk[256];
    const ssize_t got = read(stdout_fd_, chunk, sizeof chunk);
    if (got <= 0) {
      error_ = "server ended before it was ready; stderr: " + stderr_text();
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (text.rfind("stunc-server ready:", 0) != 0) {
    error_ = "unexpected first line: " + text;
    return false;
  }
  return true;
}

namespace {
// Where each thread of a process that does not end waits: its state, the
// kernel function it sleeps in and its system call, for the failure.
std::string thread_states(pid_t pid) {
  std::string text;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* threads = opendir(task.c_str());
  if (threads == nullptr) return text;
  while (const dirent* entry = readdir(threads)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = task + "/" + entry->d_name;
    const std::string stat = read_file(dir + "/stat");
    // The thread name stands in parentheses and may hold a closing one itself, so the search runs
    // from the end: in "7 (a) b) S 1" it stops at index 7, and the state S is at 9.
    const std::size_t paren = stat.rfind(')');
    text += std::string("  thread ") + entry->d_name + " state " +
            (paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1)
                                                                   : std::string("?")) +
            " wchan " + read_file(dir + "/wchan") + " syscall " + read_file(dir + "/syscall");
  }
  closedir(threads);
  return text;
}
}  // namespace

// Polls every 10 ms, since waitpid has no time-out of its own. Death by a signal is reported as
// 128 plus its number, so 139 for signal 11. A second call after a successful one returns -1.
int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // Generous: a sanitizer build on a loaded machine is slow to wind down.
  const auto deadline = Clock::now() + milliseconds(30000);
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  std::cerr << "stunc-server " << pid_ << " still runs 30 s after SIGTERM:\n"
            << thread_states(pid_);
  return -1;  // the destructor kills it
}

std::string ServerProcess::stderr_text() const { return read_file(stderr_path_); }

// Each call starts at the beginning of the file and so returns earlier lines again. An absent file
// gives an empty list.
std::vector<std::string> ServerProcess::event_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(events_path_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A constructor cannot return a failure, so it records a non-fatal one and the test goes on with
// fd_ at -1.
UdpClient::UdpClient(int host, std::uint16_t port) {
  std::string error;
  fd_ = open_udp(Endpoint{loopback(host), port}, false, &error);
  if (fd_ < 0) {
    ADD_FAILURE() << "client socket: " << error;
    return;
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  local_ = from_sockaddr(address);
}

UdpClient::~UdpClient() { close_fd(fd_); }

bool UdpClient::send(const Bytes& bytes, const Endpoint& to) {
  const sockaddr_in address = to_sockaddr(to);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(bytes.size());
}

// A failed read is tried again until the deadline fixed at entry. An empty datagram is a result
// too, and one over 2048 bytes loses its tail.
std::optional<Datagram> UdpClient::receive(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fd{fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, remaining_ms(deadline));
    if (ready <= 0) return std::nullopt;
    std::uint8_t buffer[2048];
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&address), &length);
    if (got < 0) continue;
    Datagram datagram;
    datagram.bytes.assign(buffer, buffer + got);
    datagram.from = from_sockaddr(address);
    return datagram;
  }
}

TcpClient::~TcpClient() { close_fd(fd_); }

bool TcpClient::connect_to(const Endpoint& to, int host) {
  return connect_from(loopback(host), to);
}

// Binding before connect fixes the source address the server sees. Use a new object for each
// attempt, since fd_ is overwritten here.
bool TcpClient::connect_from(std::uint32_t local_ip, const Endpoint& to) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const sockaddr_in local = to_sockaddr(Endpoint{local_ip, 0});
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  const sockaddr_in remote = to_sockaddr(to);
  return connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

// MSG_NOSIGNAL turns a write to a closed connection into a false result; the default SIGPIPE would
// end the test process.
bool TcpClient::send(const Bytes& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// The size is what to wait for, not a limit: asking for 52 bytes while 60 are waiting returns 60.
// A time-out, an error and end of stream all just shorten the result, so the caller must check it.
Bytes TcpClient::receive(std::size_t size, milliseconds timeout) {
  Bytes bytes;
  const auto deadline = Clock::now() + timeout;
  while (bytes.size() < size) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, remaining_ms(deadline)) <= 0) break;
    std::uint8_t buffer[2048];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// Throws away data until the stream ends, so fetch wanted bytes with receive() first. A reset
// counts as closed; other errors do not.
bool TcpClient::closed_by_peer(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, remaining_ms(deadline)) <= 0) return false;
    std::uint8_t buffer[256];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

TransactionId random_transaction_id() {
  static std::mt19937 generator(std::random_device{}());
  TransactionId id{};
  for (auto& byte : id) byte = static_cast<std::uint8_t>(generator() & 0xFF);
  return id;
}

// Presence decides, not the value: change = 0 still adds a CHANGE-REQUEST, while nullopt leaves it
// out.
Bytes binding_request(Order order, const TransactionId& id, std::optional<std::uint32_t> change,
                      std::optional<Endpoint> response_address) {
  Builder builder(order, msg::kBindingRequest, id);
  if (response_address) builder.add_address(attr::kResponseAddress, *response_address);
  if (change) builder.add_u32(attr::kChangeRequest, *change);
  return builder.bytes();
}

// Sends once and returns the first datagram that comes in. The transaction ID is not compared, so
// a late reply to an earlier request can be returned.
std::optional<Datagram> exchange(UdpClient& client, const Bytes& request, const Endpoint& to,
                                 milliseconds timeout) {
  if (!client.send(request, to)) return std::nullopt;
  return client.receive(timeout);
}

std::optional<Credentials> fetch_credentials(const Endpoint& server, Order order, int host) {
  TcpClient tcp;
  if (!tcp.connect_to(server, host)) return std::nullopt;
  const TransactionId id = random_transaction_id();
  Builder request(order, msg::kSharedSecretRequest, id);
  if (!tcp.send(request.bytes())) return std::nullopt;
  // A 20-byte header, USERNAME with 4 + 4 and PASSWORD with 4 + 20 bytes make 52. Waiting for just
  // that lets receive return before its time-out even if the connection stays open.
  const Bytes answer = tcp.receive(52, milliseconds(2000));
  const auto message = parse(answer.data(), answer.size());
  if (!message || message->transaction_id != id || message->order != order) return std::nullopt;
  const Attribute* username = message->find(attr::kUsername);
  const Attribute* password = message->find(attr::kPassword);
  // The length check protects the copy below, which takes 20 bytes whatever the attribute says.
  if (username == nullptr || password == nullptr || password->length != 20) return std::nullopt;
  Credentials credentials;
  credentials.username = *u32_value(*username, order);
  std::copy(password->value, password->value + 20, credentials.password.begin());
  return credentials;
}

// Integrity is added last because it covers what stands before it; check_integrity reports NotLast
// when another attribute follows.
Bytes signed_request(Order order, const TransactionId& id, const Credentials& credentials,
                     std::optional<std::uint32_t> change) {
  Builder builder(order, msg::kBindingRequest, id);
  if (change) builder.add_u32(attr::kChangeRequest, *change);
  builder.add_u32(attr::kUsername, credentials.username);
  builder.add_integrity(credentials.password.data());
  return builder.bytes();
}

std::optional<ErrorCode> error_of(const Datagram& datagram) {
  const auto message = parse(datagram.bytes.data(), datagram.bytes.size());
  if (!message || message->type != msg::kBindingErrorResponse) return std::nullopt;
  const Attribute* error = message->find(attr::kErrorCode);
  if (error == nullptr) return std::nullopt;
  return error_value(*error, message->order);
}

}  // namespace stunc_server::testing
