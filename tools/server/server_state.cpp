#include "server_state.h"

#include <chrono>

namespace stunc_server {

std::string Stats::summary() const {
  std::string text = "stunc-server: summary";
  auto add = [&](const char* name, std::uint64_t value) {
    text += ' ';
    text += name;
    text += '=';
    text += std::to_string(value);
  };
  add("udp_datagrams", udp_datagrams);
  add("answered", answered);
  add("answered_integrity", answered_integrity);
  add("errors_injected", errors_injected);
  add("errors_credentials", errors_credentials);
  add("dropped_malformed", dropped_malformed);
  add("dropped_not_request", dropped_not_request);
  add("dropped_first", dropped_first);
  add("dropped_change_request", dropped_change_request);
  add("response_address_refused", response_address_refused);
  add("delay_queue_full", delay_queue_full);
  add("send_failed", send_failed);
  add("tcp_connections", tcp_connections);
  add("tcp_answered", tcp_answered);
  add("tcp_silent", tcp_silent);
  add("tcp_timeouts", tcp_timeouts);
  add("tcp_malformed", tcp_malformed);
  add("tcp_not_shared_secret", tcp_not_shared_secret);
  add("tcp_closed_early", tcp_closed_early);
  add("tcp_refused", tcp_refused);
  add("credentials_issued", credentials_issued);
  return text;
}

ServerState::ServerState(const Options& opts)
    : options(opts),
      credentials(opts.max_credentials, std::chrono::seconds(opts.credential_lifetime_s)),
      sources(4096) {}

void ServerState::log(const std::string& line) const {
  if (!options.verbose) return;
  std::fprintf(stderr, "stunc-server: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace stunc_server
