// The SHA-1 calls on a state the caller keeps: the only way to reuse the
// padded-key states, since the EVP layer allocates on every copy.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "integrity.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

namespace stunc_server {

namespace {
constexpr std::size_t kBlock = 64;
}

// Each state absorbs exactly one 64-byte block, so a copy of it continues as if the padded key had
// just been hashed.
HmacKey make_hmac_key(const std::uint8_t* key, std::size_t size) {
  std::uint8_t block[kBlock] = {};
  // A key longer than a block is replaced by its 20-byte SHA-1. A shorter one is copied, so a
  // 20-byte key leaves 44 zero bytes behind it. An empty key skips memcpy, so its pointer may be
  // null.
  if (size > kBlock) {
    SHA1(key, size, block);
  } else if (size > 0) {
    std::memcpy(block, key, size);
  }
  HmacKey ready;
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&ready.inner);
  SHA1_Update(&ready.inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&ready.outer);
  SHA1_Update(&ready.outer, pad, kBlock);
  // These buffers hold the key in readable form. OPENSSL_cleanse is used because the compiler may
  // drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  return ready;
}

Digest hmac_sha1(const HmacKey& key, const std::uint8_t* head, std::size_t head_size,
                 const std::uint8_t* tail, std::size_t tail_size) {
  Digest inner_digest{};
  // SHA1_Final changes the context, so the work is done on copies and the prepared key stays fit
  // for the next message.
  SHA_CTX context = key.inner;
  SHA1_Update(&context, head, head_size);
  if (tail_size > 0) SHA1_Update(&context, tail, tail_size);
  SHA1_Final(inner_digest.data(), &context);
  Digest digest{};
  context = key.outer;
  SHA1_Update(&context, inner_digest.data(), inner_digest.size());
  SHA1_Final(digest.data(), &context);
  return digest;
}

Digest hmac_sha1(const std::uint8_t* key, const std::uint8_t* data, std::size_t size) {
  return hmac_sha1(make_hmac_key(key, kPasswordSize), data, size, nullptr, 0);
}

std::uint8_t mask_byte(const std::uint8_t* input, std::size_t input_length) {
  // Without four bytes after the header there is no whole attribute header to read a length from.
  if (input_length < kHeaderSize + 4) return kMaskDefault;
  // Length bytes 00 14 give 0x1400 = 5120, and 5120 modulo 17 is a mask of 3.
  const unsigned field = static_cast<unsigned>(input[kHeaderSize + 2]) |
                         (static_cast<unsigned>(input[kHeaderSize + 3]) << 8);
  return static_cast<std::uint8_t>(field % kMaskModulus);
}

Digest masked_digest(const std::uint8_t* wire, std::size_t input_length, Order order,
                     const HmacKey& key) {
  // The lower bound keeps input_length - kHeaderSize from wrapping below zero. The upper bound
  // keeps the cast to 16 bits from cutting the length.
  if (input_length < kHeaderSize || input_length > 0xFFFF) {
    throw std::length_error("digest input out of range");
  }
  // The header in the library's internal form: type and length least
  // significant byte first, the length being that of the input; the rest
  // as it stands on the wire.
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, wire, kHeaderSize);
  put16(header, get16(wire, order), Order::Lsb);
  put16(header + 2, static_cast<std::uint16_t>(input_length), Order::Lsb);
  Digest digest =
      hmac_sha1(key, header, kHeaderSize, wire + kHeaderSize, input_length - kHeaderSize);
  const std::uint8_t mask = mask_byte(wire, input_length);  // attributes as on the wire
  for (auto& byte : digest) byte ^= mask;
  return digest;
}

Digest masked_digest(const std::uint8_t* wire, std::size_t input_length, Order order,
                     const std::uint8_t* key) {
  return masked_digest(wire, input_length, order, make_hmac_key(key, kPasswordSize));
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
                                const HmacKey& key) {
  const Attribute* integrity = message.find(attr::kMessageIntegrity);
  if (integrity == nullptr) return IntegrityResult::Missing;
  // A found attribute means the list is not empty, so back() is valid here.
  const Attribute& last = message.attributes.back();
  // The attribute must also end the message: at offset 44 it takes 4 header and 20 digest bytes,
  // so message.length must be 68.
  if (&last != integrity || last.length != kDigestSize ||
      last.offset + 4 + kDigestSize != message.length) {
    return IntegrityResult::NotLast;
  }
  const Digest expected = masked_digest(wire, integrity->offset, message.order, key);
  // The length check above guarantees 20 bytes at value. CRYPTO_memcmp takes the same time
  // wherever the first difference lies.
  if (CRYPTO_memcmp(expected.data(), integrity->value, kDigestSize) != 0) {
    return IntegrityResult::BadDigest;
  }
  return IntegrityResult::Good;
}

// This prepares the key again on each call; with many messages under one key, keep an HmacKey and
// use the other overload.
IntegrityResult check_integrity(const std::uint8_t* wire, const Message& message,
                                const std::uint8_t* key) {
  return check_integrity(wire, message, make_hmac_key(key, kPasswordSize));
}

}  // namespace stunc_server
