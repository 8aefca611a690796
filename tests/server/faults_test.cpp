// stunc-server's fault options on loopback, and its command line.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <vector>

#include "harness.h"

namespace stunc_server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The drop count belongs to the client's address and port and is shared by the server's endpoints:
// once first has lost two requests at one endpoint, another endpoint answers it at once. The
// summary shows 3, two drops for first and one for second.
TEST(ServerFaults, DropFirstDropsTheFirstRequestsOfEachSource) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--drop-first", "2"})) << server.error();
  UdpClient first(3);
  UdpClient second(3);
  const Bytes request = binding_request(Order::Network, random_transaction_id());
  EXPECT_FALSE(exchange(first, request, server.a1p1(), milliseconds(300)));
  EXPECT_FALSE(exchange(first, request, server.a1p1(), milliseconds(300)));
  EXPECT_TRUE(exchange(first, request, server.a1p1()));
  EXPECT_TRUE(exchange(first, request, server.a1p2()));
  // Another source port is another source.
  EXPECT_FALSE(exchange(second, request, server.a1p1(), milliseconds(300)));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("dropped_first=3"), std::string::npos);
}

// The presence of the attribute decides, not its flags: a value of 0 is dropped like 2, 4 and 6,
// which makes the four drops in the summary. A request without the attribute is still answered.
TEST(ServerFaults, DropChangeRequestsDropsEveryRequestWithChangeRequest) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--drop-change-requests"})) << server.error();
  UdpClient client(3);
  for (const std::uint32_t flags : {0u, 2u, 4u, 6u}) {
    EXPECT_FALSE(exchange(client, binding_request(Order::Lsb, random_transaction_id(), flags),
                          server.a1p1(), milliseconds(300)))
        << flags;
  }
  EXPECT_TRUE(exchange(client, binding_request(Order::Lsb, random_transaction_id()),
                       server.a1p1()));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("dropped_change_request=4"), std::string::npos);
}

// The option text is code/sub-code, so 500/3 must come back as code 500 and sub-code 3. The reply
// keeps the request's byte order and transaction id.
TEST(ServerFaults, ErrorAnswersEveryRequestWithTheGivenCode) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--error", "500/3"})) << server.error();
  UdpClient client(3);
  for (const Order order : {Order::Network, Order::Lsb}) {
    const TransactionId id = random_transaction_id();
    // Flags 6 would make a normal answer leave from a2p2, as the delay test shows; an error
    // ignores them.
    const auto reply = exchange(client, binding_request(order, id, 6u), server.a1p1());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, server.a1p1());  // errors leave from the receiving socket
    const auto message = parse(reply->bytes.data(), reply->bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, msg::kBindingErrorResponse);
    EXPECT_EQ(message->order, order);
    EXPECT_EQ(message->transaction_id, id);
    const auto error = error_value(*message->find(attr::kErrorCode), order);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 500);
    EXPECT_EQ(error->sub_code, 3);
    EXPECT_EQ(error->extra, 0u);
  }
  EXPECT_EQ(server.stop(), 0);
}

// The connection is accepted and counted, yet the request gets no bytes back and no credentials
// are issued. Only the 800 ms time-out ends the connection.
TEST(ServerFaults, TcpSilentAcceptsAndNeverAnswers) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--tcp-silent", "--tcp-timeout", "800"})) << server.error();
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  Builder request(Order::Lsb, msg::kSharedSecretRequest, random_transaction_id());
  ASSERT_TRUE(tcp.send(request.bytes()));
  const auto start = Clock::now();
  EXPECT_TRUE(tcp.receive(1, milliseconds(400)).empty());
  // Closed without an answer once the time-out passes.
  EXPECT_TRUE(tcp.closed_by_peer(milliseconds(3000)));
  // A loose floor, far below the 800 ms time-out: it only catches a connection that was closed
  // almost immediately.
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("tcp_silent=1"), std::string::npos);
  EXPECT_NE(server.stderr_text().find("credentials_issued=0"), std::string::npos);
}

