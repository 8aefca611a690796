#include "standard.h"

#include <array>
#include <stdexcept>

namespace stunc_server::standard {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned first: as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value & 0xFFu);
}

void put_be32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Rounds up to a multiple of 4: 5 gives 8, while 0 and 8 stay as they are.
std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // Shifts one byte through the reflected CRC-32 polynomial, low bit first. For n = 128 seven
    // shifts leave 1 and the eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// The XOR of an address with the cookie and the transaction ID's rest
// (RFC 5389 15.2): IPv4 with the cookie, IPv6 with the cookie and the ID.
Endpoint xored(const Endpoint& endpoint, const TransactionId& id) {
  const std::uint32_t cookie = be32(id.data());
  Endpoint out = endpoint;
  out.port = static_cast<std::uint16_t>(endpoint.port ^ (cookie >> 16));
  out.ip = endpoint.ip ^ cookie;
  if (endpoint.v6) {
    for (std::size_t i = 0; i < 16; ++i) out.ip6[i] = endpoint.ip6[i] ^ id[i];
  }
  return out;
}

}  // namespace

const char* attribute_name(std::uint16_t type) {
  // The first nine are the dialect's too.
  if (type >= attr::kMappedAddress && type <= attr::kErrorCode) {
    // The qualified name reaches the dialect's function; unqualified, this one would call itself
    // without end.
    return stunc_server::attribute_name(type);
  }
  switch (type) {
    case attr::kUnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case attr::kReflectedFrom: return "REFLECTED-FROM";
    case attr::kRealm: return "REALM";
    case attr::kNonce: return "NONCE";
    case attr::kMessageIntegritySha256: return "MESSAGE-INTEGRITY-SHA256";
    case attr::kPasswordAlgorithm: return "PASSWORD-ALGORITHM";
    case attr::kUserhash: return "USERHASH";
    case attr::kXorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case attr::kPadding: return "PADDING";
    case attr::kResponsePort: return "RESPONSE-PORT";
    case attr::kSoftware: return "SOFTWARE";
    case attr::kFingerprint: return "FINGERPRINT";
    case attr::kResponseOrigin: return "RESPONSE-ORIGIN";
    case attr::kOtherAddress: return "OTHER-ADDRESS";
    default: return "UNKNOWN";
  }
}

const char* framing_name(Framing framing) {
  switch (framing) {
    case Framing::Dialect: return "dialect";
    case Framing::Rfc3489: return "rfc3489";
    case Framing::Rfc5389: return "rfc5389";
  }
  return "unknown";
}

Framing framing_of(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kHeaderSize) return Framing::Dialect;
  // The sum is taken in size_t, so a length field of 65535 cannot wrap round to match a small
  // datagram.
  if (std::size_t{be16(data + 2)} + kHeaderSize != size) return Framing::Dialect;
  // The cookie is tested before the type: a Binding Request carrying it is RFC 5389, and so is a
  // message of another type, which the request handler then drops.
  if ((data[0] & 0xC0) == 0 && be32(data + 4) == kMagicCookie) return Framing::Rfc5389;
  if (be16(data) == msg::kBindingRequest) return Framing::Rfc3489;
  return Framing::Dialect;
}

const char* parse_error_name(ParseError error) {
  switch (error) {
    case ParseError::None: return "none";
    case ParseError::TooShort: return "too-short";
    case ParseError::NotStun: return "not-stun";
    case ParseError::TruncatedAttribute: return "truncated-attribute";
    case ParseError::BadFingerprint: return "bad-fingerprint";
  }
  return "unknown";
}

