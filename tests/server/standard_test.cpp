// The standard framings without sockets: how a datagram's framing is told,
// the parser and builder against the RFC 5769 test vectors, FINGERPRINT,
// and the answer to each kind of request, as a table of cases.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "shared_secret.h"
#include "standard.h"
#include "standard_binding.h"

namespace stunc_server::standard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 5769 2.1, Sample Request.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58,  // Binding Request, length 88
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction ID
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE, 16
    0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74,
    0x00, 0x24, 0x00, 0x04,  // PRIORITY, 4
    0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED, 8
    0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09,  // USERNAME, 9, and 3 bytes of padding
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20,
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xe5, 0x7a, 0x3b, 0xcf,
};

// RFC 5769 2.2, Sample IPv4 Response: 192.0.2.1:32853.
const Bytes kSampleResponse = {
    0x01, 0x01, 0x00, 0x3c,  // Binding Success Response, length 60
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction ID
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, 11, and one byte of padding
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0xa1, 0x47,  // IPv4, port XOR 0x2112
    0xe1, 0x12, 0xa6, 0x43,  // address XOR the cookie
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53,
    0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,
};

// Copies the ID that follows the type and length, bytes 4 to 19, cookie included. The message must
// hold a whole 20-byte header.
TransactionId id_of(const Bytes& message) {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = message[4 + i];
  return id;
}

// The cookie followed by 4, 5, up to 15: a fixed ID that marks a request as RFC 5389.
TransactionId cookie_id() {
  TransactionId id = {0x21, 0x12, 0xa4, 0x42};
  for (std::size_t i = 4; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Bytes 0x50 to 0x5f, which do not begin with the cookie, so a request with this ID is taken for
// RFC 3489.
TransactionId classic_id() {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x50 + i);
  return id;
}

// High byte first, as attribute values go on the wire: 6 becomes 0, 0, 0, 6.
Bytes u32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A request built with the server's own builder (which the vectors check).
struct Request {
  // Chooses the ID and nothing else; the header is otherwise the same in both framings.
  bool rfc5389 = true;
  // Type and value, written in this order. The builder adds lengths and padding.
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
  bool fingerprint = false;

  // The IDs are fixed, so two calls on equal requests give equal bytes. Tests of repeated
  // transactions depend on that.
  Bytes bytes() const {
    Builder builder(msg::kBindingRequest, rfc5389 ? cookie_id() : classic_id());
    for (const auto& [type, value] : attributes) builder.add_bytes(type, value.data(), value.size());
    if (fingerprint) builder.add_fingerprint();
    return builder.bytes();
  }
};

// The published check value of this CRC over the nine digits; the FINGERPRINT tests rest on it.
TEST(StandardCodec, Crc32IsTheIsoHdlcOne) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

TEST(StandardCodec, SampleRequestParsesWithItsFingerprint) {
  ParseError error = ParseError::None;
  const auto message = parse(kSampleRequest.data(), kSampleRequest.size(), &error);
  ASSERT_TRUE(message) << parse_error_name(error);
  EXPECT_TRUE(message->rfc5389);
  EXPECT_TRUE(message->fingerprint);
  EXPECT_EQ(message->type, msg::kBindingRequest);
  // The header's length leaves out the header itself: 108 bytes in all, less 20.
  EXPECT_EQ(message->length, 88);
  ASSERT_EQ(message->attributes.size(), 6u);
  const Attribute* user = message->find(attr::kUsername);
  ASSERT_NE(user, nullptr);
  // The length of 9 leaves out the three padding bytes, so the spaces after the name are not part
  // of the value.
  EXPECT_EQ(std::string(user->value, user->value + user->length), "evtj:h6vY");
  EXPECT_EQ(message->attributes.back().type, attr::kFingerprint);
  EXPECT_EQ(framing_of(kSampleRequest.data(), kSampleRequest.size()), Framing::Rfc5389);
}

TEST(StandardCodec, SampleResponseGivesTheMappedAddress) {
  const auto message = parse(kSampleResponse.data(), kSampleResponse.size());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->fingerprint);
  const Attribute* mapped = message->find(attr::kXorMappedAddress);
  ASSERT_NE(mapped, nullptr);
  // Undone by XOR with the start of the ID: port 0xa147 ^ 0x2112 = 0x8055, which is 32853, and
  // address 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is 192.0.2.1.
  const auto endpoint = address_value(*mapped, &message->transaction_id);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(to_string(*endpoint), "192.0.2.1:32853");
}

