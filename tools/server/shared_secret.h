// The shared-secret exchange over TCP, server side: framing of the
// one request of a connection and the answer with fresh credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "credentials.h"
#include "dialect.h"

namespace stunc_server {

enum class TcpProgress {
  NeedMore,   // the request is not complete yet
  Complete,   // message_length bytes hold the request
  Malformed,  // the header length is below 20 or above 1024
};

// Looks at the size bytes received so far on a connection: a request of
// the dialect (a Shared Secret Request), or an RFC 5389 Binding Request,
// told apart by its type 0x0001 and the magic cookie.
TcpProgress tcp_request_progress(const std::uint8_t* data, std::size_t size,
                                 std::size_t* message_length);

struct SharedSecretOutcome {
  bool answered = false;
  std::string action;  // "answered", "not-shared-secret", "credentials-failed"
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> username;
  std::optional<Credential> credential;  // the one issued
};

// The answer to a complete request: for a Shared Secret Request, a Shared
// Secret Response in the request's order with its transaction ID, USERNAME
// (a fresh 32-bit number) and PASSWORD (20 random bytes).
SharedSecretOutcome answer_shared_secret(const Message& request, CredentialStore& store,
                                         Clock::time_point now);

}  // namespace stunc_server
