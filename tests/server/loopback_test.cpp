// stunc-server on loopback addresses of this test process: addressing,
// byte order mirroring, RESPONSE-ADDRESS, the TCP exchange, credentials and
// MESSAGE-INTEGRITY, events, signals and malformed input.
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "harness.h"
#include "integrity.h"

namespace stunc_server::testing {
namespace {

// Counts lines that hold the text, not occurrences: a line with the text twice still adds 1. An
// empty vector gives 0. This lets a test demand an exact number of matching event lines.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A Binding Request goes out once per byte order, and the reply is checked first as raw bytes,
// then through parse(). The raw check is needed because parse() could otherwise hide an encoding
// mistake it shares with the sender.
TEST(ServerLoopback, BindingResponseMirrorsTheRequestOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  for (const Order order : {Order::Network, Order::Lsb}) {
    const TransactionId id = random_transaction_id();
    const auto reply = exchange(client, binding_request(order, id), server.a1p1());
    ASSERT_TRUE(reply) << order_name(order);
    EXPECT_EQ(reply->from, server.a1p1());
    const Bytes& b = reply->bytes;
    // 56 is a 20-byte header plus three address attributes of 12 bytes, each a 4-byte attribute
    // header and an 8-byte value. An extra attribute in the default answer breaks this check.
    ASSERT_EQ(b.size(), 56u);
    // The type 0x0101 reads the same in both orders, so the length bytes alone reveal the order
    // here. The length counts the header too: 56 is 0x0038, sent as 00 38 in network order and 38
    // 00 in Lsb order.
    if (order == Order::Network) {
      EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x01, 0x01, 0x00, 0x38}));
    } else {
      EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x01, 0x01, 0x38, 0x00}));
    }
    const auto message = parse(b.data(), b.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->order, order);
    EXPECT_EQ(message->transaction_id, id);
    EXPECT_EQ(*address_value(*message->find(attr::kMappedAddress), order), client.local());
    EXPECT_EQ(*address_value(*message->find(attr::kSourceAddress), order), server.a1p1());
    EXPECT_EQ(*address_value(*message->find(attr::kChangedAddress), order), server.a2p2());
  }
  EXPECT_EQ(server.stop(), 0);
}

// Table-driven check of which of the four server endpoints sends the answer. Flag 2 switches the
// port, 4 the address, and 6 both, always relative to the endpoint that received the request.
TEST(ServerLoopback, ChangeRequestRouting) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  struct Case {
    Endpoint to;
    std::uint32_t flags;
    Endpoint expected;
  };
  // The rows start from different endpoints to show that the switch is relative. Flags 6 at a1p1
  // lead to a2p2, while the same flags at a2p2 lead back to a1p1; a server with one fixed
  // alternate endpoint would fail the second.
  const Case cases[] = {
      {server.a1p1(), 0, server.a1p1()}, {server.a1p1(), 2, server.a1p2()},
      {server.a1p1(), 4, server.a2p1()}, {server.a1p1(), 6, server.a2p2()},
      {server.a2p2(), 6, server.a1p1()}, {server.a2p2(), 2, server.a2p1()},
      {server.a1p2(), 4, server.a2p2()}, {server.a2p1(), 0, server.a2p1()},
  };
  for (const Case& c : cases) {
    for (const Order order : {Order::Network, Order::Lsb}) {
      const auto reply =
          exchange(client, binding_request(order, random_transaction_id(), c.flags), c.to);
      ASSERT_TRUE(reply) << to_string(c.to) << " flags " << c.flags;
      EXPECT_EQ(reply->from, c.expected) << to_string(c.to) << " flags " << c.flags;
      const auto message = parse(reply->bytes.data(), reply->bytes.size());
      ASSERT_TRUE(message);
      // SOURCE-ADDRESS must name the endpoint the reply really came from, so it moves with the
      // flags. CHANGED-ADDRESS stays a2p2 in these rows, even for a request that arrived at a2p2
      // itself.
      EXPECT_EQ(*address_value(*message->find(attr::kSourceAddress), order), c.expected);
      EXPECT_EQ(*address_value(*message->find(attr::kChangedAddress), order), server.a2p2());
    }
  }
  EXPECT_EQ(server.stop(), 0);
}

