// The stunc wire dialect, as the server reads and writes it.
//
// Written apart from the library's own codec (docs/dialect.md describes the
// format): a 20-byte header whose length field counts the
// whole message, attributes back to back without padding, and numbers that
// travel in one of two byte orders, chosen per message by the sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stunc_server {

// Wire byte order of the numbers of one message.
enum class Order {
  Network,  // most significant byte first (type bytes 00 01)
  Lsb,      // least significant byte first (type bytes 01 00)
};

const char* order_name(Order order);

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kMaxMessage = 1024;  // the library's receive buffers
constexpr std::size_t kTransactionIdSize = 16;
constexpr std::size_t kPasswordSize = 20;
constexpr std::size_t kDigestSize = 20;

// The mask pair of MESSAGE-INTEGRITY; every peer uses the same.
constexpr unsigned kMaskModulus = 17;
constexpr std::uint8_t kMaskDefault = 0x3C;

namespace msg {
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingResponse = 0x0101;
constexpr std::uint16_t kBindingErrorResponse = 0x0111;
constexpr std::uint16_t kSharedSecretRequest = 0x0002;
constexpr std::uint16_t kSharedSecretResponse = 0x0102;
}  // namespace msg

namespace attr {
constexpr std::uint16_t kMappedAddress = 1;
constexpr std::uint16_t kResponseAddress = 2;
constexpr std::uint16_t kChangeRequest = 3;
constexpr std::uint16_t kSourceAddress = 4;
constexpr std::uint16_t kChangedAddress = 5;
constexpr std::uint16_t kUsername = 6;
constexpr std::uint16_t kPassword = 7;
constexpr std::uint16_t kMessageIntegrity = 8;
constexpr std::uint16_t kErrorCode = 9;
}  // namespace attr

const char* attribute_name(std::uint16_t type);

// CHANGE-REQUEST flags.
constexpr std::uint32_t kChangeIp = 0x4;
constexpr std::uint32_t kChangePort = 0x2;

using TransactionId = std::array<std::uint8_t, kTransactionIdSize>;

// An IPv4 address and port as numbers (address 192.0.2.1 is 0xC0000201).
using Ipv6Address = std::array<std::uint8_t, 16>;

// An IPv4 address and port, or with v6 an IPv6 one: the standard framings
// serve both, the dialect IPv4 alone.
struct Endpoint {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  bool v6 = false;
  Ipv6Address ip6{};

  bool operator==(const Endpoint& other) const {
    return port == other.port && same_host(other);
  }
  bool operator!=(const Endpoint& other) const { return !(*this == other); }
  bool same_host(const Endpoint& other) const {
    return v6 == other.v6 && (v6 ? ip6 == other.ip6 : ip == other.ip);
  }
  // No address: a socket left unopened.
  bool unset() const { return v6 ? ip6 == Ipv6Address{} : ip == 0; }
};

Endpoint ipv6_endpoint(const Ipv6Address& address, std::uint16_t port);

// "a.b.c.d:port", "[v6]:port".
std::string to_string(const Endpoint& endpoint);
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::optional<Ipv6Address> parse_ipv6(const std::string& text);

// Number codec in a given order.
std::uint16_t get16(const std::uint8_t* p, Order order);
std::uint32_t get32(const std::uint8_t* p, Order order);
void put16(std::uint8_t* p, std::uint16_t value, Order order);
void put32(std::uint8_t* p, std::uint32_t value, Order order);

// One attribute of a parsed message; value points into the caller's bytes.
struct Attribute {
  std::uint16_t type = 0;
  std::uint16_t length = 0;       // value length
  std::size_t offset = 0;         // offset of the attribute header
  const std::uint8_t* value = nullptr;
};

enum class ParseError {
  None,
  TooShort,            // fewer than 20 bytes received
  BadLength,           // header length below 20 or beyond the received bytes
  TruncatedAttribute,  // an attribute reaches beyond the header length
};

const char* parse_error_name(ParseError error);

// A received message, parsed. The attribute values point into the bytes
// given to parse(), which must outlive it.
struct Message {
  Order order = Order::Network;
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // header length: the whole message
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;

  // The first attribute of this type, or none.
  const Attribute* find(std::uint16_t type) const;
};

// Detects the order from the type bytes: 00 xx is network order, xx 00 least
// significant byte first; when both bytes are non-zero (for example 01 01),
// the order whose header length fits the received bytes wins, network first.
Order detect_order(const std::uint8_t* data, std::size_t size);

// Parses size received bytes. Bytes after the header length are ignored.
// Every read stays within the header length and the received bytes.
std::optional<Message> parse(const std::uint8_t* data, std::size_t size, ParseError* error = nullptr);

// Decoded values of the attributes the dialect defines. Each returns none
// when the value is too short for its layout.
std::optional<Endpoint> address_value(const Attribute& attribute, Order order);
std::optional<std::uint32_t> u32_value(const Attribute& attribute, Order order);
struct ErrorCode {
  std::uint16_t code = 0;
  std::uint16_t sub_code = 0;
  std::uint32_t extra = 0;
};
std::optional<ErrorCode> error_value(const Attribute& attribute, Order order);

struct HmacKey;

// Builds one message in the wire order given: header and every attribute.
class Builder {
 public:
  Builder(Order order, std::uint16_t type, const TransactionId& transaction_id);

  void add_address(std::uint16_t type, const Endpoint& endpoint);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_error(const ErrorCode& error);
  void add_bytes(std::uint16_t type, const std::uint8_t* value, std::size_t length);
  // Appends MESSAGE-INTEGRITY over everything appended so far;
  // it must be the last attribute.
  void add_integrity(const std::uint8_t* key);
  void add_integrity(const HmacKey& key);

  Order order() const { return order_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::uint8_t* append_header(std::uint16_t type, std::size_t length);

  Order order_;
  std::vector<std::uint8_t> bytes_;
};

// Hex text of a byte string, lower case, no separators.
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace stunc_server