// Rebuilds the vector's first two attributes from their plain values and compares them with the
// published bytes, so the builder is checked against something other than this parser.
TEST(StandardCodec, BuilderWritesTheSampleResponsesAttributes) {
  Builder builder(msg::kBindingResponse, id_of(kSampleResponse));
  builder.add_text(attr::kSoftware, "test vector");
  builder.add_xor_address(attr::kXorMappedAddress, Endpoint{0xC0000201u, 32853});
  const Bytes& bytes = builder.bytes();
  // 20 for the header, 4 + 11 + 1 of padding for SOFTWARE, 4 + 8 for the address: 48, of which the
  // length field counts 28, or 0x1c.
  ASSERT_EQ(bytes.size(), 20u + 16 + 12);
  // The header up to the length, which counts these two attributes only.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x01, 0x01, 0x00, 0x1c}));
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 20),
            Bytes(kSampleResponse.begin() + 4, kSampleResponse.begin() + 20));
  // SOFTWARE but its padding byte (any value; the vector's is a space, ours zero).
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 35),
            Bytes(kSampleResponse.begin() + 20, kSampleResponse.begin() + 35));
  EXPECT_EQ(bytes[35], 0);
  EXPECT_EQ(Bytes(bytes.begin() + 36, bytes.end()),
            Bytes(kSampleResponse.begin() + 36, kSampleResponse.begin() + 48));
}

TEST(StandardCodec, BuilderFingerprintIsTheVectorsWay) {
  // The vector's FINGERPRINT over its bytes, recomputed the way add_fingerprint does.
  const std::size_t at = kSampleRequest.size() - 8;
  // FINGERPRINT takes the last 8 bytes, so its value starts 4 bytes into them and is read high
  // byte first.
  const std::uint32_t want = (std::uint32_t{kSampleRequest[at + 4]} << 24) |
                             (std::uint32_t{kSampleRequest[at + 5]} << 16) |
                             (std::uint32_t{kSampleRequest[at + 6]} << 8) | kSampleRequest[at + 7];
  // The CRC covers all that comes before the attribute, including a header length that already
  // counts it: 100 bytes are summed while the length says 88, the size up to the message's end. A
  // sum taken before the length is set would differ.
  EXPECT_EQ(crc32(kSampleRequest.data(), at) ^ kFingerprintXor, want);
  // The other direction: what the builder writes has to pass the parser's own check.
  Request request;
  request.fingerprint = true;
  const Bytes bytes = request.bytes();
  const auto message = parse(bytes.data(), bytes.size());
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->fingerprint);
}

struct FramingCase {
  const char* name;
  Bytes bytes;
  Framing framing;
};

TEST(StandardCodec, FramingOfEachKindOfDatagram) {
  // Even with the cookie at the front of its ID, a message written low byte first belongs to the
  // dialect.
  stunc_server::Builder lsb(Order::Lsb, stunc_server::msg::kBindingRequest, cookie_id());
  Request classic;
  classic.rfc5389 = false;
  Bytes classic_response = classic.bytes();
  // Turns type 0x0001 into 0x0101, a response in the classic framing.
  classic_response[0] = 0x01;
  Bytes short_one = Request{}.bytes();
  // One byte short of a header, so there is not enough to judge by.
  short_one.resize(19);
  // The first case and the RFC 3489 request have the same type and ID. They differ in the length
  // field, which counts the header in the dialect and so says 20, against 0 in the classic
  // framing.
  const std::vector<FramingCase> cases = {
      {"dialect, network order", stunc_server::Builder(Order::Network, 1, classic_id()).bytes(),
       Framing::Dialect},
      {"dialect, cookie-led ID, low byte first", lsb.bytes(), Framing::Dialect},
      {"RFC 5389", Request{}.bytes(), Framing::Rfc5389},
      {"RFC 5769 sample response", kSampleResponse, Framing::Rfc5389},
      {"RFC 3489 request", classic.bytes(), Framing::Rfc3489},
      {"RFC 3489 response: not asked, left to the dialect", classic_response, Framing::Dialect},
      {"19 bytes", short_one, Framing::Dialect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framing_of(c.bytes.data(), c.bytes.size()), c.framing) << c.name;
  }
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  ParseError error;
};

