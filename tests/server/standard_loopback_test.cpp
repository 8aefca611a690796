// The built server with standard requests on loopback: both framings over
// UDP beside the dialect, RFC 5389 over TCP beside the shared secret,
// --protocols, and the counts of each protocol.
#include <gtest/gtest.h>

#include "harness.h"
#include "standard.h"

namespace stunc_server::testing {
namespace {

// Builds a Binding Request in either framing, which differ here only in whether the ID starts with
// the magic cookie. The attributes argument is one whole attribute with its 4-byte header, or
// empty for none.
Bytes standard_request(bool rfc5389, const Bytes& attributes = {}, bool fingerprint = false) {
  TransactionId id = random_transaction_id();
  if (rfc5389) {
    id[0] = 0x21;
    id[1] = 0x12;
    id[2] = 0xa4;
    id[3] = 0x42;
  }
  standard::Builder builder(standard::msg::kBindingRequest, id);
  if (!attributes.empty()) {
    // The type comes from the first two bytes and the value from byte 4 on; the length bytes are
    // skipped, as the builder is given the size. kChangeBoth gives type 3 and the four bytes 0, 0,
    // 0, 6.
    builder.add_bytes(static_cast<std::uint16_t>((attributes[0] << 8) | attributes[1]),
                      attributes.data() + 4, attributes.size() - 4);
  }
  // Added after everything else, because FINGERPRINT has to be the last attribute.
  if (fingerprint) builder.add_fingerprint();
  return builder.bytes();
}

// A whole CHANGE-REQUEST: type 3, length 4, and flags 4 for the address plus 2 for the port.
const Bytes kChangeBoth = {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 6};

// Prefers XOR-MAPPED-ADDRESS, which needs the transaction ID to be undone, and falls back to the
// plain address that a classic answer carries. Empty if the bytes do not parse or hold neither.
std::optional<Endpoint> mapped(const Bytes& bytes) {
  const auto message = standard::parse(bytes.data(), bytes.size());
  if (!message) return std::nullopt;
  if (const auto* attribute = message->find(standard::attr::kXorMappedAddress)) {
    return standard::address_value(*attribute, &message->transaction_id);
  }
  if (const auto* attribute = message->find(standard::attr::kMappedAddress)) {
    return standard::address_value(*attribute);
  }
  return std::nullopt;
}

TEST(ServerStandard, BothFramingsBesideTheDialect) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  for (const bool rfc5389 : {true, false}) {
    // Only the RFC 5389 request carries a FINGERPRINT, and the answer is expected to have one
    // exactly when the request did.
    const Bytes request = standard_request(rfc5389, {}, rfc5389);
    const auto answer = exchange(client, request, server.a1p1());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, server.a1p1());
    const auto message = standard::parse(answer->bytes.data(), answer->bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, standard::msg::kBindingResponse);
    EXPECT_EQ(message->fingerprint, rfc5389);
    EXPECT_EQ(mapped(answer->bytes), client.local());