// Sender and target are separate sockets on one address, so the test can tell where the answer
// went. The answer must reach the target, and the sender must stay silent.
TEST(ServerLoopback, ResponseAddressOfTheSameHostIsHonoured) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient sender(3);
  UdpClient target(3);  // the same host, another port
  const TransactionId id = random_transaction_id();
  // The third argument is the change flags; nullopt leaves them unset so that the response address
  // is the sole thing steering the reply.
  ASSERT_TRUE(sender.send(binding_request(Order::Lsb, id, std::nullopt, target.local()),
                          server.a1p1()));
  const auto reply = target.receive(milliseconds(1000));
  ASSERT_TRUE(reply);
  const auto message = parse(reply->bytes.data(), reply->bytes.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->transaction_id, id);
  // MAPPED-ADDRESS stays the request's source.
  EXPECT_EQ(*address_value(*message->find(attr::kMappedAddress), message->order), sender.local());
  // The target already has its answer at this point, so 200 ms of silence is enough to show that
  // no second copy went to the request's source.
  EXPECT_FALSE(sender.receive(milliseconds(200)));
  EXPECT_EQ(server.stop(), 0);
  // The counters are read from the server's stderr after stop(), because the summary belongs to
  // the end of the process. Reading earlier could miss it.
  EXPECT_NE(server.stderr_text().find("response_address_refused=0"), std::string::npos);
}

// Runs two ways of provoking an error, a forced one and missing credentials, and expects both to
// obey the same response address rule as a normal answer.
TEST(ServerLoopback, ErrorResponsesFollowAnHonouredResponseAddress) {
  // The library reads only its own ports: an error sent to the request's
  // source port would never reach it.
  const struct {
    std::vector<std::string> options;
    std::uint16_t code, sub_code;
  } cases[] = {{{"--error", "500/0"}, 500, 0}, {{"--require-credentials"}, 400, 2}};
  for (const auto& c : cases) {
    // A fresh server per case makes the counters start at zero. The two honoured requests leave
    // the refusal count alone and the one towards the third party raises it, hence exactly 1
    // below.
    ServerProcess server;
    ASSERT_TRUE(server.start(c.options)) << server.error();
    UdpClient sender(3);
    UdpClient target(3);
    UdpClient third_party(4);
    for (const Order order : {Order::Network, Order::Lsb}) {
      const TransactionId id = random_transaction_id();
      ASSERT_TRUE(sender.send(binding_request(order, id, std::nullopt, target.local()),
                              server.a1p1()));
      const auto reply = target.receive(milliseconds(1000));
      ASSERT_TRUE(reply) << c.code;
      EXPECT_EQ(parse(reply->bytes.data(), reply->bytes.size())->transaction_id, id);
      const auto error = error_of(*reply);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->sub_code, c.sub_code);
      EXPECT_FALSE(sender.receive(milliseconds(100)));
    }
    // Towards another host it is refused like an answer's: the error goes to the source.
    ASSERT_TRUE(sender.send(
        binding_request(Order::Lsb, random_transaction_id(), std::nullopt, third_party.local()),
        server.a1p1()));
    const auto reply = sender.receive(milliseconds(1000));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(error_of(*reply));
    EXPECT_FALSE(third_party.receive(milliseconds(100)));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.stderr_text().find("response_address_refused=1"), std::string::npos);
  }
}

// The response address names a different host, so the server must ignore it and answer the source.
// The refusal has to show up both in the summary counter and in the event log.
TEST(ServerLoopback, ResponseAddressOfAnotherHostIsRefusedAndCounted) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient sender(3);
  UdpClient third_party(4);  // another address
  const TransactionId id = random_transaction_id();
  ASSERT_TRUE(sender.send(binding_request(Order::Network, id, std::nullopt, third_party.local()),
                          server.a1p1()));
  const auto reply = sender.receive(milliseconds(1000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse(reply->bytes.data(), reply->bytes.size())->transaction_id, id);
  EXPECT_FALSE(third_party.receive(milliseconds(200)));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("response_address_refused=1"), std::string::npos);
  // An exact count of 1, not just a match, also catches a refusal logged twice for one datagram.
  EXPECT_EQ(count_containing(server.event_lines(), "\"response_address_refused\":true"), 1u);
}