TEST(StandardCodec, EveryReadStaysInsideAndEachFaultIsNamed) {
  // The sample request with one byte changed. It works on a copy, so the cases do not affect each
  // other.
  const auto with = [](std::size_t index, std::uint8_t value) {
    Bytes bytes = kSampleRequest;
    bytes[index] = value;
    return bytes;
  };
  // 21 bytes with a length of 1: the length agrees with the size, so being no multiple of 4 is all
  // that is wrong.
  Bytes not_aligned = Request{}.bytes();
  not_aligned.push_back(0);
  not_aligned[3] = 1;
  Bytes truncated = Request{true, {{attr::kChangeRequest, u32_bytes(0)}}}.bytes();
  truncated[23] = 8;  // CHANGE-REQUEST says 8 bytes, 4 follow
  Bytes fingerprint_not_last = kSampleRequest;
  // An empty SOFTWARE after the FINGERPRINT, with the header's length raised by 4 from 88 to 92,
  // or 0x5c. The message is consistent but for the order of its attributes.
  fingerprint_not_last.insert(fingerprint_not_last.end(), {0x80, 0x22, 0x00, 0x00});
  fingerprint_not_last[3] = 0x5c;
  // Most cases have a single fault, so the error can be pinned to it. Byte 30 lies inside the
  // SOFTWARE text: changing it leaves every length intact and only the CRC can notice. The same
  // 0x5c in the unextended sample claims 4 bytes that are not there.
  const std::vector<ParseCase> cases = {
      {"sample request", kSampleRequest, ParseError::None},
      {"empty", {}, ParseError::TooShort},
      {"top bits set", with(0, 0x40), ParseError::NotStun},
      {"length beyond the datagram", with(3, 0x5c), ParseError::NotStun},
      {"length not a multiple of 4", not_aligned, ParseError::NotStun},
      {"attribute past the end", truncated, ParseError::TruncatedAttribute},
      {"wrong CRC", with(kSampleRequest.size() - 1, 0xce), ParseError::BadFingerprint},
      {"a changed byte under the CRC", with(30, 0x00), ParseError::BadFingerprint},
      {"FINGERPRINT not last", fingerprint_not_last, ParseError::BadFingerprint},
  };
  for (const auto& c : cases) {
    ParseError error = ParseError::None;
    const auto message = parse(c.bytes.data(), c.bytes.size(), &error);
    EXPECT_EQ(error, c.error) << c.name << ": " << parse_error_name(error);
    // A message comes back exactly when no error is reported, never along with one.
    EXPECT_EQ(message.has_value(), c.error == ParseError::None) << c.name;
  }
}

TEST(StandardCodec, TcpFramingTellsBindingFromSharedSecret) {
  const Bytes binding = Request{true, {{attr::kSoftware, {'a', 'b', 'c', 'd'}}}}.bytes();
  std::size_t length = 0;
  // The header alone is enough to know the full size, 20 + 4 + 4 = 28, so a reader learns how much
  // to wait for before the attribute has arrived.
  EXPECT_EQ(tcp_request_progress(binding.data(), 20, &length), TcpProgress::NeedMore);
  EXPECT_EQ(length, 28u);
  // Cleared so that the second call has to set it again and cannot pass on the first one's result.
  length = 0;
  EXPECT_EQ(tcp_request_progress(binding.data(), binding.size(), &length), TcpProgress::Complete);
  EXPECT_EQ(length, 28u);
  // The dialect's Shared Secret Request counts its header.
  const Bytes secret =
      stunc_server::Builder(Order::Network, stunc_server::msg::kSharedSecretRequest, cookie_id())
          .bytes();
  EXPECT_EQ(tcp_request_progress(secret.data(), secret.size(), &length), TcpProgress::Complete);
  EXPECT_EQ(length, 20u);
  Bytes odd = binding;
  // A length of 9 is no multiple of 4, which is an error at once and not a reason to wait for more
  // bytes.
  odd[3] = 9;
  EXPECT_EQ(tcp_request_progress(odd.data(), odd.size(), &length), TcpProgress::Malformed);
}

