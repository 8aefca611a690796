/*
 * Issues and looks up credentials in one of two modes. Without a secret, issue draws random names
 * and passwords and stores them for find. With a secret, the name is an expiry time and the
 * password is derived from it, so issue stores nothing and find rebuilds the credential when its
 * name first turns up. In both modes by_name_ and issue_order_ hold the same names and must change
 * together, since expiry and eviction work from the front of the queue.
 */
#include "credentials.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stunc_server {

bool os_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may deliver fewer bytes than asked, so the loop asks for the rest, and it retries
    // when a signal interrupts the call.
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::shared_ptr<const AuthSecret> read_auth_secret(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read --auth-secret " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string bytes;
  char chunk[512];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.append(chunk, got);
    // Bounds the memory that a huge file can take to one chunk beyond the limit.
    if (bytes.size() > 65536) break;
  }
  std::fclose(file);
  while (!bytes.empty() && std::isspace(static_cast<unsigned char>(bytes.back()))) bytes.pop_back();
  if (bytes.size() < 16 || bytes.size() > 65536) {
    // OPENSSL_cleanse is used because a plain overwrite of memory about to be freed may be
    // optimized away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    *error = "--auth-secret " + path + " must hold 16 to 65536 bytes";
    return nullptr;
  }
  auto secret = std::make_shared<AuthSecret>();
  secret->key = make_hmac_key(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

Password stateless_password(const AuthSecret& secret, std::uint32_t username) {
  std::uint8_t name[4];
  // The order is fixed, whatever order the client's message uses, so one name gives one password
  // everywhere.
  put32(name, username, Order::Network);
  const Digest digest = hmac_sha1(secret.key, name, sizeof name, nullptr, 0);
  Password password;
  std::copy(digest.begin(), digest.end(), password.begin());
  return password;
}

std::uint32_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

CredentialStore::CredentialStore(std::size_t capacity, std::chrono::milliseconds lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

void CredentialStore::purge_expired(Clock::time_point now) {
  while (!issue_order_.empty()) {
    const auto it = by_name_.find(issue_order_.front());
    // Stops at the first live entry. An expired one queued behind it stays for now, which is why
    // find checks the expiry again.
    if (it != by_name_.end() && it->second.expires > now) break;
    if (it != by_name_.end()) by_name_.erase(it);
    issue_order_.pop_front();
  }
}

void CredentialStore::make_room(Clock::time_point now) {
  purge_expired(now);
  // capacity_ is at least 1, so after this loop one more entry fits.
  while (by_name_.size() >= capacity_ && !issue_order_.empty()) {
    by_name_.erase(issue_order_.front());
    issue_order_.pop_front();
    ++evicted_;
  }
}

void CredentialStore::insert(const Credential& credential, Clock::time_point now) {
  // Skipping a known name also keeps it from entering issue_order_ twice.
  if (credential.expires <= now || by_name_.count(credential.username) != 0) return;
  make_room(now);
  by_name_.emplace(credential.username, credential);
  issue_order_.push_back(credential.username);
}

void CredentialStore::set_secret(std::shared_ptr<const AuthSecret> secret) {
  secret_ = std::move(secret);
  // Entries made under the previous secret or mode would otherwise still be found by name.
  by_name_.clear();
  issue_order_.clear();
}

std::optional<Credential> CredentialStore::issue(Clock::time_point now) {
  if (secret_ != nullptr) {
    // Valid for more than the lifetime, at most a second more: the name
    // counts whole seconds.
    const std::uint64_t expiry =
        std::uint64_t{unix_seconds()} + 1 +
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count());
    Credential credential;
    // With the clock at 1000 and a lifetime of 600 seconds the name is 1601. The cap keeps it
    // below the all-ones value, which find refuses.
    credential.username = static_cast<std::uint32_t>(std::min<std::uint64_t>(expiry, 0xFFFFFFFEu));
    credential.password = stateless_password(*secret_, credential.username);
    credential.key = make_hmac_key(credential.password.data(), credential.password.size());
    credential.expires = now + lifetime_;
    return credential;
  }
  make_room(now);
  Credential credential;
  for (int attempt = 0;; ++attempt) {
    // Bounds the search for an unused name, so a run of collisions ends in a failure and not in an
    // endless loop.
    if (attempt >= 64) return std::nullopt;
    std::uint8_t name[4];
    if (!os_random(name, sizeof name)) return std::nullopt;
    credential.username = get32(name, Order::Network);
    if (credential.username != 0xFFFFFFFFu && by_name_.count(credential.username) == 0) break;
  }
  if (!os_random(credential.password.data(), credential.password.size())) return std::nullopt;
  credential.key = make_hmac_key(credential.password.data(), credential.password.size());
  credential.expires = now + lifetime_;
  by_name_.emplace(credential.username, credential);
  issue_order_.push_back(credential.username);
  return credential;
}

const Credential* CredentialStore::find(std::uint32_t username, Clock::time_point now) {
  purge_expired(now);
  if (secret_ != nullptr) {
    const std::uint32_t wall = unix_seconds();
    // The name is itself the expiry time, so one that is not later than the wall clock has run
    // out.
    if (username == 0xFFFFFFFFu || username <= wall) return nullptr;
    if (by_name_.count(username) == 0) {
      // Not yet seen here: derive it, and keep the ready key for the next request.
      Credential credential;
      credential.username = username;
      credential.password = stateless_password(*secret_, username);
      credential.key = make_hmac_key(credential.password.data(), credential.password.size());
      // Turns wall-clock time left into a steady-clock deadline: name 1601 seen at 1000 expires
      // 601 seconds from now.
      credential.expires = now + std::chrono::seconds(username - wall);
      make_room(now);
      by_name_.emplace(username, credential);
      issue_order_.push_back(username);
    }
  }
  const auto it = by_name_.find(username);
  if (it == by_name_.end() || it->second.expires <= now) return nullptr;
  // Points into by_name_. Later insertions do not move the entry, but any call that purges, evicts
  // or clears may erase it, so use the pointer before calling the store again.
  return &it->second;
}

}  // namespace stunc_server
