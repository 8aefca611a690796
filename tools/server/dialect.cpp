#include "dialect.h"

#include <arpa/inet.h>

#include <cstdio>
#include <stdexcept>

#include "integrity.h"

namespace stunc_server {

const char* order_name(Order order) { return order == Order::Network ? "network" : "lsb"; }

const char* attribute_name(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress: return "MAPPED-ADDRESS";
    case attr::kResponseAddress: return "RESPONSE-ADDRESS";
    case attr::kChangeRequest: return "CHANGE-REQUEST";
    case attr::kSourceAddress: return "SOURCE-ADDRESS";
    case attr::kChangedAddress: return "CHANGED-ADDRESS";
    case attr::kUsername: return "USERNAME";
    case attr::kPassword: return "PASSWORD";
    case attr::kMessageIntegrity: return "MESSAGE-INTEGRITY";
    case attr::kErrorCode: return "ERROR-CODE";
    default: return "UNKNOWN";
  }
}

const char* parse_error_name(ParseError error) {
  switch (error) {
    case ParseError::None: return "none";
    case ParseError::TooShort: return "too-short";
    case ParseError::BadLength: return "bad-length";
    case ParseError::TruncatedAttribute: return "truncated-attribute";
  }
  return "unknown";
}

Endpoint ipv6_endpoint(const Ipv6Address& address, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.v6 = true;
  endpoint.ip6 = address;
  endpoint.port = port;
  return endpoint;
}

std::optional<Ipv6Address> parse_ipv6(const std::string& text) {
  Ipv6Address address{};
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

// By hand: the event writer formats several per datagram.
std::string to_string(const Endpoint& endpoint) {
  if (endpoint.v6) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, endpoint.ip6.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(endpoint.port);
  }
  char text[24];
  char* end = text;
  auto decimal = [&end](unsigned value) {
    char digits[5];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) *end++ = digits[--n];
  };
  for (int shift = 24; shift >= 0; shift -= 8) {
    decimal((endpoint.ip >> shift) & 0xFFu);
    *end++ = shift == 0 ? ':' : '.';
  }
  decimal(endpoint.port);
  return std::string(text, end);
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::uint16_t get16(const std::uint8_t* p, Order order) {
  // The bytes 01 02 read as 0x0102 here and as 0x0201 in the other order.
  if (order == Order::Network) return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  return static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}