// Nothing is sent, so the time-out alone must close the connection.
TEST(ServerFaults, IdleTcpConnectionIsClosedAfterTheTimeout) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--tcp-timeout", "500"})) << server.error();
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  const auto start = Clock::now();
  EXPECT_TRUE(tcp.closed_by_peer(milliseconds(3000)));
  // The clock starts after connect_to has returned, when the server's 500 ms may already be
  // running, so the floor leaves 100 ms of slack.
  EXPECT_GE(Clock::now() - start, milliseconds(400));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("tcp_timeouts=1"), std::string::npos);
}

// One delay applies to both transports. The floor of 380 ms leaves 20 ms of tolerance below the
// configured 400.
TEST(ServerFaults, DelayDelaysUdpAndTcpAnswers) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--delay", "400"})) << server.error();
  UdpClient client(3);
  auto start = Clock::now();
  const auto reply = exchange(client, binding_request(Order::Lsb, random_transaction_id(), 6u),
                              server.a1p1(), milliseconds(3000));
  ASSERT_TRUE(reply);
  EXPECT_GE(Clock::now() - start, milliseconds(380));
  // A delayed answer must still obey the request's flags: with 6 it leaves from a2p2, although the
  // request went to a1p1.
  EXPECT_EQ(reply->from, server.a2p2());

  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  Builder request(Order::Lsb, msg::kSharedSecretRequest, random_transaction_id());
  start = Clock::now();
  ASSERT_TRUE(tcp.send(request.bytes()));
  // The whole answer is 52 bytes, so fewer within three seconds means that it was cut short or
  // came too late.
  EXPECT_EQ(tcp.receive(52, milliseconds(3000)).size(), 52u);
  EXPECT_GE(Clock::now() - start, milliseconds(380));
  EXPECT_EQ(server.stop(), 0);
}

// The limit of 3 is one count for the server, unlike the count per source of --drop-first. Of five
// requests alternating between two clients, the first three get the error and the last two a
// normal answer.
TEST(ServerFaults, ErrorFirstGivesTheErrorToTheFirstRequestsOnly) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--error", "500/0", "--error-first", "3"})) << server.error();
  // Counted over all sources: a resend may leave from another port.
  UdpClient one(3);
  UdpClient other(4);
  const TransactionId id = random_transaction_id();
  std::vector<bool> errors;
  for (UdpClient* client : {&one, &other, &one, &other, &one}) {
    const auto reply = exchange(*client, binding_request(Order::Lsb, id), server.a1p1());
    ASSERT_TRUE(reply);
    errors.push_back(error_of(*reply).has_value());
  }
  EXPECT_EQ(errors, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(server.stop(), 0);
  // The space after 3 ends the number, so that a count such as 30 does not match.
  EXPECT_NE(server.stderr_text().find("errors_injected=3 "), std::string::npos);
}

// The first transmission, sent at 0 ms, is held until about 700. The client gives up waiting at
// 250 and resends the same id, which must be answered before 650, so that this reply cannot be the
// delayed one. The held answer then arrives at 680 or later.
TEST(ServerFaults, DelayFirstDelaysOnlyTheFirstTransmissionOfATransaction) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--delay-first", "700"})) << server.error();
  UdpClient client(3);
  const TransactionId id = random_transaction_id();
  const auto start = Clock::now();
  EXPECT_FALSE(exchange(client, binding_request(Order::Lsb, id), server.a1p1(),
                        milliseconds(250)));
  // The retransmission is answered at once, the first one late.
  const auto resend = exchange(client, binding_request(Order::Lsb, id), server.a1p1());
  ASSERT_TRUE(resend);
  EXPECT_LT(Clock::now() - start, milliseconds(650));
  const auto late = client.receive(milliseconds(3000));
  ASSERT_TRUE(late);
  EXPECT_GE(Clock::now() - start, milliseconds(680));
  // Both answers belong to one transaction and must be identical, so a client may take either.
  EXPECT_EQ(late->bytes, resend->bytes);
  // Another transaction is delayed again.
  EXPECT_FALSE(exchange(client, binding_request(Order::Lsb, random_transaction_id()),
                        server.a1p1(), milliseconds(250)));
  EXPECT_TRUE(client.receive(milliseconds(3000)));
  EXPECT_EQ(server.stop(), 0);
}

