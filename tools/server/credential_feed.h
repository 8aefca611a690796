// Brings the credentials that the TCP worker issues to every other worker.
// Each worker answers from its own copy of the credentials, so the answer
// path reads no shared table and takes no lock; a worker collects what is
// new before each batch of datagrams, and the TCP answer leaves only after
// the credential was handed to every worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "credentials.h"
#include "guarded.h"

namespace stunc_server {

class CredentialFeed {
 public:
  CredentialFeed(std::size_t workers, std::size_t capacity);

  // Hands credential to every worker but from.
  void publish(std::size_t from, const Credential& credential);
  // Moves what was handed to worker into its store; one atomic load when
  // there is nothing.
  void collect(std::size_t worker, CredentialStore& store, Clock::time_point now);

 private:
  struct Inbox {
    std::atomic<bool> pending{false};
    Mutex mutex;
    std::vector<Credential> items GUARDED_BY(mutex);  // at most capacity_, the oldest dropped
  };
  std::size_t capacity_;
  std::vector<std::unique_ptr<Inbox>> inboxes_;
};

// The --auth-secret in force, replaced on SIGHUP; a worker looks at the
// generation (one atomic load) and takes the new secret when it changed.
class SecretBox {
 public:
  void set(std::shared_ptr<const AuthSecret> secret);
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  std::shared_ptr<const AuthSecret> get() const;

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const AuthSecret> secret_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace stunc_server