std::uint32_t get32(const std::uint8_t* p, Order order) {
  if (order == Order::Network) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

void put16(std::uint8_t* p, std::uint16_t value, Order order) {
  const auto high = static_cast<std::uint8_t>(value >> 8);
  const auto low = static_cast<std::uint8_t>(value & 0xFFu);
  if (order == Order::Network) {
    p[0] = high;
    p[1] = low;
  } else {
    p[0] = low;
    p[1] = high;
  }
}

void put32(std::uint8_t* p, std::uint32_t value, Order order) {
  for (int i = 0; i < 4; ++i) {
    // i counts from the least significant byte: of 0x01020304, the first round takes 04 and puts
    // it in p[3] for network order or p[0] for the other.
    const auto byte = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
    if (order == Order::Network) {
      p[3 - i] = byte;
    } else {
      p[i] = byte;
    }
  }
}

const Attribute* Message::find(std::uint16_t wanted) const {
  for (const auto& attribute : attributes) {
    // Points into the attributes vector, so it holds only while the message lives and its list is
    // unchanged.
    if (attribute.type == wanted) return &attribute;
  }
  return nullptr;
}

Order detect_order(const std::uint8_t* data, std::size_t size) {
  // Too short to hold a type and a length. The choice has no effect on parse, which has already
  // refused such input.
  if (size < 4) return Order::Network;
  if (data[0] == 0) return Order::Network;
  if (data[1] == 0) return Order::Lsb;
  // Example: 44 bytes starting 01 01 00 2C. In network order the length is 44 and fits; in the
  // other order it is 11264 and does not.
  const auto fits = [&](Order order) {
    const std::uint16_t length = get16(data + 2, order);
    return length >= kHeaderSize && length <= size;
  };
  if (fits(Order::Network)) return Order::Network;
  if (fits(Order::Lsb)) return Order::Lsb;
  return Order::Network;
}

std::optional<Message> parse(const std::uint8_t* data, std::size_t size, ParseError* error) {
  ParseError local = ParseError::None;
  // Lets the code below set result without asking whether the caller passed an error pointer.
  ParseError& result = error ? *error : local;
  result = ParseError::None;
  if (data == nullptr || size < kHeaderSize) {
    result = ParseError::TooShort;
    return std::nullopt;
  }
  Message message;
  message.order = detect_order(data, size);
  message.type = get16(data, message.order);
  message.length = get16(data + 2, message.order);
  // The transaction id is copied as plain bytes; the byte order applies to numbers only.
  for (std::size_t i = 0; i < kTransactionIdSize; ++i) message.transaction_id[i] = data[4 + i];
  if (message.length > kHeaderSize) message.attributes.reserve(4);
  // This check comes before the loop because end is taken from the header: it must lie between the
  // first attribute and the last received byte for the reads below to stay in bounds.
  if (message.length < kHeaderSize || message.length > size) {
    result = ParseError::BadLength;
    return std::nullopt;
  }
  const std::size_t end = message.length;
  std::size_t offset = kHeaderSize;
  while (offset < end) {
    // offset is below end, so the subtraction cannot wrap. One to three leftover bytes cannot hold
    // an attribute header and fail the whole message.
    if (end - offset < 4) {
      result = ParseError::TruncatedAttribute;
      return std::nullopt;
    }
    Attribute attribute;
    attribute.type = get16(data + offset, message.order);
    attribute.length = get16(data + offset + 2, message.order);
    attribute.offset = offset;
    // At least 4 bytes remain, so this cannot wrap either. With offset 20 and end 32 there is room
    // for 8 value bytes: a length of 8 passes and 9 fails.
    if (attribute.length > end - offset - 4) {
      result = ParseError::TruncatedAttribute;
      return std::nullopt;
    }
    attribute.value = data + offset + 4;
    message.attributes.push_back(attribute);
    // Moves by the exact length, without rounding up to 4: a 5-byte value at offset 20 puts the
    // next header at 29. The check above keeps offset from passing end.
    offset += 4u + attribute.length;
  }
  return message;
}

std::optional<Endpoint> address_value(const Attribute& attribute, Order order) {
  // The port sits at byte 2 and the address at byte 4. The two bytes before them are not examined,
  // and bytes after the eighth are ignored.
  if (attribute.length < 8) return std::nullopt;
  const std::uint8_t* v = attribute.value;
  Endpoint endpoint;
  endpoint.port = get16(v + 2, order);
  // The address is a byte string, most significant byte first in either order.
  endpoint.ip = get32(v + 4, Order::Network);
  return endpoint;
}

std::optional<std::uint32_t> u32_value(const Attribute& attribute, Order order) {
  if (attribute.length < 4) return std::nullopt;
  return get32(attribute.value, order);
}

std::optional<ErrorCode> error_value(const Attribute& attribute, Order order) {
  if (attribute.length < 8) return std::nullopt;
  ErrorCode error;
  error.code = get16(attribute.value, order);
  error.sub_code = get16(attribute.value + 2, order);
  error.extra = get32(attribute.value + 4, order);
  return error;
}

Builder::Builder(Order order, std::uint16_t type, const TransactionId& transaction_id)
    : order_(order) {
  // One allocation: a Binding Response with integrity is 80 bytes.
  bytes_.reserve(96);
  bytes_.resize(kHeaderSize);
  put16(bytes_.data(), type, order_);
  put16(bytes_.data() + 2, static_cast<std::uint16_t>(kHeaderSize), order_);
  for (std::size_t i = 0; i < kTransactionIdSize; ++i) bytes_[4 + i] = transaction_id[i];
}

std::uint8_t* Builder::append_header(std::uint16_t type, std::size_t length) {
  const std::size_t offset = bytes_.size();
  // Thrown before anything changes, so the message built so far stays intact. The limit of 1024
  // also keeps both lengths within 16 bits.
  if (offset + 4 + length > kMaxMessage) throw std::length_error("message too long");
  bytes_.resize(offset + 4 + length, 0);
  put16(bytes_.data() + offset, type, order_);
  put16(bytes_.data() + offset + 2, static_cast<std::uint16_t>(length), order_);
  // The header length counts the whole message, so every append rewrites it: the first address
  // attribute takes it from 20 to 32.
  put16(bytes_.data() + 2, static_cast<std::uint16_t>(bytes_.size()), order_);
  // Write the value before the next append, which may move the buffer and leave this pointer
  // dangling.
  return bytes_.data() + offset + 4;
}

void Builder::add_address(std::uint16_t type, const Endpoint& endpoint) {
  std::uint8_t* v = append_header(type, 8);
  v[0] = 0;
  v[1] = 1;
  put16(v + 2, endpoint.port, order_);
  // The address keeps network order even in an Lsb message, matching address_value, while the port
  // follows the message's order.
  put32(v + 4, endpoint.ip, Order::Network);
}

void Builder::add_u32(std::uint16_t type, std::uint32_t value) {
  put32(append_header(type, 4), value, order_);
}

void Builder::add_error(const ErrorCode& error) {
  std::uint8_t* v = append_header(attr::kErrorCode, 8);
  put16(v, error.code, order_);
  put16(v + 2, error.sub_code, order_);
  put32(v + 4, error.extra, order_);
}

void Builder::add_bytes(std::uint16_t type, const std::uint8_t* value, std::size_t length) {
  std::uint8_t* v = append_header(type, length);
  for (std::size_t i = 0; i < length; ++i) v[i] = value[i];
}

void Builder::add_integrity(const std::uint8_t* key) {
  const std::size_t input_length = bytes_.size();
  // The digest is taken before its own attribute is appended, so the header length in these bytes
  // does not yet count it. Appending anything afterwards would change the header length and add
  // bytes the digest does not cover.
  const Digest digest = masked_digest(bytes_.data(), input_length, order_, key);
  add_bytes(attr::kMessageIntegrity, digest.data(), digest.size());
}

void Builder::add_integrity(const HmacKey& key) {
  const Digest digest = masked_digest(bytes_.data(), bytes_.size(), order_, key);
  add_bytes(attr::kMessageIntegrity, digest.data(), digest.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first, so 0x3C becomes "3c".
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 0xF]);
  }
  return text;
}

}  // namespace stunc_server