// Fetches credentials over TCP once per byte order and checks the framing, the attribute sizes and
// who closes the connection.
TEST(ServerLoopback, SharedSecretOverTcpInBothOrders) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  for (const Order order : {Order::Lsb, Order::Network}) {
    TcpClient tcp;
    ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
    const TransactionId id = random_transaction_id();
    Builder request(order, msg::kSharedSecretRequest, id);
    if (order == Order::Lsb) {
      // In Lsb order the type 0x0002 becomes 02 00 and the length 20 becomes 14 00. The request is
      // a bare header, and as the length includes the header it is 20 rather than 0.
      EXPECT_EQ(Bytes(request.bytes().begin(), request.bytes().begin() + 4),
                (Bytes{0x02, 0x00, 0x14, 0x00}));
    }
    ASSERT_TRUE(tcp.send(request.bytes()));
    // 52 is the 20-byte header, 4 + 4 bytes for the user name and 4 + 20 for the password. TCP has
    // no message boundaries, so the expected size has to be given to receive().
    const Bytes answer = tcp.receive(52, milliseconds(2000));
    ASSERT_EQ(answer.size(), 52u);
    const auto message = parse(answer.data(), answer.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->order, order);
    EXPECT_EQ(message->transaction_id, id);
    const Attribute* username = message->find(attr::kUsername);
    const Attribute* password = message->find(attr::kPassword);
    ASSERT_NE(username, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(username->length, 4);
    EXPECT_NE(*u32_value(*username, order), 0xFFFFFFFFu);
    EXPECT_EQ(password->length, 20);
    // The server closes first.
    EXPECT_TRUE(tcp.closed_by_peer(milliseconds(2000)));
  }
  // Two exchanges, two different user names.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("credentials_issued=2"), std::string::npos);
}

// The refusal must still mirror order and transaction id, or a client could not match it to its
// request. The second half shows that the TCP exchange stays open under this option and that its
// credentials lift the refusal.
TEST(ServerLoopback, RequireCredentialsAnswers400Sub2) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--require-credentials"})) << server.error();
  UdpClient client(3);
  for (const Order order : {Order::Network, Order::Lsb}) {
    const TransactionId id = random_transaction_id();
    const auto reply = exchange(client, binding_request(order, id), server.a1p1());
    ASSERT_TRUE(reply);
    const auto message = parse(reply->bytes.data(), reply->bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->order, order);
    EXPECT_EQ(message->transaction_id, id);
    const auto error = error_of(*reply);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 400);
    EXPECT_EQ(error->sub_code, 2);
  }
  // With credentials from the TCP exchange the request is answered.
  const auto credentials = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(credentials);
  const auto reply = exchange(
      client, signed_request(Order::Lsb, random_transaction_id(), *credentials), server.a1p1());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(error_of(*reply));
  EXPECT_EQ(server.stop(), 0);
}

// A signed request must get a signed answer under the same password. Flags 6 are added so that
// signing is also checked on a reply leaving from another endpoint.
TEST(ServerLoopback, GoodMessageIntegrityIsAnsweredWithMessageIntegrity) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  for (const Order order : {Order::Lsb, Order::Network}) {
    const auto credentials = fetch_credentials(server.a1p1(), order);
    ASSERT_TRUE(credentials);
    const TransactionId id = random_transaction_id();
    const auto reply =
        exchange(client, signed_request(order, id, *credentials, 6u), server.a1p1());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, server.a2p2());
    const auto message = parse(reply->bytes.data(), reply->bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, msg::kBindingResponse);
    // The usual 56 bytes grow by a 4-byte attribute header and a 20-byte digest to 80. The
    // integrity attribute has to come last.
    EXPECT_EQ(message->length, 80);
    ASSERT_EQ(message->attributes.back().type, attr::kMessageIntegrity);
    EXPECT_EQ(check_integrity(reply->bytes.data(), *message, credentials->password.data()),
              IntegrityResult::Good);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("answered_integrity=2"), std::string::npos);
}

// Three separate ways to fail authentication, all sent to one server and all expected to give the
// same error, so the reply does not tell them apart. The credentials counter therefore ends at 3.
TEST(ServerLoopback, BadMessageIntegrityOrUnknownUserGets400Sub2) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  const auto credentials = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(credentials);

  Bytes wrong_digest = signed_request(Order::Lsb, random_transaction_id(), *credentials);
  // Flips one bit in the last byte of a correctly signed message. User name and key remain valid,
  // so the refusal can come from the digest alone.
  wrong_digest.back() ^= 0x01;
  auto reply = exchange(client, wrong_digest, server.a1p1());
  ASSERT_TRUE(reply);
  auto error = error_of(*reply);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 400);
  EXPECT_EQ(error->sub_code, 2);

  Credentials wrong_key = *credentials;
  // The user name is still known but the digest is made with a password that differs in one bit,
  // which covers a wrong key instead of a damaged message.
  wrong_key.password[3] ^= 0x80;
  reply = exchange(client, signed_request(Order::Network, random_transaction_id(), wrong_key),
                   server.a1p1());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(error_of(*reply));
  EXPECT_EQ(error_of(*reply)->sub_code, 2);

  Credentials unknown = *credentials;
  // XOR with a non-zero mask always changes the name. This server has issued one set of
  // credentials, so the result cannot match an issued name.
  unknown.username ^= 0x00FF00FFu;
  reply = exchange(client, signed_request(Order::Lsb, random_transaction_id(), unknown),
                   server.a1p1());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(error_of(*reply));
  EXPECT_EQ(error_of(*reply)->sub_code, 2);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("errors_credentials=3"), std::string::npos);
}

