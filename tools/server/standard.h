// The standard STUN framing, as the server reads and writes it: RFC 3489
// (classic STUN) and RFC 5389/8489 with the RFC 5780 attributes. Written apart
// from the dialect's codec (dialect.h), which stays as it is.
//
// Header, 20 bytes, numbers most significant byte first:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |0 0|     message type          |         message length        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           magic cookie 0x2112A442 (RFC 5389), or the          |
//   |     first 4 of the 16 transaction ID bytes (RFC 3489)         |
//   |                    transaction ID (12 bytes)                  |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The length counts the attributes only. Each attribute is type (2), length
// (2) and value, padded to a multiple of 4 bytes; the padding is not counted
// in the attribute's length (RFC 5389 15). RFC 3489's attributes are all
// multiples of 4 long, so one parser serves both.
//
// Address attributes (MAPPED-ADDRESS and the others, XOR-MAPPED-ADDRESS with
// the port XORed with the cookie's top 16 bits and the address with the
// cookie):
//
//   | 0x00 | family 0x01 |      port      |      IPv4 address (4)     |
//
// ERROR-CODE: 21 zero bits, the class (3 bits, hundreds), the number (8
// bits, the rest), then a UTF-8 reason phrase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialect.h"

namespace stunc_server::standard {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;  // "STUN"
// A standard message the server reads or writes is at most this long; its
// answers are far shorter.
constexpr std::size_t kMaxMessage = 1024;

namespace msg {
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingResponse = 0x0101;
constexpr std::uint16_t kBindingErrorResponse = 0x0111;
}  // namespace msg

namespace attr {
// RFC 3489 (the first eleven; 0x0002, 0x0004, 0x0005, 0x0007 and 0x000B are
// reserved in RFC 5389).
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kResponseAddress = 0x0002;
constexpr std::uint16_t kChangeRequest = 0x0003;  // RFC 3489, again in RFC 5780
constexpr std::uint16_t kSourceAddress = 0x0004;
constexpr std::uint16_t kChangedAddress = 0x0005;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kPassword = 0x0007;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kUnknownAttributes = 0x000A;
constexpr std::uint16_t kReflectedFrom = 0x000B;
// RFC 5389, 8489, 5780
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
constexpr std::uint16_t kUserhash = 0x001E;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kPadding = 0x0026;
constexpr std::uint16_t kResponsePort = 0x0027;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint16_t kResponseOrigin = 0x802B;
constexpr std::uint16_t kOtherAddress = 0x802C;
}  // namespace attr

const char* attribute_name(std::uint16_t type);

// Which framing a received datagram is in, from its bytes alone:
//   Rfc5389  the first two bits zero, the magic cookie at bytes 4-7, and the
//            length field + 20 equal to the size;
//   Rfc3489  type 0x0001 (Binding Request), no cookie, length + 20 == size;
//   Dialect  everything else (its length field counts the header, so it
//            equals the size, or is less when bytes trail the message).
// A datagram of the dialect can only be taken for a standard one when
// exactly 20 bytes trail its message, which the library never sends.
enum class Framing { Dialect, Rfc3489, Rfc5389 };
const char* framing_name(Framing framing);
Framing framing_of(const std::uint8_t* data, std::size_t size);

struct Attribute {
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // value length, without padding
  std::size_t offset = 0;    // of the attribute header
  const std::uint8_t* value = nullptr;
};

// Why a datagram in a standard framing is no STUN message to answer.
enum class ParseError {
  None,
  TooShort,            // fewer than 20 bytes
  NotStun,             // first two bits set, length not size - 20, or not a multiple of 4
  TruncatedAttribute,  // an attribute reaches past the message
  BadFingerprint,      // FINGERPRINT not last, not 4 bytes, or a wrong CRC
};
const char* parse_error_name(ParseError error);

struct Message {
  bool rfc5389 = false;  // the magic cookie is there
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // the attributes' bytes
  TransactionId transaction_id{};  // bytes 4-19, the cookie's included
  // Every attribute before MESSAGE-INTEGRITY, MESSAGE-INTEGRITY itself and
  // FINGERPRINT; RFC 5389 15.4 has the rest ignored.
  std::vector<Attribute> attributes;
  bool fingerprint = false;  // a FINGERPRINT was there, and right

  const Attribute* find(std::uint16_t type) const;
};

// Parses size received bytes as one standard message. Every read stays
// within them. FINGERPRINT is checked when present (RFC 5389 only; to RFC
// 3489 0x8028 is an optional attribute like any other).
std::optional<Message> parse(const std::uint8_t* data, std::size_t size,
                             ParseError* error = nullptr);

// RFC 5389 15.5: CRC-32 (ISO HDLC, the one of zlib) of data.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// The address of MAPPED-ADDRESS and its like; none unless family 1 and 8
// bytes, or family 2 and 20. xor_with: the transaction ID of
// XOR-MAPPED-ADDRESS.
std::optional<Endpoint> address_value(const Attribute& attribute,
                                      const TransactionId* xor_with = nullptr);
// CHANGE-REQUEST's flags, none unless 4 bytes.
std::optional<std::uint32_t> u32_value(const Attribute& attribute);
// RESPONSE-PORT's port, none unless 4 bytes.
std::optional<std::uint16_t> port_value(const Attribute& attribute);
// ERROR-CODE's code (class * 100 + number), none when shorter than 4 bytes.
std::optional<unsigned> error_code_value(const Attribute& attribute);

// Builds one message in the standard framing. The length field counts the
// attributes; values are padded with zero bytes to a multiple of 4.
class Builder {
 public:
  Builder(std::uint16_t type, const TransactionId& transaction_id);

  void add_address(std::uint16_t type, const Endpoint& endpoint);
  void add_xor_address(std::uint16_t type, const Endpoint& endpoint);
  void add_bytes(std::uint16_t type, const std::uint8_t* value, std::size_t length);
  void add_text(std::uint16_t type, const std::string& text);
  // ERROR-CODE with the reason phrase; for RFC 3489, which wants the
  // phrase a multiple of 4 long, padded with spaces.
  void add_error(unsigned code, const std::string& reason, bool rfc5389);
  // UNKNOWN-ATTRIBUTES. RFC 3489 wants a length of a multiple of 4 and
  // repeats one type for that when their number is odd; RFC 5389 pads.
  void add_unknown(const std::vector<std::uint16_t>& types, bool rfc5389);
  // FINGERPRINT over everything so far; the last attribute.
  void add_fingerprint();

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The message, leaving the builder empty.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::uint8_t* append(std::uint16_t type, std::size_t length);

  TransactionId transaction_id_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace stunc_server::standard
