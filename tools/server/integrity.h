// MESSAGE-INTEGRITY of the stunc dialect, computed with the
// HMAC-SHA1 of OpenSSL's libcrypto.
//
// The digest input is the message from its first byte up to, not including,
// the MESSAGE-INTEGRITY attribute, in the library's internal form: the
// header's type and length least significant byte first whatever the wire
// order, the header length field holding the length of the input itself,
// the transaction ID and the attributes as they stand on the wire. The 20
// HMAC bytes are then XORed with one mask byte: the first attribute's length
// field read least significant byte first as it stands, modulo 17; 0x3C when
// the input holds no attribute.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "dialect.h"

namespace stunc_server {

using Digest = std::array<std::uint8_t, kDigestSize>;

// A key made ready for HMAC-SHA1 once: the hash states after the inner and
// the outer padded key block. A digest then costs a copy of each and the
// message's own blocks, with no allocation and no look-up.
struct HmacKey {
  SHA_CTX inner{};
  SHA_CTX outer{};
};

HmacKey make_hmac_key(const std::uint8_t* key, std::size_t size);

// HMAC-SHA1 of head followed by tail.
Digest hmac_sha1(const HmacKey& key, const std::uint8_t* head, std::size_t head_size,
                 const std::uint8_t* tail, std::size_t tail_size);

// Plain HMAC-SHA1 with a 20-byte key.
Digest hmac_sha1(const std::uint8_t* key, const std::uint8_t* data, std::size_t size);

// The mask byte of a digest input of input_length bytes (in wire form).
std::uint8_t mask_byte(const std::uint8_t* input, std::size_t input_length);

// The masked digest of the first input_length bytes of a wire message whose
// numbers travel in the given order. input_length is at least 20.
Digest masked_digest(const std::uint8_t* wire, std::size_t input_length, Order order,
                     const HmacKey& key);
Digest masked_digest(const std::uint8_t* wire, std::size_t input_length, Order order,
                     const std::uint8_t* key);

enum class IntegrityResult {
  Good,
  Missing,     // no MESSAGE-INTEGRITY attribute
  NotLast,     // MESSAGE-INTEGRITY is not the last attribute, or not 20 bytes
  BadDigest,
};

const char* integrity_result_name(IntegrityResult result);

// Checks a parsed message (parsed from wire) with the key.
IntegrityResult check_integrity(const std::uint8_t* wire, const Message& message,
                                const HmacKey& key);
IntegrityResult check_integrity(const std::uint8_t* wire, const Message& message,
                                const std::uint8_t* key);

}  // namespace stunc_server
