#include "integrity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <vector>

namespace stunc_server {

Digest hmac_sha1(const std::uint8_t* key, const std::uint8_t* data, std::size_t size) {
  Digest digest{};
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha1(), key, static_cast<int>(kPasswordSize), data, size, digest.data(),
           &digest_length) == nullptr ||
      digest_length != digest.size()) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  return digest;
}

std::uint8_t mask_byte(const std::uint8_t* input, std::size_t input_length) {
  if (input_length < kHeaderSize + 4) return kMaskDefault;
  const unsigned field = static_cast<unsigned>(input[kHeaderSize + 2]) |
                         (static_cast<unsigned>(input[kHeaderSize + 3]) << 8);
  return static_cast<std::uint8_t>(field % kMaskModulus);
}

Digest masked_digest(const std::uint8_t* wire, std::size_t input_length, Order order,
                     const std::uint8_t* key) {
  if (input_length < kHeaderSize || input_length > 0xFFFF) {
    throw std::length_error("digest input out of range");
  }
  std::vector<std::uint8_t> input(wire, wire + input_length);
  // The header in the library's internal form: type and length least
  // significant byte first, the length being that of the input.
  put16(input.data(), get16(wire, order), Order::Lsb);
  put16(input.data() + 2, static_cast<std::uint16_t>(input_length), Order::Lsb);
  Digest digest = hmac_sha1(key, input.data(), input_length);
  const std::uint8_t mask = mask_byte(input.data(), input_length);
  for (auto& byte : digest) byte ^= mask;
  return digest;
}

const char* integrity_result_name(IntegrityResult result) {
  switch (result) {
    case IntegrityResult::Good: return "good";
    case IntegrityResult::Missing: return "missing";
    case IntegrityResult::NotLast: return "not-last";
    case IntegrityResult::BadDigest: return "bad-digest";
  }
  return "unknown";
}

IntegrityResult check_integrity(const std::uint8_t* wire, const Message& message,
                                const std::uint8_t* key) {
  const Attribute* integrity = message.find(attr::kMessageIntegrity);
  if (integrity == nullptr) return IntegrityResult::Missing;
  const Attribute& last = message.attributes.back();
  if (&last != integrity || last.length != kDigestSize ||
      last.offset + 4 + kDigestSize != message.length) {
    return IntegrityResult::NotLast;
  }
  const Digest expected = masked_digest(wire, integrity->offset, message.order, key);
  if (CRYPTO_memcmp(expected.data(), integrity->value, kDigestSize) != 0) {
    return IntegrityResult::BadDigest;
  }
  return IntegrityResult::Good;
}

}  // namespace stunc_server
