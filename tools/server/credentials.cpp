#include "credentials.h"

#include <sys/random.h>

#include <cerrno>

namespace stunc_server {

bool os_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

CredentialStore::CredentialStore(std::size_t capacity, std::chrono::milliseconds lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

void CredentialStore::purge_expired(Clock::time_point now) {
  while (!issue_order_.empty()) {
    const auto it = by_name_.find(issue_order_.front());
    if (it != by_name_.end() && it->second.expires > now) break;
    if (it != by_name_.end()) by_name_.erase(it);
    issue_order_.pop_front();
  }
}

void CredentialStore::make_room(Clock::time_point now) {
  purge_expired(now);
  while (by_name_.size() >= capacity_ && !issue_order_.empty()) {
    by_name_.erase(issue_order_.front());
    issue_order_.pop_front();
    ++evicted_;
  }
}

void CredentialStore::insert(const Credential& credential, Clock::time_point now) {
  if (credential.expires <= now || by_name_.count(credential.username) != 0) return;
  make_room(now);
  by_name_.emplace(credential.username, credential);
  issue_order_.push_back(credential.username);
}

std::optional<Credential> CredentialStore::issue(Clock::time_point now) {
  make_room(now);
  Credential credential;
  for (int attempt = 0;; ++attempt) {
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
  const auto it = by_name_.find(username);
  if (it == by_name_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

}  // namespace stunc_server
