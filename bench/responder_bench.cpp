// Answers per second of the library's responder to peers' Binding Requests,
// against a bare recvfrom/sendto echo loop on the same loopback, both with
// the same number of requests in flight.
//
// The library is initialised on a loopback address of its own (its raw
// socket needs root). A client socket keeps kInFlight Binding Requests in
// flight towards port 3478 and counts Binding Responses; a request that is
// lost (a full socket buffer) is replaced after a short silence, so the
// window never shrinks for good. The echo loop runs in a thread of the
// benchmark on another port of the same address and is driven alike.
//
// After the runs the ratio of the best runs, responder / echo, is printed;
// the goal is 0.8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "module/stun_context.h"
#include "stunc.h"

namespace {

constexpr int kInFlight = 16;
constexpr std::uint16_t kResponderPort = 3478;
constexpr std::uint16_t kEchoPort = 3490;
// A replacement is sent after this much silence.
constexpr int kLossWaitMs = 20;

// 127.83.0.1: an address no other test of the project binds.
std::uint32_t bench_address() { return htonl(0x7F530001u); }

sockaddr_in endpoint(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = bench_address();
  address.sin_port = htons(port);
  return address;
}

int open_udp(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = endpoint(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A Binding Request in network order (the library's default); the length
// counts the header.
void build_request(std::uint8_t* request, std::uint32_t sequence) {
  std::memset(request, 0, 20);
  request[1] = 0x01;
  request[3] = 20;
  std::memcpy(request + 4, &sequence, sizeof sequence);
  request[19] = 0x5A;
}

struct RunResult {
  std::uint64_t answers = 0;
  std::uint64_t replaced = 0;
  double seconds = 0;
};

// Drives one server. The client receives every answer that is there in one
// call and sends as many new requests in one call, so that its own cost per
// answer stays below the server's and the server sets the pace. One
// iteration is one such round; items are answers.
RunResult drive(benchmark::State& state, std::uint16_t server_port, bool expect_response) {
  RunResult result;
  const int fd = open_udp(0);
  if (fd < 0) {
    state.SkipWithError("cannot open the client socket");
    return result;
  }
  timeval wait{0, kLossWaitMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in server = endpoint(server_port);

  std::uint8_t requests[kInFlight][20];
  std::uint8_t answers[kInFlight][128];
  iovec request_iov[kInFlight];
  iovec answer_iov[kInFlight];
  mmsghdr request_msgs[kInFlight];
  mmsghdr answer_msgs[kInFlight];
  std::memset(request_msgs, 0, sizeof request_msgs);
  std::memset(answer_msgs, 0, sizeof answer_msgs);
  for (int i = 0; i < kInFlight; ++i) {
    request_iov[i] = {requests[i], sizeof requests[i]};
    request_msgs[i].msg_hdr.msg_iov = &request_iov[i];
    request_msgs[i].msg_hdr.msg_iovlen = 1;
    request_msgs[i].msg_hdr.msg_name = &server;
    request_msgs[i].msg_hdr.msg_namelen = sizeof server;
    answer_iov[i] = {answers[i], sizeof answers[i]};
    answer_msgs[i].msg_hdr.msg_iov = &answer_iov[i];
    answer_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint32_t sequence = 0;
  auto send_requests = [&](int count) {
    for (int i = 0; i < count; ++i) build_request(requests[i], ++sequence);
    int sent = 0;
    while (sent < count) {
      const int n = sendmmsg(fd, request_msgs + sent, static_cast<unsigned>(count - sent), 0);
      if (n <= 0) break;
      sent += n;
    }
  };
  send_requests(kInFlight);

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int got = recvmmsg(fd, answer_msgs, kInFlight, MSG_WAITFORONE, nullptr);
    if (got <= 0) {
      // Silence: the window lost a request somewhere; put one back.
      ++result.replaced;
      send_requests(1);
      continue;
    }
    int answered = 0;
    for (int i = 0; i < got; ++i) {
      const std::uint8_t* answer = answers[i];
      if (answer_msgs[i].msg_len < 20) continue;
      if (expect_response && !(answer[0] == 0x01 && answer[1] == 0x01)) continue;
      ++answered;
    }
    result.answers += static_cast<std::uint64_t>(answered);
    // Whatever came back, something was taken out of the window.
    send_requests(got);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(result.answers));
  state.counters["replaced"] = static_cast<double>(result.replaced);
  return result;
}

double rate(const RunResult& run) { return run.seconds > 0 ? run.answers / run.seconds : 0; }

// The best rate of each benchmark over its runs of some length, for the
// ratio: on a shared machine the best run is the one least disturbed.
constexpr double kRatioMinSeconds = 0.2;
double g_best_responder = 0;
double g_best_echo = 0;

void keep_best(double* best, const RunResult& run) {
  if (run.seconds >= kRatioMinSeconds && rate(run) > *best) *best = rate(run);
}

bool library_ready() {
  static bool tried = false;
  static bool ready = false;
  if (!tried) {
    tried = true;
    if (geteuid() != 0) return false;
    STUN_Initialize(bench_address());
    ready = gSTUN_ulSocketsReady.load() == 1;
  }
  return ready;
}

void BM_LibraryResponder(benchmark::State& state) {
  if (!library_ready()) {
    state.SkipWithError(geteuid() != 0
                            ? "needs root: the library opens a raw socket at initialisation"
                            : "the library could not open its sockets on 127.83.0.1");
    for (auto _ : state) {
    }
    return;
  }
  keep_best(&g_best_responder, drive(state, kResponderPort, true));
}

void BM_BareEchoLoop(benchmark::State& state) {
  const int fd = open_udp(kEchoPort);
  if (fd < 0) {
    state.SkipWithError("cannot bind the echo socket");
    for (auto _ : state) {
    }
    return;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::uint8_t buffer[1500];
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t got =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got <= 0) continue;
      sendto(fd, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  });
  keep_best(&g_best_echo, drive(state, kEchoPort, false));
  stop = true;
  echo.join();
  close(fd);
}

BENCHMARK(BM_LibraryResponder)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEchoLoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double responder = g_best_responder;
  const double echo = g_best_echo;
  if (responder > 0 && echo > 0) {
    std::printf("best runs: responder %.0f answers/s, bare echo loop %.0f answers/s, "
                "ratio %.2f (goal 0.80)\n",
                responder, echo, responder / echo);
  }
  return 0;
}
