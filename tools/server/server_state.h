// State shared by the UDP and TCP halves of the server: options, issued
// credentials, the --drop-first counters, the event log and the counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "binding.h"
#include "credentials.h"
#include "events.h"
#include "options.h"

namespace stunc_server {

struct Stats {
  std::uint64_t udp_datagrams = 0;
  std::uint64_t answered = 0;
  std::uint64_t answered_integrity = 0;
  std::uint64_t errors_injected = 0;
  std::uint64_t errors_credentials = 0;
  std::uint64_t dropped_malformed = 0;
  std::uint64_t dropped_not_request = 0;
  std::uint64_t dropped_first = 0;
  std::uint64_t dropped_change_request = 0;
  std::uint64_t response_address_refused = 0;
  std::uint64_t delay_queue_full = 0;
  std::uint64_t send_failed = 0;
  std::uint64_t tcp_connections = 0;
  std::uint64_t tcp_answered = 0;
  std::uint64_t tcp_silent = 0;
  std::uint64_t tcp_timeouts = 0;
  std::uint64_t tcp_malformed = 0;
  std::uint64_t tcp_not_shared_secret = 0;
  std::uint64_t tcp_closed_early = 0;
  std::uint64_t tcp_refused = 0;
  std::uint64_t credentials_issued = 0;

  std::string summary() const;
};

struct ServerState {
  explicit ServerState(const Options& opts);

  Options options;
  CredentialStore credentials;
  SourceCounter sources;
  EventLog events;
  Stats stats;
  std::atomic<std::uint64_t> errors_given{0};  // --error answers so far, for --error-first

  // One line on standard error when --verbose is given.
  void log(const std::string& line) const;
};

}  // namespace stunc_server
