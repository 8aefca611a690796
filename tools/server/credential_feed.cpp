#include "credential_feed.h"

namespace stunc_server {

CredentialFeed::CredentialFeed(std::size_t workers, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {
  for (std::size_t i = 0; i < workers; ++i) inboxes_.push_back(std::make_unique<Inbox>());
}

void CredentialFeed::publish(std::size_t from, const Credential& credential) {
  for (std::size_t i = 0; i < inboxes_.size(); ++i) {
    if (i == from) continue;
    Inbox& inbox = *inboxes_[i];
    const Hold hold(inbox.mutex);
    if (inbox.items.size() >= capacity_) inbox.items.erase(inbox.items.begin());
    inbox.items.push_back(credential);
    inbox.pending.store(true, std::memory_order_release);
  }
}

void CredentialFeed::collect(std::size_t worker, CredentialStore& store, Clock::time_point now) {
  Inbox& inbox = *inboxes_[worker];
  if (!inbox.pending.load(std::memory_order_acquire)) return;
  std::vector<Credential> items;
  {
    const Hold hold(inbox.mutex);
    items.swap(inbox.items);
    inbox.pending.store(false, std::memory_order_relaxed);
  }
  for (const Credential& credential : items) store.insert(credential, now);
}

void SecretBox::set(std::shared_ptr<const AuthSecret> secret) {
  const Hold hold(mutex_);
  secret_ = std::move(secret);
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const AuthSecret> SecretBox::get() const {
  const Hold hold(mutex_);
  return secret_;
}

}  // namespace stunc_server