// Each signed request has a new transaction id and so counts as a use of its own. With a limit of
// 2, requests one and two succeed and the third gets error 400 with sub-code 2. The limit belongs
// to the credential, not to the client: the same socket succeeds again with a fresh one.
TEST(ServerFaults, CredentialUsesExpireACredentialAfterNSignedRequests) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--credential-uses", "2"})) << server.error();
  const auto credentials = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(credentials);
  UdpClient client(3);
  std::vector<std::optional<ErrorCode>> results;
  for (int i = 0; i < 3; ++i) {
    const auto reply = exchange(
        client, signed_request(Order::Lsb, random_transaction_id(), *credentials), server.a1p1());
    ASSERT_TRUE(reply);
    results.push_back(error_of(*reply));
  }
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2]->code, 400);
  EXPECT_EQ(results[2]->sub_code, 2);
  // Fresh credentials work again.
  const auto fresh = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(fresh);
  const auto reply =
      exchange(client, signed_request(Order::Lsb, random_transaction_id(), *fresh), server.a1p1());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(error_of(*reply));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerFaults, TcpSlowSendsTheAnswerOneByteAtATime) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--tcp-slow", "20"})) << server.error();
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  const TransactionId id = random_transaction_id();
  const auto start = Clock::now();
  ASSERT_TRUE(tcp.send(Builder(Order::Lsb, msg::kSharedSecretRequest, id).bytes()));
  // One receive, as the library makes it, gets a byte or a few (a slow
  // machine lets some pile up), never the whole answer.
  Bytes answer = tcp.receive(1, milliseconds(2000));
  ASSERT_FALSE(answer.empty());
  ASSERT_LT(answer.size(), 52u) << "the answer came whole";
  const Bytes rest = tcp.receive(52 - answer.size(), milliseconds(5000));
  answer.insert(answer.end(), rest.begin(), rest.end());
  ASSERT_EQ(answer.size(), 52u);
  EXPECT_GE(Clock::now() - start, milliseconds(51 * 20));
  const auto message = parse(answer.data(), answer.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->transaction_id, id);
  EXPECT_TRUE(tcp.closed_by_peer(milliseconds(2000)));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("tcp_answered=1"), std::string::npos);
}

// Runs the server through the shell and returns its output, with stderr merged into stdout so that
// messages on either are seen. The arguments are not quoted, so the shell splits them at spaces.
// status receives the wait status from pclose, which is zero only for a normal exit with code 0;
// if popen fails it is left untouched and the text is empty.
std::string run_and_capture(const std::string& arguments, int* status) {
  const std::string command = std::string(STUNC_SERVER_PATH) + " " + arguments + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  if (pipe == nullptr) return text;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) text += chunk.data();
  *status = pclose(pipe);
  return text;
}

TEST(ServerCommandLine, HelpListsEveryOption) {
  // Starts at a value other than zero, so a command that could not be run does not pass for
  // success.
  int status = -1;
  const std::string text = run_and_capture("--help", &status);
  EXPECT_EQ(status, 0);
  for (const char* name :
       {"--primary", "--alternate", "--port", "--alt-port", "--require-credentials",
        "--credential-lifetime", "--drop-first", "--drop-change-requests", "--error",
        "--tcp-silent", "--delay", "--events", "--verbose", "--error-first", "--delay-first",
        "--credential-uses", "--tcp-slow", "--threads", "--reuse-port", "--auth-secret", "--user",
        "--metrics", "--stats-interval", "--tcp-per-source", "--max-tcp", "--advertise"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

TEST(ServerCommandLine, BadOptionsExitWithUsage) {
  int status = -1;
  // A valid option comes first, so the failure has to come from the unknown one.
  const std::string text = run_and_capture("--primary 127.0.0.1 --nonsense", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(text.find("unknown option"), std::string::npos) << text;
}

// Both servers start with the same default options, so the second wants ports that the first still
// holds. It must fail with a message naming bind, and the first must keep running and then stop
// normally.
TEST(ServerCommandLine, PortsInUseAreReported) {
  ServerProcess first;
  ASSERT_TRUE(first.start()) << first.error();
  ServerProcess second;
  EXPECT_FALSE(second.start());
  EXPECT_NE(second.error().find("bind"), std::string::npos) << second.error();
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace stunc_server::testing