// ---- the answers -----------------------------------------------------------

constexpr std::uint32_t kA1 = 0xCB00710Au;  // 203.0.113.10
constexpr std::uint32_t kA2 = 0xCB00710Bu;  // 203.0.113.11
// Port 40000 is 0x9c40. The cases that redirect the answer ask for 0x9c42, which is 40002.
const Endpoint kSource{0xC6336401u, 40000};  // 198.51.100.1

// All that handle_request works on, without a socket. The context points into its sibling members,
// so they have to stay in place; the mutex keeps a Fixture from being copied or moved.
struct Fixture {
  Options options;
  std::mutex faults_mutex;
  SeenTransactions transactions;
  BindingContext context;

  Fixture() {
    options.primary = kA1;
    options.alternate = kA2;
    context.options = &options;
    context.faults_mutex = &faults_mutex;
    context.transactions = &transactions;
    // The index is twice the address plus the port: A1:P1 is 0, A1:P2 is 1, A2:P1 is 2 and A2:P2
    // is 3. received_on and from_socket in the cases are counted this way.
    context.sockets = {Endpoint{kA1, 3478}, Endpoint{kA1, 3479}, Endpoint{kA2, 3478},
                       Endpoint{kA2, 3479}};
    context.advertised = context.sockets;
  }

  // The framing is worked out from the bytes, so each answer tests framing_of along with the
  // handler. By default the request arrives on A1:P1 over UDP.
  Outcome answer(const Bytes& bytes, int received_on = 0, bool tcp = false) {
    return handle_request(bytes.data(), bytes.size(), framing_of(bytes.data(), bytes.size()),
                          received_on, kSource, tcp, context);
  }
};

// Only XOR-MAPPED-ADDRESS is given the transaction ID; the other addresses are read as they stand.
// Empty if the attribute is missing.
std::optional<Endpoint> address_in(const Message& message, std::uint16_t type) {
  const Attribute* attribute = message.find(type);
  if (attribute == nullptr) return std::nullopt;
  return address_value(*attribute,
                       type == attr::kXorMappedAddress ? &message.transaction_id : nullptr);
}

// One request, where it arrives, and everything expected of its answer. The lists are compared
// with their order, so a reordered answer fails too.
struct AnswerCase {
  const char* name;
  Request request;
  int received_on;
  bool tcp;
  Action action;
  int from_socket;       // of the reply
  Endpoint to;           // of the reply
  unsigned error;        // ERROR-CODE, 0 for a success
  std::vector<std::uint16_t> unknown;  // UNKNOWN-ATTRIBUTES as written
  // Attributes the answer holds, in order.
  std::vector<std::uint16_t> attributes;
};

