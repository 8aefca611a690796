#include "standard_binding.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace stunc_server::standard {

// Twelve characters, so SOFTWARE needs no padding and takes 16 bytes with its header.
const char* const kSoftwareName = "stunc-server";

namespace {

// Attributes a request may carry that the server understands (or knows to
// ignore: credentials it does not ask for, the address attributes of
// answers). Comprehension-optional ones (0x8000 and up) need no list.
bool known(std::uint16_t type, bool rfc5389) {
  if (!rfc5389) return type >= attr::kMappedAddress && type <= attr::kReflectedFrom;
  // The types RFC 5389 reserves, such as RESPONSE-ADDRESS (0x0002), are not listed, so they lead
  // to a 420 in this framing though RFC 3489 requests may carry them. PADDING (0x0026) does the
  // same.
  switch (type) {
    case attr::kMappedAddress:
    case attr::kChangeRequest:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kMessageIntegritySha256:
    case attr::kPasswordAlgorithm:
    case attr::kUserhash:
    case attr::kXorMappedAddress:
    case attr::kResponsePort:
      return true;
    default:
      return false;
  }
}

// The first attribute of a request whose value does not fit its layout,
// of those the server acts on.
const char* check_lengths(const Message& message) {
  // Repeated attributes are checked too, not just the first that find would return. handle_request
  // relies on this when it dereferences the parsed values without a test of its own.
  for (const auto& attribute : message.attributes) {
    switch (attribute.type) {
      case attr::kChangeRequest:
        if (!u32_value(attribute)) return "CHANGE-REQUEST length is not 4";
        break;
      case attr::kResponseAddress:
        if (!message.rfc5389 && !address_value(attribute)) {
          return "RESPONSE-ADDRESS is no IPv4 address";
        }
        break;
      case attr::kResponsePort:
        if (!port_value(attribute)) return "RESPONSE-PORT length is not 4";
        break;
      default:
        break;
    }
  }
  return nullptr;
}


// The outcome is passed through, so a detail set by the caller survives. The error goes back to
// the source from the socket that received the request, whatever the request asked for.
// FINGERPRINT is added only if the request had a valid one.
Outcome error_answer(Outcome outcome, Action action, unsigned code, const char* reason,
                     const Message& message, const std::vector<std::uint16_t>& unknown,
                     int received_on, const Endpoint& source) {
  outcome.action = action;
  Builder builder(msg::kBindingErrorResponse, message.transaction_id);
  builder.add_error(code, reason, message.rfc5389);
  if (!unknown.empty()) builder.add_unknown(unknown, message.rfc5389);
  if (message.rfc5389) builder.add_text(attr::kSoftware, kSoftwareName);
  if (message.fingerprint) builder.add_fingerprint();
  Reply reply;
  reply.bytes = builder.take();
  reply.from_socket = received_on;
  reply.to = source;
  outcome.reply = std::move(reply);
  return outcome;
}

}  // namespace

