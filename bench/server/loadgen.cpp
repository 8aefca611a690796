// stunc-server-loadgen: Binding Requests as fast as a server answers them.
//
//   stunc-server-loadgen --server IP[:PORT] --local IP [--threads T] [--sockets K]
//                        [--window W] [--seconds S] [--dialect stunc|rfc5389] [--signed]
//
// T threads each own K sockets; each socket keeps W requests in flight and
// sends one more for every answer (recvmmsg, sendmmsg). A socket that hears
// nothing for 100 ms sends a fresh window. --signed fetches credentials
// over TCP first and signs every request (the stunc dialect only); rfc5389
// sends standard Binding Requests, for servers that speak only the RFC.
// Only valid answers count: a Binding Response whose length fits the
// datagram, with the ID of one of the socket's thread's requests and a
// MAPPED-ADDRESS (or XOR-MAPPED-ADDRESS) naming the socket; invalid=I counts
// the rest.
// Prints one line: answers=N seconds=S rate=R lost=L invalid=I.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dialect.h"
#include "net.h"

using namespace stunc_server;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how many Binding Requests a server answers when each answer is what releases the next
// request. main turns the options into Settings, fetches credentials if signing is asked for, and
// fixes one start and one end that all threads share. Each run_thread then works alone with its
// own sockets, prepared requests and tallies, checks what comes back with valid, and adds its
// tallies to the shared Totals once, after its loop. main reads Totals only after joining the
// threads, and settings and credentials stay unchanged while they run.
struct Settings {
  Endpoint server{0, 3478};
  std::uint32_t local = 0;
  int threads = 1;
  int sockets = 8;
  int window = 16;
  double seconds = 3;
  bool rfc5389 = false;
  bool sign = false;
};

// Exits with 2, so callers need no return after it; failures at run time exit with 1 instead.
[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr,
      "stunc-server-loadgen: %s\nusage: stunc-server-loadgen --server IP[:PORT] --local IP "
      "[--threads T] [--sockets K] [--window W] [--seconds S] [--dialect stunc|rfc5389] "
      "[--signed]\n",
      why);
  std::exit(2);
}

struct Credentials {
  std::uint32_t username = 0;
  std::uint8_t password[20] = {};
};

