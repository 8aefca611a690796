// State of the server: what every worker shares (options, the event log,
// the --error-first count, the fault tables, the credential feed) and what
// each worker keeps for itself (its copy of the credentials, its counts).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "binding.h"
#include "credential_feed.h"
#include "credentials.h"
#include "events.h"
#include "options.h"

namespace stunc_server {

// A count written by one worker and read by the reporting thread: a plain
// load and store, no read-modify-write on the answer path.
class Counter {
 public:
  void operator++() {
    value_.store(value_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct Stats {
  Counter udp_datagrams;
  Counter answered;
  Counter answered_integrity;
  Counter errors_injected;
  Counter errors_credentials;
  Counter dropped_malformed;
  Counter dropped_not_request;
  Counter dropped_first;
  Counter dropped_change_request;
  Counter response_address_refused;
  Counter delay_queue_full;
  Counter send_failed;
  Counter tcp_connections;
  Counter tcp_answered;
  Counter tcp_silent;
  Counter tcp_timeouts;
  Counter tcp_malformed;
  Counter tcp_not_shared_secret;
  Counter tcp_closed_early;
  Counter tcp_refused;
  Counter tcp_evicted;
  Counter credentials_issued;
  // The standard framings (RFC 5389's over UDP and TCP); the counts above
  // are the dialect's.
  Counter rfc3489_requests;
  Counter rfc3489_answered;
  Counter rfc3489_errors;
  Counter rfc3489_dropped;
  Counter rfc5389_requests;
  Counter rfc5389_answered;
  Counter rfc5389_errors;
  Counter rfc5389_dropped;
  Counter tcp_rfc5389_answered;  // of rfc5389_answered, those over TCP
  Counter protocol_disabled;  // dropped: its protocol is not in --protocols
  Counter tcp_held_back;  // times a TCP connection was not read: its peer did not read

  // Calls f(name, counter) for each count, in the order of the summary.
  template <typename F>
  void each(F f) const {
    f("udp_datagrams", udp_datagrams);
    f("answered", answered);
    f("answered_integrity", answered_integrity);
    f("errors_injected", errors_injected);
    f("errors_credentials", errors_credentials);
    f("dropped_malformed", dropped_malformed);
    f("dropped_not_request", dropped_not_request);
    f("dropped_first", dropped_first);
    f("dropped_change_request", dropped_change_request);
    f("response_address_refused", response_address_refused);
    f("delay_queue_full", delay_queue_full);
    f("send_failed", send_failed);
    f("tcp_connections", tcp_connections);
    f("tcp_answered", tcp_answered);
    f("tcp_silent", tcp_silent);
    f("tcp_timeouts", tcp_timeouts);
    f("tcp_malformed", tcp_malformed);
    f("tcp_not_shared_secret", tcp_not_shared_secret);
    f("tcp_closed_early", tcp_closed_early);
    f("tcp_refused", tcp_refused);
    f("tcp_evicted", tcp_evicted);
    f("credentials_issued", credentials_issued);
    f("rfc3489_requests", rfc3489_requests);
    f("rfc3489_answered", rfc3489_answered);
    f("rfc3489_errors", rfc3489_errors);
    f("rfc3489_dropped", rfc3489_dropped);
    f("rfc5389_requests", rfc5389_requests);
    f("rfc5389_answered", rfc5389_answered);
    f("rfc5389_errors", rfc5389_errors);
    f("rfc5389_dropped", rfc5389_dropped);
    f("tcp_rfc5389_answered", tcp_rfc5389_answered);
    f("protocol_disabled", protocol_disabled);
    f("tcp_held_back", tcp_held_back);
  }
};

// The counts of all workers added up, by name in summary order.
std::vector<std::pair<std::string, std::uint64_t>> totals(const std::vector<const Stats*>& all);
// "name=value name=value ...".
std::string counts_text(const std::vector<std::pair<std::string, std::uint64_t>>& counts);

struct Shared {
  Shared(const Options& opts, std::size_t workers);

  Options options;
  EventLog events;
  std::atomic<std::uint64_t> errors_given{0};  // --error answers so far, for --error-first
  // --drop-first and --delay-first: a source's requests and a transaction's
  // retransmissions may reach different workers. Taken only with the option.
  std::mutex faults_mutex;
  SourceCounter sources;
  SeenTransactions transactions;
  CredentialFeed feed;
  SecretBox secret;

  // One line on standard error when --verbose is given.
  void log(const std::string& line) const;
};

// One worker's state.
struct ServerState {
  ServerState(Shared& shared, std::size_t worker);

  Shared& shared;
  const Options& options;
  EventLog& events;
  std::size_t worker;
  CredentialStore credentials;
  Stats stats;

  void log(const std::string& line) const { shared.log(line); }
};

}  // namespace stunc_server