    const auto changed = exchange(client, standard_request(rfc5389, kChangeBoth), server.a1p1());
    ASSERT_TRUE(changed);
    // Asked at A1:P1 with both flags set, so the answer has to come from the other address and the
    // other port.
    EXPECT_EQ(changed->from, server.a2p2());
  }
  // The dialect as ever, from the same client.
  const TransactionId id = random_transaction_id();
  const auto dialect = exchange(client, binding_request(Order::Lsb, id), server.a1p1());
  ASSERT_TRUE(dialect);
  const auto message = parse(dialect->bytes.data(), dialect->bytes.size());
  ASSERT_TRUE(message);
  // The dialect's length counts the 20-byte header, so it equals the datagram's size.
  EXPECT_EQ(message->length, dialect->bytes.size());
  EXPECT_EQ(message->order, Order::Lsb);
  // The counts are read after the stop, when the summary has been written.
  EXPECT_EQ(server.stop(), 0);
  const std::string text = server.stderr_text();
  // The leading space keeps rfc3489_answered=1 from matching, the trailing one answered=10. Each
  // standard framing was answered twice, once plainly and once from the changed address.
  EXPECT_NE(text.find(" answered=1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" rfc3489_answered=2 "), std::string::npos) << text;
  EXPECT_NE(text.find(" rfc5389_answered=2 "), std::string::npos) << text;
}

TEST(ServerStandard, TcpBindingRequestsBesideTheSharedSecret) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  // Two requests in one segment: two answers, and the connection stays.
  Bytes both = standard_request(true);
  const Bytes second = standard_request(true, {}, true);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(tcp.send(both));
  // Each answer: header, XOR-MAPPED-ADDRESS, MAPPED-ADDRESS, RESPONSE-ORIGIN
  // and SOFTWARE; the second's FINGERPRINT besides.
  const std::size_t size = 20 + 12 + 12 + 12 + 16;
  // The size comes to 72, so 72 + 72 + 8 = 152 bytes are expected. Asserted before the answers are
  // cut apart at fixed offsets.
  const Bytes answers = tcp.receive(2 * size + 8, milliseconds(2000));
  ASSERT_EQ(answers.size(), 2 * size + 8);
  const auto first = standard::parse(answers.data(), size);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, standard::msg::kBindingResponse);
  // Over TCP the answer offers no other address, as CHANGE-REQUEST is refused there.
  EXPECT_EQ(first->find(standard::attr::kOtherAddress), nullptr);
  const auto second_answer = standard::parse(answers.data() + size, size + 8);
  ASSERT_TRUE(second_answer);
  EXPECT_TRUE(second_answer->fingerprint);
  // A third request on the same connection shows that the first two answers did not close it.
  ASSERT_TRUE(tcp.send(standard_request(true)));
  EXPECT_EQ(tcp.receive(size, milliseconds(2000)).size(), size);

  // The shared secret on its own connection, as before.
  EXPECT_TRUE(fetch_credentials(server.a1p1(), Order::Network));
  EXPECT_EQ(server.stop(), 0);
  const std::string text = server.stderr_text();
  // The shared secret counts as tcp_answered. The three binding answers count under
  // rfc5389_answered and again under tcp_rfc5389_answered.
  EXPECT_NE(text.find(" tcp_answered=1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" rfc5389_answered=3 "), std::string::npos) << text;
  EXPECT_NE(text.find(" tcp_rfc5389_answered=3 "), std::string::npos) << text;
}

TEST(ServerStandard, ProtocolsSwitchOff) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--protocols", "rfc3489"})) << server.error();
  UdpClient client(3);
  // Silence is the expected result, so the wait is cut to 300 ms.
  EXPECT_FALSE(exchange(client, standard_request(true), server.a1p1(), milliseconds(300)));
  EXPECT_FALSE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                        server.a1p1(), milliseconds(300)));
  EXPECT_FALSE(fetch_credentials(server.a1p1(), Order::Network));
  // Sent last, so that the silence before it cannot be put down to a server that is not running.
  EXPECT_TRUE(exchange(client, standard_request(false), server.a1p1()));
  EXPECT_EQ(server.stop(), 0);
  const std::string text = server.stderr_text();
  // The RFC 5389 datagram, the dialect datagram and the Shared Secret Request over TCP.
  EXPECT_NE(text.find(" protocol_disabled=3 "), std::string::npos) << text;
}

TEST(ServerStandard, EventsNameTheProtocol) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  UdpClient client(3);
  // Each exchange waits for its answer before the next begins, which fixes the order of the two
  // event lines checked below.
  ASSERT_TRUE(exchange(client, standard_request(true, kChangeBoth), server.a1p1()));
  ASSERT_TRUE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                       server.a1p1()));
  EXPECT_EQ(server.stop(), 0);
  const auto lines = server.event_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"protocol\":\"rfc5389\""), std::string::npos) << lines[0];
  // The event gives the attribute's value as a number, here both change flags: 4 + 2 = 6.
  EXPECT_NE(lines[0].find("\"name\":\"CHANGE-REQUEST\",\"length\":4,\"value\":6"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"action\":\"answered-standard\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"protocol\":\"dialect\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace stunc_server::testing