TEST(ServerLoopback, ExpiredCredentialsGet400Sub2) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--credential-lifetime", "1"})) << server.error();
  UdpClient client(3);
  const auto credentials = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(credentials);
  // Used straight away, the credentials must work; this shows that the later refusal comes from
  // age and not from a bad signature.
  auto reply = exchange(client, signed_request(Order::Lsb, random_transaction_id(), *credentials),
                        server.a1p1());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(error_of(*reply));
  // 1.3 seconds outlasts the lifetime of 1 with some margin. Shortening it to about 1 second would
  // make the test depend on timing.
  usleep(1300 * 1000);
  reply = exchange(client, signed_request(Order::Lsb, random_transaction_id(), *credentials),
                   server.a1p1());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(error_of(*reply));
  EXPECT_EQ(error_of(*reply)->code, 400);
  EXPECT_EQ(error_of(*reply)->sub_code, 2);
  EXPECT_EQ(server.stop(), 0);
}

// One UDP exchange followed by one TCP exchange must leave exactly two event lines in that order.
// The UDP reply is awaited before the TCP connection starts, which is what allows indexing the
// lines below.
TEST(ServerLoopback, EventsDescribeEachDatagramAndConnection) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  const TransactionId id = random_transaction_id();
  ASSERT_TRUE(exchange(client, binding_request(Order::Lsb, id, 4u), server.a1p1()));
  ASSERT_TRUE(fetch_credentials(server.a1p1(), Order::Lsb));
  EXPECT_EQ(server.stop(), 0);
  const auto lines = server.event_lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& udp = lines[0];
  EXPECT_NE(udp.find("\"transport\":\"udp\""), std::string::npos) << udp;
  EXPECT_NE(udp.find("\"local\":\"" + to_string(server.a1p1()) + "\""), std::string::npos) << udp;
  EXPECT_NE(udp.find("\"remote\":\"" + to_string(client.local()) + "\""), std::string::npos);
  EXPECT_NE(udp.find("\"order\":\"lsb\""), std::string::npos);
  // The comma after the number stops a longer value such as 12 from matching.
  EXPECT_NE(udp.find("\"type\":1,"), std::string::npos);
  EXPECT_NE(udp.find("\"transaction_id\":\"" + to_hex(id.data(), id.size()) + "\""),
            std::string::npos);
  EXPECT_NE(udp.find("\"name\":\"CHANGE-REQUEST\",\"length\":4,\"value\":4"), std::string::npos);
  EXPECT_NE(udp.find("\"action\":\"answered\""), std::string::npos);
  // The request went to a1p1 with flags 4, so the event must name a2p1 as the sender of the reply,
  // unlike the local address checked above.
  EXPECT_NE(udp.find("\"reply_from\":\"" + to_string(server.a2p1()) + "\""), std::string::npos);
  EXPECT_NE(udp.find("\"time\":\""), std::string::npos);
  const std::string& tcp = lines[1];
  EXPECT_NE(tcp.find("\"transport\":\"tcp\""), std::string::npos) << tcp;
  EXPECT_NE(tcp.find("\"type\":2,"), std::string::npos);
  EXPECT_NE(tcp.find("\"action\":\"answered\""), std::string::npos);
}