TEST(StandardAnswer, EachKindOfRequest) {
  using namespace attr;
  const std::vector<std::uint16_t> full = {kXorMappedAddress, kMappedAddress, kResponseOrigin,
                                           kOtherAddress, kSoftware};
  const std::vector<std::uint16_t> classic = {kMappedAddress, kSourceAddress, kChangedAddress};
  const Endpoint other_port{kSource.ip, 40002};
  const std::vector<AnswerCase> cases = {
      {"RFC 5389", {}, 0, false, Action::StandardAnswered, 0, kSource, 0, {}, full},
      {"RFC 5389 with FINGERPRINT", {true, {}, true}, 0, false, Action::StandardAnswered, 0,
       kSource, 0, {}, {kXorMappedAddress, kMappedAddress, kResponseOrigin, kOtherAddress,
                        kSoftware, kFingerprint}},
      {"change both", {true, {{kChangeRequest, u32_bytes(6)}}}, 0, false,
       Action::StandardAnswered, 3, kSource, 0, {}, full},
      {"change address, on A2:P2", {true, {{kChangeRequest, u32_bytes(4)}}}, 3, false,
       Action::StandardAnswered, 1, kSource, 0, {}, full},
      {"change port", {true, {{kChangeRequest, u32_bytes(2)}}}, 0, false,
       Action::StandardAnswered, 1, kSource, 0, {}, full},
      {"RESPONSE-PORT", {true, {{kResponsePort, {0x9c, 0x42, 0, 0}}}}, 0, false,
       Action::StandardAnswered, 0, other_port, 0, {}, full},
      {"unknown optional attribute", {true, {{0x8029, Bytes(8, 1)}}}, 0, false,
       Action::StandardAnswered, 0, kSource, 0, {}, full},
      {"RESPONSE-ADDRESS is no RFC 5389 attribute",
       {true, {{kResponseAddress, {0, 1, 0x9c, 0x42, 0xC6, 0x33, 0x64, 0x01}}}}, 0, false,
       Action::StandardUnknown, 0, kSource, 420, {kResponseAddress},
       {kErrorCode, kUnknownAttributes, kSoftware}},
      {"two unknown, with FINGERPRINT", {true, {{0x0024, u32_bytes(1)}, {0x0025, {}}}, true}, 2,
       false, Action::StandardUnknown, 2, kSource, 420, {0x0024, 0x0025},
       {kErrorCode, kUnknownAttributes, kSoftware, kFingerprint}},
      {"PADDING is not supported", {true, {{kPadding, Bytes(64, 0)}}}, 0, false,
       Action::StandardUnknown, 0, kSource, 420, {kPadding},
       {kErrorCode, kUnknownAttributes, kSoftware}},
      {"CHANGE-REQUEST of 2 bytes", {true, {{kChangeRequest, {0, 6}}}}, 0, false,
       Action::StandardBadRequest, 0, kSource, 400, {}, {kErrorCode, kSoftware}},
      {"CHANGE-REQUEST over TCP", {true, {{kChangeRequest, u32_bytes(4)}}}, 0, true,
       Action::StandardBadRequest, 0, kSource, 400, {}, {kErrorCode, kSoftware}},
      {"over TCP: no OTHER-ADDRESS", {}, 0, true, Action::StandardAnswered, 0, kSource, 0, {},
       {kXorMappedAddress, kMappedAddress, kResponseOrigin, kSoftware}},
      {"RFC 3489", {false, {}}, 0, false, Action::StandardAnswered, 0, kSource, 0, {}, classic},
      {"RFC 3489, change both, on A1:P2", {false, {{kChangeRequest, u32_bytes(6)}}}, 1, false,
       Action::StandardAnswered, 2, kSource, 0, {}, classic},
      {"RFC 3489 RESPONSE-ADDRESS on the source's host",
       {false, {{kResponseAddress, {0, 1, 0x9c, 0x42, 0xC6, 0x33, 0x64, 0x01}}}}, 0, false,
       Action::StandardAnswered, 0, other_port, 0, {},
       {kMappedAddress, kSourceAddress, kChangedAddress, kReflectedFrom}},
      {"RFC 3489 RESPONSE-ADDRESS naming the source: honoured, so REFLECTED-FROM",
       {false, {{kResponseAddress, {0, 1, 0x9c, 0x40, 0xC6, 0x33, 0x64, 0x01}}}}, 0, false,
       Action::StandardAnswered, 0, kSource, 0, {},
       {kMappedAddress, kSourceAddress, kChangedAddress, kReflectedFrom}},
      {"unknown after MESSAGE-INTEGRITY: ignored",
       {true, {{kMessageIntegrity, Bytes(20, 0)}, {0x0024, u32_bytes(1)}}}, 0, false,
       Action::StandardAnswered, 0, kSource, 0, {}, full},
      {"unknown after MESSAGE-INTEGRITY-SHA256: ignored",
       {true, {{kMessageIntegritySha256, Bytes(32, 0)}, {0x0024, u32_bytes(1)}}}, 0, false,
       Action::StandardAnswered, 0, kSource, 0, {}, full},
      {"RFC 3489 RESPONSE-ADDRESS elsewhere: refused",
       {false, {{kResponseAddress, {0, 1, 0x9c, 0x42, 0xC0, 0, 2, 1}}}}, 0, false,
       Action::StandardAnswered, 0, kSource, 0, {}, classic},
      {"RFC 3489 unknown: one type twice", {false, {{0x0030, u32_bytes(0)}}}, 0, false,
       Action::StandardUnknown, 0, kSource, 420, {0x0030, 0x0030},
       {kErrorCode, kUnknownAttributes}},
      {"RFC 3489 knows no RESPONSE-PORT", {false, {{kResponsePort, u32_bytes(0)}}}, 0, false,
       Action::StandardUnknown, 0, kSource, 420, {kResponsePort, kResponsePort},
       {kErrorCode, kUnknownAttributes}},
  };
  for (const auto& c : cases) {
    Fixture fixture;
    const Bytes request = c.request.bytes();
    const Outcome outcome = fixture.answer(request, c.received_on, c.tcp);
    ASSERT_EQ(outcome.action, c.action) << c.name << ": " << outcome.detail;
    ASSERT_TRUE(outcome.reply) << c.name;
    EXPECT_EQ(outcome.reply->from_socket, c.from_socket) << c.name;
    EXPECT_EQ(outcome.reply->to, c.to) << c.name;
    const Bytes& bytes = outcome.reply->bytes;
    // Never much larger than the request, and never near a path's MTU.
    EXPECT_LE(bytes.size(), 92u) << c.name;
    const auto answer = parse(bytes.data(), bytes.size());
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->transaction_id, id_of(request)) << c.name;
    EXPECT_EQ(answer->type, c.error ? msg::kBindingErrorResponse : msg::kBindingResponse) << c.name;
    EXPECT_EQ(answer->fingerprint, c.request.fingerprint) << c.name;
    std::vector<std::uint16_t> types;
    for (const auto& attribute : answer->attributes) types.push_back(attribute.type);
    EXPECT_EQ(types, c.attributes) << c.name;
    if (c.error) {
      const Attribute* error = answer->find(kErrorCode);
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_EQ(error_code_value(*error), c.error) << c.name;
      if (!c.request.rfc5389) {
        EXPECT_EQ(error->length % 4, 0u) << c.name;
      }
      std::vector<std::uint16_t> unknown;
      if (const Attribute* list = answer->find(kUnknownAttributes)) {
        for (std::size_t i = 0; i + 1 < list->length; i += 2) {
          unknown.push_back(static_cast<std::uint16_t>((list->value[i] << 8) | list->value[i + 1]));
        }
      }
      EXPECT_EQ(unknown, c.unknown) << c.name;
      continue;
    }
    const Endpoint from = fixture.context.sockets[c.from_socket];
    const Endpoint other =
        fixture.context.sockets[socket_index(1 - c.received_on / 2, 1 - c.received_on % 2)];
    EXPECT_EQ(address_in(*answer, kMappedAddress), kSource) << c.name;
    if (c.request.rfc5389) {
      EXPECT_EQ(address_in(*answer, kXorMappedAddress), kSource) << c.name;
      EXPECT_EQ(address_in(*answer, kResponseOrigin), from) << c.name;
      if (!c.tcp) {
        EXPECT_EQ(address_in(*answer, kOtherAddress), other) << c.name;
      }
    } else {
      EXPECT_EQ(address_in(*answer, kSourceAddress), from) << c.name;
      EXPECT_EQ(address_in(*answer, kChangedAddress), other) << c.name;
      if (answer->find(kReflectedFrom)) {
        EXPECT_EQ(address_in(*answer, kReflectedFrom), kSource) << c.name;
      }
    }
  }
}

