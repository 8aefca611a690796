// Credentials issued by the shared-secret exchange: a 32-bit user name and a
// 20-byte password each, kept for a fixed lifetime, their number bounded.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "dialect.h"
#include "integrity.h"

namespace stunc_server {

using Clock = std::chrono::steady_clock;
using Password = std::array<std::uint8_t, kPasswordSize>;

// Fills size bytes from the operating system's random source.
bool os_random(std::uint8_t* out, std::size_t size);

struct Credential {
  std::uint32_t username = 0;
  Password password{};
  Clock::time_point expires;
  HmacKey key;  // the password made ready for signing
  // Requests signed with it, for --credential-uses; shared by the copies
  // that every worker holds.
  std::shared_ptr<std::atomic<std::uint32_t>> uses =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The secret of stateless credentials (--auth-secret): every instance that
// holds it issues and checks the same credentials, with nothing stored. The
// USERNAME is the expiry time in seconds since 1970 (never 0xFFFFFFFF) and the
// PASSWORD is HMAC-SHA1(secret, the USERNAME's four bytes, most significant
// first).
struct AuthSecret {
  HmacKey key;
};

// Reads a secret file: its bytes, without trailing white space; at least 16
// of them. None with error set otherwise.
std::shared_ptr<const AuthSecret> read_auth_secret(const std::string& path, std::string* error);

// The stateless password of a user name.
Password stateless_password(const AuthSecret& secret, std::uint32_t username);

// Seconds since 1970 by the wall clock.
std::uint32_t unix_seconds();

class CredentialStore {
 public:
  CredentialStore(std::size_t capacity, std::chrono::milliseconds lifetime);

  // Switches to stateless credentials under this secret (or back to stored
  // ones with none); forgets what it held. In stateless mode the store is
  // only a bounded cache of ready keys.
  void set_secret(std::shared_ptr<const AuthSecret> secret);
  bool stateless() const { return secret_ != nullptr; }

  // Issues a fresh credential: a user name never all-ones and not in use, a
  // random password. When the store is full the oldest credential goes.
  // None when the random source fails.
  std::optional<Credential> issue(Clock::time_point now);

  // Takes in a credential issued elsewhere (another worker's copy), unless
  // it is known or expired already.
  void insert(const Credential& credential, Clock::time_point now);

  // The credential of that user name if it is known and not expired.
  const Credential* find(std::uint32_t username, Clock::time_point now);

  std::size_t size() const { return by_name_.size(); }
  std::size_t evicted() const { return evicted_; }

 private:
  void purge_expired(Clock::time_point now);
  void make_room(Clock::time_point now);

  std::size_t capacity_;
  std::chrono::milliseconds lifetime_;
  std::unordered_map<std::uint32_t, Credential> by_name_;
  std::deque<std::uint32_t> issue_order_;  // oldest first; all share one lifetime
  std::size_t evicted_ = 0;
  std::shared_ptr<const AuthSecret> secret_;
};

}  // namespace stunc_server