// Sends broken UDP and TCP input, then relies on a normal exchange and exit status 0 to show that
// the server survived. Verbose mode puts the logging code through the same input.
TEST(ServerLoopback, MalformedInputNeverStopsTheServer) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--verbose"})) << server.error();
  UdpClient client(3);
  // The fixed seed repeats the same lengths, positions and replacement bytes on each run. The
  // transaction id in the valid request still varies.
  std::mt19937 generator(12345);
  const Bytes valid = binding_request(Order::Network, random_transaction_id(), 6u);
  for (int i = 0; i < 2000; ++i) {
    Bytes junk;
    if (i % 2 == 0) {
      junk.resize(generator() % 120);
      for (auto& byte : junk) byte = static_cast<std::uint8_t>(generator());
      // Every fourth datagram starts with 00 01, the Binding Request type in network order, so
      // that random bodies follow a plausible type. The size check keeps the writes inside lengths
      // 0 and 1.
      if (junk.size() >= 2 && i % 4 == 0) {
        junk[0] = 0x00;
        junk[1] = 0x01;
      }
    } else {
      // A valid request with one byte changed and cut at a random length.
      junk = valid;
      junk[generator() % junk.size()] = static_cast<std::uint8_t>(generator());
      // The + 1 makes the full length possible, so some datagrams have a changed byte but no cut.
      // Length 0 is possible as well.
      junk.resize(generator() % (junk.size() + 1));
    }
    client.send(junk, i % 3 == 0 ? server.a2p2() : server.a1p1());
    // Some of the junk can still earn a reply. Draining without waiting keeps such replies from
    // piling up in the client's socket.
    while (client.receive(milliseconds(0))) {
    }
  }
  // TCP: garbage, a lying length, an early close.
  {
    TcpClient tcp;
    ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
    // The length field claims 65535 bytes, yet only 7 + 16 * 20 = 327 are sent. The server has to
    // close without waiting for the rest. Send results are ignored because it may already have
    // closed midway.
    tcp.send(Bytes{0x02, 0x00, 0xFF, 0xFF, 1, 2, 3});
    for (int i = 0; i < 16; ++i) tcp.send(Bytes(20, 0xAB));
    EXPECT_TRUE(tcp.closed_by_peer(milliseconds(2000)));
  }
  {
    TcpClient tcp;
    ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
    // Three bytes end inside the length field, and leaving the scope ends the client, so the
    // server sees a connection that stops within the header.
    tcp.send(Bytes{0x02, 0x00, 0x40});
  }
  const auto reply =
      exchange(client, binding_request(Order::Lsb, random_transaction_id()), server.a1p1());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(error_of(*reply));
  EXPECT_EQ(server.stop(), 0);
}

// Each signal gets its own server, so the summary must show exactly one datagram and one answer
// both times.
TEST(ServerLoopback, SigintAndSigtermEndWithASummary) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.error();
    UdpClient client(3);
    ASSERT_TRUE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                         server.a1p1()));
    ASSERT_EQ(kill(server.pid(), signal_number), 0);
    // Gives the server time to act on the signal under test before stop() is called.
    usleep(100 * 1000);
    EXPECT_EQ(server.stop(), 0);
    const std::string text = server.stderr_text();
    EXPECT_NE(text.find("stunc-server: summary"), std::string::npos) << text;
    EXPECT_NE(text.find("udp_datagrams=1 answered=1"), std::string::npos) << text;
  }
}

// SIGTERM in the middle of work: datagrams arriving on every worker, a TCP
// request half sent, a delayed answer waiting. The server still ends at once
// with its summary and status 0.
TEST(ServerLoopback, SigtermUnderLoadEndsCleanly) {
  ServerProcess server;
  // The 5000 ms delay is far longer than the 200 ms pause below, so a delayed answer is still
  // pending when the stop arrives.
  ASSERT_TRUE(server.start({"--threads", "4", "--delay-first", "5000"})) << server.error();
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  tcp.send(Bytes{0x02, 0x00});
  std::atomic<bool> sending{true};
  // The thread uses locals by reference, so it must be joined before the test returns. The ASSERT
  // checks all come before it starts, since an early return with a joinable thread would terminate
  // the process.
  std::thread flood([&] {
    UdpClient client(4);
    while (sending.load()) client.send(binding_request(Order::Lsb, random_transaction_id()),
                                       server.a1p1());
  });
  usleep(200 * 1000);
  // The flood is still running here on purpose and is stopped afterwards. EXPECT rather than
  // ASSERT matters: a failure must still reach the join.
  EXPECT_EQ(server.stop(), 0);
  sending.store(false);
  flood.join();
  EXPECT_NE(server.stderr_text().find("stunc-server: summary"), std::string::npos);
}

TEST(ServerLoopback, VerboseLogsOneLinePerRequest) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--verbose"})) << server.error();
  UdpClient client(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(exchange(client, binding_request(Order::Lsb, random_transaction_id()),
                         server.a1p1()));
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string text = server.stderr_text();
  std::size_t lines = 0;
  // Counts occurrences of the UDP log prefix, so startup and summary text does not matter.
  // Restarting at at + 1 moves past the current match; restarting at the same position would loop
  // forever.
  for (std::size_t at = text.find("stunc-server: udp "); at != std::string::npos;
       at = text.find("stunc-server: udp ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << text;
}

}  // namespace
}  // namespace stunc_server::testing