Outcome handle_request(const std::uint8_t* wire, std::size_t size, Framing framing,
                       int received_on, const Endpoint& source, bool tcp,
                       BindingContext& context) {
  const Options& options = *context.options;
  Outcome outcome;
  const unsigned wanted = framing == Framing::Rfc5389 ? kProtocolRfc5389 : kProtocolRfc3489;
  if ((options.protocols & wanted) == 0) {
    outcome.action = Action::ProtocolOff;
    outcome.detail = std::string(framing_name(framing)) + " is not in --protocols";
    return outcome;
  }
  ParseError error = ParseError::None;
  const std::optional<Message> message = parse(wire, size, &error);
  if (!message) {
    outcome.action = Action::StandardDropped;
    outcome.detail = parse_error_name(error);
    // A request whose header passes and whose attributes do not is
    // malformed (RFC 5389 7.3.1): 400, though no FINGERPRINT can be read.
    if (error == ParseError::TruncatedAttribute && size >= kHeaderSize &&
        ((wire[0] << 8) | wire[1]) == msg::kBindingRequest) {
      Message header;
      header.rfc5389 = framing == Framing::Rfc5389;
      for (std::size_t i = 0; i < kTransactionIdSize; ++i) header.transaction_id[i] = wire[4 + i];
      outcome = error_answer(std::move(outcome), Action::StandardBadRequest, 400, "Bad Request",
                             header, {}, received_on, source);
      apply_delays(outcome, header.transaction_id, context);
    }
    return outcome;
  }
  if (message->type != msg::kBindingRequest) {
    // Indications and answers are never answered.
    outcome.action = Action::StandardDropped;
    outcome.detail = "message type " + std::to_string(message->type) + " of " +
                     (message->rfc5389 ? "rfc5389" : "rfc3489");
    return outcome;
  }

  std::vector<std::uint16_t> unknown;
  for (const auto& attribute : message->attributes) {
    if (attribute.type >= 0x8000 || known(attribute.type, message->rfc5389)) continue;
    if (std::find(unknown.begin(), unknown.end(), attribute.type) != unknown.end()) continue;
    if (unknown.size() < kMaxUnknown) unknown.push_back(attribute.type);
  }
  const char* wrong = check_lengths(*message);
  const Attribute* change = message->find(attr::kChangeRequest);
  const std::uint32_t flags = change && !wrong ? *u32_value(*change) : 0;
  const Attribute* response_port = message->rfc5389 ? message->find(attr::kResponsePort) : nullptr;
  if (!wrong && tcp && (flags != 0 || response_port != nullptr)) {
    wrong = "CHANGE-REQUEST or RESPONSE-PORT over TCP";
  }
  if (!unknown.empty()) {
    char list[8 * kMaxUnknown];
    std::size_t used = 0;
    for (const std::uint16_t type : unknown) {
      used += static_cast<std::size_t>(std::snprintf(list + used, sizeof list - used, "%s0x%04x",
                                                     used == 0 ? "" : ",", type));
    }
    outcome.detail = std::string("unknown comprehension-required ") + list;
    outcome = error_answer(std::move(outcome), Action::StandardUnknown, 420, "Unknown Attribute",
                           *message, unknown, received_on, source);
  } else if (wrong) {
    outcome.detail = wrong;
    outcome = error_answer(std::move(outcome), Action::StandardBadRequest, 400, "Bad Request",
                           *message, {}, received_on, source);
  } else if (flags != 0 && one_address(context)) {
    // RFC 5780 6.1: 420 without an alternate address. A classic client
    // takes any answer as proof of open filtering: none for it.
    outcome.detail = "CHANGE-REQUEST with one address";
    if (message->rfc5389) {
      outcome = error_answer(std::move(outcome), Action::StandardUnknown, 420,
                             "Unknown Attribute", *message, {attr::kChangeRequest}, received_on,
                             source);
    } else {
      outcome.action = Action::StandardDropped;
    }
  } else {
    // CHANGE-REQUEST 0x4 the other address, 0x2 the other port.
    const int address = (received_on / 2) ^ ((flags & kChangeIp) ? 1 : 0);
    const int port = (received_on % 2) ^ ((flags & kChangePort) ? 1 : 0);
    const int other = socket_index(1 - received_on / 2, 1 - received_on % 2);
    Reply reply;
    reply.from_socket = socket_index(address, port);
    std::optional<Endpoint> redirect;
    if (message->rfc5389) {
      if (response_port) {
        redirect = source;
        redirect->port = *port_value(*response_port);
      }
    } else if (const Attribute* response_address = message->find(attr::kResponseAddress)) {
      redirect = address_value(*response_address);
    }
    reply.to = response_target(source, redirect, &outcome);
    const Endpoint& origin = context.advertised[reply.from_socket];

    Builder builder(msg::kBindingResponse, message->transaction_id);
    if (message->rfc5389) {
      builder.add_xor_address(attr::kXorMappedAddress, source);
      builder.add_address(attr::kMappedAddress, source);
      builder.add_address(attr::kResponseOrigin, origin);
      if (!tcp && !one_address(context)) {
        builder.add_address(attr::kOtherAddress, context.advertised[other]);
      }
      builder.add_text(attr::kSoftware, kSoftwareName);
      if (message->fingerprint) builder.add_fingerprint();
    } else {
      builder.add_address(attr::kMappedAddress, source);
      builder.add_address(attr::kSourceAddress, origin);
      if (!one_address(context)) builder.add_address(attr::kChangedAddress, context.advertised[other]);
      // RFC 3489 11.2.5: who asked, whenever RESPONSE-ADDRESS was honoured
      // (even when it names the source itself).
      if (redirect && !outcome.response_address_refused) {
        builder.add_address(attr::kReflectedFrom, source);
      }
    }
    outcome.action = Action::StandardAnswered;
    reply.bytes = builder.take();
    outcome.reply = std::move(reply);
  }
  apply_delays(outcome, message->transaction_id, context);
  return outcome;
}

}  // namespace stunc_server::standard