// Opens TCP to the same address and port that the UDP requests go to, from the local address. A
// failed connection, an answer that does not parse, or a missing attribute all give nullopt, which
// main treats as fatal.
std::optional<Credentials> fetch_credentials(const Settings& settings) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in local = to_sockaddr(Endpoint{settings.local, 0});
  const sockaddr_in remote = to_sockaddr(settings.server);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  TransactionId id{};
  id[0] = 7;
  const Builder request(Order::Lsb, msg::kSharedSecretRequest, id);
  std::uint8_t answer[1024];
  std::size_t got = 0;
  if (send(fd, request.bytes().data(), request.bytes().size(), 0) > 0) {
    // TCP may deliver the answer in pieces, so this reads until the server closes the connection,
    // an error occurs or the buffer is full. Parsing waits for that end.
    for (ssize_t n;
         got < sizeof answer && (n = recv(fd, answer + got, sizeof answer - got, 0)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  const auto message = parse(answer, got);
  if (!message) return std::nullopt;
  const Attribute* username = message->find(attr::kUsername);
  const Attribute* password = message->find(attr::kPassword);
  // The copy below takes exactly 20 bytes, so any other password length is refused first.
  if (username == nullptr || password == nullptr || password->length != 20) return std::nullopt;
  Credentials credentials;
  credentials.username = *u32_value(*username, message->order);
  std::memcpy(credentials.password, password->value, 20);
  return credentials;
}

// One request, its transaction ID made unique by counter.
std::vector<std::uint8_t> make_request(const Settings& settings, const Credentials* credentials,
                                       std::uint64_t counter) {
  TransactionId id{};
  // The counter fills ID bytes 4 to 11 and the rest stay zero. With the ID at offset 4 of the
  // message, the counter sits at offset 8, where valid looks for it.
  std::memcpy(id.data() + 4, &counter, sizeof counter);
  if (settings.rfc5389) {
    // Standard header: length of the attributes only, then the magic cookie.
    std::vector<std::uint8_t> bytes(20, 0);
    bytes[1] = 0x01;
    bytes[4] = 0x21;
    bytes[5] = 0x12;
    bytes[6] = 0xA4;
    bytes[7] = 0x42;
    // Puts the counter at offset 8 here too, so valid reads it the same way in both dialects.
    std::memcpy(bytes.data() + 8, id.data() + 4, 12);
    return bytes;
  }
  Builder builder(Order::Lsb, msg::kBindingRequest, id);
  // The username goes in first because STUN's integrity attribute covers what precedes it.
  if (credentials != nullptr) {
    builder.add_u32(attr::kUsername, credentials->username);
    builder.add_integrity(credentials->password);
  }
  return builder.bytes();
}

// Atomic because threads may finish at the same moment; nothing touches these during the measuring
// loop.
struct Totals {
  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> invalid{0};
};

// Whether the n bytes at m answer one of the thread's requests (counter
// first + 1 to first + 64 in the ID, see make_request) sent from self. The
// dialect's answers come in the order of the requests, least significant
// byte first.
bool valid(const std::uint8_t* m, std::size_t n, bool rfc5389, std::uint64_t first,
           const Endpoint& self) {
  const Order order = rfc5389 ? Order::Network : Order::Lsb;
  // The size test comes first, so the header reads below stay inside the datagram.
  if (n < kHeaderSize || get16(m, order) != msg::kBindingResponse) return false;
  // The dialect's length counts the header, RFC 5389's does not: a 32-byte RFC answer says 12, and
  // the 20 header bytes are added before comparing.
  const std::size_t length = get16(m + 2, order) + (rfc5389 ? kHeaderSize : 0);
  if (length != n) return false;
  static const std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
  static const std::uint8_t kZero[4] = {};
  if (std::memcmp(m + 4, rfc5389 ? kCookie : kZero, 4) != 0 ||
      std::memcmp(m + 16, kZero, 4) != 0) {
    return false;
  }
  std::uint64_t counter = 0;
  std::memcpy(&counter, m + 8, sizeof counter);
  // Thread 2 accepts only (2 << 48) + 1 to (2 << 48) + 64, so another thread's IDs fail. The 64
  // must match the number of requests run_thread prepares.
  if (counter <= first || counter > first + 64) return false;
  for (std::size_t at = kHeaderSize; at + 4 <= length;) {
    const std::uint16_t type = get16(m + at, order);
    const std::size_t size = get16(m + at + 2, order);
    // Keeps the value inside the message before any of its bytes are read.
    if (at + 4 + size > length) return false;
    const std::uint8_t* v = m + at + 4;
    if (size == 8 && v[1] == 1 && (type == 0x0001 || (rfc5389 && type == 0x0020))) {
      // XOR-MAPPED-ADDRESS (RFC 5389 15.2): the port and address XORed with the cookie.
      const std::uint16_t mask16 = type == 0x0020 ? 0x2112 : 0;
      // For example, port 40000 (0x9C40) travels as 0xBD52, and XOR with 0x2112 restores it. The
      // address is read in network order in both dialects, unlike the port.
      const std::uint32_t mask32 = type == 0x0020 ? 0x2112A442u : 0;
      if ((get16(v + 2, order) ^ mask16) == self.port &&
          (get32(v + 4, Order::Network) ^ mask32) == self.ip) {
        return true;
      }
    }
    // RFC 5389 pads values to four bytes without counting the padding in the size: a size of 5
    // advances 12 bytes there, but 9 in the dialect.
    at += 4 + (rfc5389 ? (size + 3) / 4 * 4 : size);
  }
  return false;
}

void run_thread(const Settings& settings, const Credentials* credentials, int index,
                Clock::time_point start, Clock::time_point end, Totals* totals) {
  std::vector<int> fds;
  std::vector<Endpoint> selves;
  for (int i = 0; i < settings.sockets; ++i) {
    std::string error;
    // Port 0 lets the kernel choose a port; getsockname below learns which, since a valid answer
    // must name it.
    const int fd = open_udp(Endpoint{settings.local, 0}, false, &error);
    if (fd < 0) {
      std::fprintf(stderr, "stunc-server-loadgen: %s\n", error.c_str());
      std::exit(1);
    }
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    fds.push_back(fd);
    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    selves.push_back(from_sockaddr(bound));
  }
  const sockaddr_in to = to_sockaddr(settings.server);
  // The index in the top 16 bits gives each thread its own range of counters.
  const std::uint64_t first = static_cast<std::uint64_t>(index) << 48;
  std::uint64_t counter = first;
  // A few prepared requests, reused: building them is not what is measured.
  std::vector<std::vector<std::uint8_t>> requests;
  for (int i = 0; i < 64; ++i) requests.push_back(make_request(settings, credentials, ++counter));
  // Shared by all sockets of the thread, so bursts walk the 64 requests in turn and wrap around.
  std::size_t next = 0;

  constexpr unsigned kBatch = 64;
  std::vector<mmsghdr> messages(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<std::uint8_t> buffers(kBatch * 2048);
  // Sends in batches, 150 as 64, 64 and 22. It overwrites the same messages and iov that receiving
  // uses, so received lengths must be read before it is called.
  auto send_burst = [&](int fd, unsigned count) {
    while (count > 0) {
      const unsigned n = count < kBatch ? count : kBatch;
      for (unsigned i = 0; i < n; ++i) {
        auto& request = requests[next++ % requests.size()];
        iov[i] = iovec{request.data(), request.size()};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      // On failure the burst is abandoned; the 100 ms silence rule later refills the window.
      if (sendmmsg(fd, messages.data(), n, 0) <= 0) return;
      count -= n;
    }
  };
  // Starting from now lets a socket that never hears anything time out as well.
  std::vector<Clock::time_point> heard(fds.size(), Clock::now());
  for (int fd : fds) send_burst(fd, static_cast<unsigned>(settings.window));
  std::vector<pollfd> polls;
  // Same order as fds, selves and heard, so one index serves all four.
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
  std::uint64_t answers = 0;
  std::uint64_t lost = 0;
  std::uint64_t invalid = 0;
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    // The 20 ms limit brings the loop back to check for silence and the end time even when no
    // answer arrives.
    if (poll(polls.data(), polls.size(), 20) < 0) break;
    now = Clock::now();
    for (std::size_t s = 0; s < fds.size(); ++s) {
      if (polls[s].revents & POLLIN) {
        // Rebuilt every time because send_burst leaves its own pointers and lengths in these
        // headers.
        for (unsigned i = 0; i < kBatch; ++i) {
          iov[i] = iovec{buffers.data() + i * 2048, 2048};
          messages[i].msg_hdr = msghdr{};
          messages[i].msg_hdr.msg_iov = &iov[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Takes at most one batch per socket, so a busy one cannot hold up the others; what
        // remains queued makes the next poll return at once.
        const int got = recvmmsg(fds[s], messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got > 0) {
          int good = 0;
          for (int i = 0; i < got; ++i) {
            const std::size_t size = std::min<std::size_t>(messages[i].msg_len, 2048);
            if (valid(buffers.data() + i * 2048, size, settings.rfc5389, first, selves[s])) ++good;
          }
          // Answers before start keep the requests flowing but are not counted.
          if (now >= start) {
            answers += static_cast<std::uint64_t>(good);
            invalid += static_cast<std::uint64_t>(got - good);
          }
          heard[s] = now;
          // Replaces invalid datagrams too, so the number in flight does not shrink with them.
          send_burst(fds[s], static_cast<unsigned>(got));
        }
      } else if (now - heard[s] > std::chrono::milliseconds(100)) {
        // Writes off the whole window, however many of its requests were still unanswered.
        lost += static_cast<std::uint64_t>(settings.window);
        heard[s] = now;
        send_burst(fds[s], static_cast<unsigned>(settings.window));
      }
    }
  }
  totals->answers += answers;
  totals->lost += lost;
  totals->invalid += invalid;
  for (int fd : fds) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((name + " needs a value").c_str());
      return argv[++i];
    };
    if (name == "--server") {
      std::string text = value();
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        // Read before resize cuts the text at the colon; without a colon the port stays 3478.
        settings.server.port = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
        text.resize(colon);
      }
      const auto ip = parse_ipv4(text);
      if (!ip) usage("bad --server");
      settings.server.ip = *ip;
    } else if (name == "--local") {
      const auto ip = parse_ipv4(value());
      if (!ip) usage("bad --local");
      settings.local = *ip;
    } else if (name == "--threads") {
      settings.threads = std::atoi(value().c_str());
    } else if (name == "--sockets") {
      settings.sockets = std::atoi(value().c_str());
    } else if (name == "--window") {
      settings.window = std::atoi(value().c_str());
    } else if (name == "--seconds") {
      settings.seconds = std::atof(value().c_str());
    } else if (name == "--dialect") {
      const std::string dialect = value();
      if (dialect != "stunc" && dialect != "rfc5389") usage("--dialect stunc or rfc5389");
      settings.rfc5389 = dialect == "rfc5389";
    } else if (name == "--signed") {
      settings.sign = true;
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  // Zero stands for an option not given.
  if (settings.server.ip == 0 || settings.local == 0) usage("--server and --local are required");
  // Also catches text that is no number, which atoi and atof turn into 0.
  if (settings.threads < 1 || settings.sockets < 1 || settings.window < 1 ||
      settings.seconds <= 0) {
    usage("counts must be positive");
  }
  std::optional<Credentials> credentials;
  if (settings.sign) {
    if (settings.rfc5389) usage("--signed speaks the stunc dialect");
    credentials = fetch_credentials(settings);
    if (!credentials) {
      std::fprintf(stderr, "stunc-server-loadgen: no credentials from the server\n");
      return 1;
    }
  }
  // Half a second to fill the pipes, then the measured time.
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(settings.seconds));
  Totals totals;
  std::vector<std::thread> threads;
  for (int t = 0; t < settings.threads; ++t) {
    // The threads hold references to main's locals, which stay alive because main joins them all
    // before returning.
    threads.emplace_back(run_thread, std::cref(settings), credentials ? &*credentials : nullptr, t,
                         start, end, &totals);
  }
  for (auto& thread : threads) thread.join();
  std::printf("answers=%llu seconds=%.2f rate=%.0f lost=%llu invalid=%llu\n",
              static_cast<unsigned long long>(totals.answers.load()), settings.seconds,
              static_cast<double>(totals.answers.load()) / settings.seconds,
              static_cast<unsigned long long>(totals.lost.load()),
              static_cast<unsigned long long>(totals.invalid.load()));
  // A run without one valid answer exits with 1, so a calling script can tell it failed.
  return totals.answers.load() > 0 ? 0 : 1;
}