TEST(StandardAnswer, TheSampleRequestAsksForPriority) {
  // An ICE connectivity check is no request to a STUN server: PRIORITY is
  // comprehension-required and unknown here.
  Fixture fixture;
  const Outcome outcome = fixture.answer(kSampleRequest);
  ASSERT_EQ(outcome.action, Action::StandardUnknown) << outcome.detail;
  const auto answer = parse(outcome.reply->bytes.data(), outcome.reply->bytes.size());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->fingerprint);
  const Attribute* list = answer->find(attr::kUnknownAttributes);
  ASSERT_NE(list, nullptr);
  // PRIORITY alone is listed. SOFTWARE, ICE-CONTROLLED and FINGERPRINT have types from 0x8000 up,
  // and USERNAME and MESSAGE-INTEGRITY are not reported as unknown.
  EXPECT_EQ(Bytes(list->value, list->value + list->length), (Bytes{0x00, 0x24}));
}

TEST(StandardAnswer, NothingForWhatFailsTheChecks) {
  Fixture fixture;
  Bytes bad_crc = kSampleRequest;
  // One bit of the stored CRC is flipped; the rest of the message is as published.
  bad_crc.back() ^= 1;
  Bytes indication = Request{}.bytes();
  // Type 0x0011 is a Binding Indication, which by definition gets no response.
  indication[1] = 0x11;
  Bytes response = kSampleResponse;
  for (const Bytes& bytes : {bad_crc, indication, response}) {
    const Outcome outcome = fixture.answer(bytes);
    EXPECT_EQ(outcome.action, Action::StandardDropped) << outcome.detail;
    EXPECT_FALSE(outcome.reply);
  }
  // Malformed past a good header: 400, to the source.
  Bytes truncated = Request{true, {{attr::kChangeRequest, u32_bytes(0)}}}.bytes();
  // CHANGE-REQUEST now claims 8 bytes where 4 follow. Its header and ID can still be read, so
  // there is something to address an error to, unlike the cases above.
  truncated[23] = 8;
  const Outcome outcome = fixture.answer(truncated);
  EXPECT_EQ(outcome.action, Action::StandardBadRequest) << outcome.detail;
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(outcome.reply->to, kSource);
}