const Attribute* Message::find(std::uint16_t wanted) const {
  // The first of several attributes of one type wins. The pointer leads into the message's own
  // vector and lasts no longer than that.
  for (const auto& attribute : attributes) {
    if (attribute.type == wanted) return &attribute;
  }
  return nullptr;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  // Built on the first call; C++ makes the initialization of a local static happen once even when
  // several threads arrive together.
  static const std::array<std::uint32_t, 256> table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<Message> parse(const std::uint8_t* data, std::size_t size, ParseError* error) {
  ParseError local = ParseError::None;
  ParseError& result = error ? *error : local;
  result = ParseError::None;
  if (data == nullptr || size < kHeaderSize) {
    result = ParseError::TooShort;
    return std::nullopt;
  }
  Message message;
  message.type = be16(data);
  message.length = be16(data + 2);
  message.rfc5389 = be32(data + 4) == kMagicCookie;
  for (std::size_t i = 0; i < kTransactionIdSize; ++i) message.transaction_id[i] = data[4 + i];
  // RFC 5389 7.3: the top two bits, the length against the datagram, the
  // alignment.
  if ((data[0] & 0xC0) != 0 || std::size_t{message.length} + kHeaderSize != size ||
      message.length % 4 != 0) {
    result = ParseError::NotStun;
    return std::nullopt;
  }
  if (message.length > 0) message.attributes.reserve(6);
  bool after_integrity = false;
  bool after_sha256 = false;
  std::size_t offset = kHeaderSize;
  while (offset < size) {
    // offset and size are multiples of 4, so 4 header bytes are there.
    Attribute attribute;
    attribute.type = be16(data + offset);
    attribute.length = be16(data + offset + 2);
    attribute.offset = offset;
    if (attribute.length > size - offset - 4) {
      result = ParseError::TruncatedAttribute;
      return std::nullopt;
    }
    attribute.value = data + offset + 4;
    // The padded end is a multiple of 4 no further than size, itself one.
    offset += 4 + padded(attribute.length);
    if (message.rfc5389 && attribute.type == attr::kFingerprint) {
      if (offset != size || attribute.length != 4 ||
          (crc32(data, attribute.offset) ^ kFingerprintXor) != be32(attribute.value)) {
        result = ParseError::BadFingerprint;
        return std::nullopt;
      }
      message.fingerprint = true;
    } else if (after_sha256 ||
               (after_integrity && attribute.type != attr::kMessageIntegritySha256)) {
      continue;
    }
    // RFC 8489 14.5 and 14.6: what follows either integrity is ignored, but
    // FINGERPRINT (and MESSAGE-INTEGRITY-SHA256 after MESSAGE-INTEGRITY).
    if (message.rfc5389 && attribute.type == attr::kMessageIntegrity) after_integrity = true;
    if (message.rfc5389 && attribute.type == attr::kMessageIntegritySha256) after_sha256 = true;
    message.attributes.push_back(attribute);
  }
  return message;
}

std::optional<Endpoint> address_value(const Attribute& attribute, const TransactionId* xor_with) {
  Endpoint endpoint;
  if (attribute.length == 8 && attribute.value[1] == 0x01) {
    endpoint = Endpoint{be32(attribute.value + 4), be16(attribute.value + 2)};
  } else if (attribute.length == 20 && attribute.value[1] == 0x02) {
    Ipv6Address address{};
    for (std::size_t i = 0; i < 16; ++i) address[i] = attribute.value[4 + i];
    endpoint = ipv6_endpoint(address, be16(attribute.value + 2));
  } else {
    return std::nullopt;
  }
  return xor_with ? xored(endpoint, *xor_with) : endpoint;
}

std::optional<std::uint32_t> u32_value(const Attribute& attribute) {
  if (attribute.length != 4) return std::nullopt;
  return be32(attribute.value);
}

std::optional<std::uint16_t> port_value(const Attribute& attribute) {
  if (attribute.length != 4) return std::nullopt;
  // The port is the first two bytes; the other two are ignored.
  return be16(attribute.value);
}

std::optional<unsigned> error_code_value(const Attribute& attribute) {
  if (attribute.length < 4) return std::nullopt;
  // Class 4 and number 20 give 4 * 100 + 20 = 420. The mask drops the reserved bits above the
  // class.
  return (attribute.value[2] & 0x07u) * 100u + attribute.value[3];
}

Builder::Builder(std::uint16_t type, const TransactionId& transaction_id)
    : transaction_id_(transaction_id) {
  bytes_.reserve(128);  // the longest answer, with IPv6 addresses, is 124 bytes
  bytes_.resize(kHeaderSize);
  put_be16(bytes_.data(), type);
  for (std::size_t i = 0; i < kTransactionIdSize; ++i) bytes_[4 + i] = transaction_id[i];
}

// Adds the header and a zeroed, padded value, and returns where the value goes. The pointer holds
// only until the next append, which may move the buffer. The limit is tested before anything
// changes, so a throw leaves the message as it was. An 8-byte address on an empty message makes 32
// bytes and a length field of 12.
std::uint8_t* Builder::append(std::uint16_t type, std::size_t length) {
  const std::size_t offset = bytes_.size();
  if (offset + 4 + padded(length) > kMaxMessage) throw std::length_error("message too long");
  bytes_.resize(offset + 4 + padded(length), 0);
  put_be16(bytes_.data() + offset, type);
  put_be16(bytes_.data() + offset + 2, static_cast<std::uint16_t>(length));
  put_be16(bytes_.data() + 2, static_cast<std::uint16_t>(bytes_.size() - kHeaderSize));
  return bytes_.data() + offset + 4;
}

void Builder::add_address(std::uint16_t type, const Endpoint& endpoint) {
  std::uint8_t* v = append(type, endpoint.v6 ? 20 : 8);
  v[1] = endpoint.v6 ? 0x02 : 0x01;
  put_be16(v + 2, endpoint.port);
  if (endpoint.v6) {
    for (std::size_t i = 0; i < 16; ++i) v[4 + i] = endpoint.ip6[i];
  } else {
    put_be32(v + 4, endpoint.ip);
  }
}

void Builder::add_xor_address(std::uint16_t type, const Endpoint& endpoint) {
  add_address(type, xored(endpoint, transaction_id_));
}

void Builder::add_bytes(std::uint16_t type, const std::uint8_t* value, std::size_t length) {
  std::uint8_t* v = append(type, length);
  for (std::size_t i = 0; i < length; ++i) v[i] = value[i];
}

void Builder::add_text(std::uint16_t type, const std::string& text) {
  add_bytes(type, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void Builder::add_error(unsigned code, const std::string& reason, bool rfc5389) {
  // "Bad Request" has 11 characters: RFC 3489 gets a space and an attribute length of 16, RFC 5389
  // a length of 15 and one zero byte of padding from append.
  const std::string phrase =
      rfc5389 ? reason : reason + std::string(padded(reason.size()) - reason.size(), ' ');
  std::uint8_t* v = append(attr::kErrorCode, 4 + phrase.size());
  v[2] = static_cast<std::uint8_t>((code / 100) & 0x07u);
  v[3] = static_cast<std::uint8_t>(code % 100);
  for (std::size_t i = 0; i < phrase.size(); ++i) v[4 + i] = static_cast<std::uint8_t>(phrase[i]);
}

void Builder::add_unknown(const std::vector<std::uint16_t>& types, bool rfc5389) {
  std::vector<std::uint16_t> list = types;
  // An empty list is even, so back() is never called on it. One type becomes two entries, length
  // 4, for RFC 3489.
  if (!rfc5389 && list.size() % 2 == 1) list.push_back(list.back());
  std::uint8_t* v = append(attr::kUnknownAttributes, 2 * list.size());
  for (std::size_t i = 0; i < list.size(); ++i) put_be16(v + 2 * i, list[i]);
}

void Builder::add_fingerprint() {
  // The length field already counts FINGERPRINT when the CRC is taken.
  const std::size_t offset = bytes_.size();
  // append has to run before the CRC, as it changes the length field that the CRC covers; offset,
  // saved earlier, keeps FINGERPRINT itself out of it.
  std::uint8_t* v = append(attr::kFingerprint, 4);
  put_be32(v, crc32(bytes_.data(), offset) ^ kFingerprintXor);
}

}  // namespace stunc_server::standard
