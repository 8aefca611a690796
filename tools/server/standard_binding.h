// What the server answers to a Binding Request in a standard framing (RFC
// 3489, RFC 5389/8489 with RFC 5780), over UDP or TCP. Pure decision, no I/O.
//
// Standard clients cannot run the dialect's shared-secret exchange, so no
// credentials are asked of them; of the fault options only --delay and
// --delay-first apply (binding.h apply_delays).
//
// No answer is a tool for attacks: an answer goes to the request's source,
// or to another port of the source's own address (RESPONSE-ADDRESS of RFC
// 3489 under the dialect's rule, RESPONSE-PORT of RFC 5780), never to a
// third host; PADDING is not supported (420), so an answer's size does not
// grow with what the request asks for; UNKNOWN-ATTRIBUTES lists at most
// kMaxUnknown types; a datagram that fails the RFC's checks gets nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding.h"
#include "standard.h"

namespace stunc_server::standard {

constexpr std::size_t kMaxUnknown = 8;
extern const char* const kSoftwareName;  // the SOFTWARE of every answer

// The answer to size received bytes in framing (Rfc3489 or Rfc5389, see
// framing_of). received_on: the socket index (binding.h); with tcp, the TCP
// connection on A1:P1, where CHANGE-REQUEST and RESPONSE-PORT cannot be
// honoured (400) and no OTHER-ADDRESS is given, for there is no other TCP
// address.
Outcome handle_request(const std::uint8_t* wire, std::size_t size, Framing framing,
                       int received_on, const Endpoint& source, bool tcp,
                       BindingContext& context);

}  // namespace stunc_server::standard