TEST(StandardAnswer, ProtocolsLeaveOut) {
  Fixture fixture;
  // The context holds a pointer to the options, so a change made after the fixture was built
  // applies from the next request on.
  fixture.options.protocols = kProtocolDialect | kProtocolRfc3489;
  EXPECT_EQ(fixture.answer(Request{}.bytes()).action, Action::ProtocolOff);
  EXPECT_EQ(fixture.answer(Request{false, {}}.bytes()).action, Action::StandardAnswered);
  fixture.options.protocols = kProtocolRfc5389;
  // The same two requests with the choice reversed, so each framing is seen both on and off.
  EXPECT_EQ(fixture.answer(Request{false, {}}.bytes()).action, Action::ProtocolOff);
  EXPECT_EQ(fixture.answer(Request{}.bytes()).action, Action::StandardAnswered);
}

TEST(StandardAnswer, DelaysApplyToo) {
  Fixture fixture;
  fixture.options.delay_ms = 30;
  fixture.options.delay_first_ms = 100;
  const Bytes request = Request{}.bytes();
  // The first time an ID is seen both delays add up, 30 + 100 = 130.
  EXPECT_EQ(fixture.answer(request).reply->delay_ms, 130u);
  // The same bytes carry the same ID, which the fixture's transactions now hold, so only the 30
  // remain. The two calls must use one fixture.
  EXPECT_EQ(fixture.answer(request).reply->delay_ms, 30u);
}

TEST(StandardOptions, ProtocolsList) {
  // The two addresses are the same in each call, so the outcome depends on the list alone.
  const auto parse_with = [](const std::string& list) {
    return parse_options({"--primary", "10.0.0.1", "--alternate", "10.0.0.2", "--protocols", list});
  };
  // Without the option every protocol is on.
  EXPECT_EQ(parse_options({"--primary", "10.0.0.1", "--alternate", "10.0.0.2"}).options.protocols,
            kAllProtocols);
  auto result = parse_with("rfc5389,dialect");
  ASSERT_EQ(result.outcome, ParseOutcome::Run) << result.message;
  // The order in the list does not matter, as the names are combined into a set of bits.
  EXPECT_EQ(result.options.protocols, kProtocolRfc5389 | kProtocolDialect);
  EXPECT_EQ(parse_with("rfc3489").options.protocols, kProtocolRfc3489);
  // An unknown name, an empty list and an empty last entry are all errors, so a mistyped list
  // stops the start instead of quietly switching a protocol off.
  EXPECT_EQ(parse_with("stun").outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_with("").outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_with("dialect,").outcome, ParseOutcome::Error);
}

}  // namespace
}  // namespace stunc_server::standard
