#include "binding.h"

#include <cstring>

#include "integrity.h"

namespace stunc_server {

// Address and port are 0 or 1 each, so (1, 0) gives 2. decide undoes this with / 2 and % 2, so the
// two must change together.
int socket_index(int address, int port) { return address * 2 + port; }

// The switch has no default, so compilers that check enum switches can point out a new Action
// without a name. The final return covers values outside the enum.
const char* action_name(Action action) {
  switch (action) {
    case Action::Answered: return "answered";
    case Action::AnsweredWithIntegrity: return "answered-integrity";
    case Action::ErrorInjected: return "error-injected";
    case Action::ErrorCredentials: return "error-credentials";
    case Action::DropMalformed: return "drop-malformed";
    case Action::DropNotRequest: return "drop-not-request";
    case Action::DropFirst: return "drop-first";
    case Action::DropChangeRequest: return "drop-change-request";
    case Action::StandardAnswered: return "answered-standard";
    case Action::StandardBadRequest: return "error-400";
    case Action::StandardUnknown: return "error-420";
    case Action::StandardDropped: return "drop-standard";
    case Action::ProtocolOff: return "drop-protocol-off";
  }
  return "unknown";
}

bool SourceCounter::among_first(const Endpoint& source, unsigned n) {
  if (n == 0) return false;
  std::uint64_t host = source.ip;
  if (source.v6) {
    // An IPv6 address folded into the key: a rare clash only merges two
    // sources' counts.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, source.ip6.data(), 8);
    std::memcpy(&low, source.ip6.data() + 8, 8);
    host = (high ^ low * 0x9E3779B97F4A7C15ull) | (1ull << 47);
  }
  const std::uint64_t key = (host << 16) ^ source.port;
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    while (counts_.size() >= capacity_ && !order_.empty()) {
      counts_.erase(order_.front());
      order_.pop_front();
    }
    it = counts_.emplace(key, 0u).first;
    order_.push_back(key);
  }
  if (it->second >= n) return false;
  ++it->second;
  return true;
}

// Remembers id as a side effect, so a second call with it gives false until it is evicted. Seeing
// an id again does not move it back in the queue.
bool SeenTransactions::first_time(const TransactionId& id) {
  Key key;
  // Packs the 16 bytes into two 64-bit halves, first byte highest: id[0] tops high and id[8] tops
  // low. No bits are lost, so equal keys mean equal IDs.
  for (int i = 0; i < 8; ++i) {
    key.high = (key.high << 8) | id[i];
    key.low = (key.low << 8) | id[8 + i];
  }
  if (seen_.count(key) != 0) return false;
  while (seen_.size() >= capacity_ && !order_.empty()) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.insert(key);
  order_.push_back(key);
  return true;
}

Endpoint response_target(const Endpoint& source, const std::optional<Endpoint>& wanted,
                         Outcome* outcome) {
  if (!wanted) return source;
  if (wanted->same_host(source) && wanted->port != 0) return *wanted;
  outcome->response_address_refused = true;
  outcome->detail = "RESPONSE-ADDRESS " + to_string(*wanted) + " refused";
  return source;
}

// With delay_ms 50 and delay_first_ms 200, the first transmission waits 250 ms and a
// retransmission with the same transaction ID 50 ms.
void apply_delays(Outcome& outcome, const TransactionId& transaction_id,
                  BindingContext& context) {
  if (!outcome.reply) return;
  const Options& options = *context.options;
  outcome.reply->delay_ms = options.delay_ms;
  if (options.delay_first_ms > 0) {
    // first_time both reads and changes the table that all workers share, so the lock must span
    // the whole call.
    const std::lock_guard<std::mutex> hold(*context.faults_mutex);
    if (context.transactions->first_time(transaction_id)) {
      outcome.reply->delay_ms += options.delay_first_ms;
    }
  }
}

namespace {

// The length each attribute of the dialect must have in a request.
const char* check_lengths(const Message& message) {
  // decide runs this before reading attribute values, and the later reads dereference their
  // results without a test, relying on these lengths. Types not listed pass unchecked.
  for (const auto& attribute : message.attributes) {
    switch (attribute.type) {
      case attr::kResponseAddress:
        if (attribute.length != 8) return "RESPONSE-ADDRESS length is not 8";
        break;
      case attr::kChangeRequest:
        if (attribute.length != 4) return "CHANGE-REQUEST length is not 4";
        break;
      case attr::kUsername:
        if (attribute.length != 4) return "USERNAME length is not 4";
        break;
      case attr::kMessageIntegrity:
        if (attribute.length != kDigestSize) return "MESSAGE-INTEGRITY length is not 20";
        break;
      default:
        break;
    }
  }
  return nullptr;
}

// Where the reply to a request goes: its source, or the RESPONSE-ADDRESS when
// that names another port of the source's own host. Errors go the same way,
// since the library reads only its own ports.
Endpoint reply_destination(const Message& message, const Endpoint& source, Outcome* outcome) {
  const Attribute* response_address = message.find(attr::kResponseAddress);
  if (response_address == nullptr) return source;
  return response_target(source, *address_value(*response_address, message.order), outcome);
}

// Takes the outcome built so far, so a refused RESPONSE-ADDRESS stays on record: its detail is
// kept after the new one, as in "--error; RESPONSE-ADDRESS ... refused". The error leaves from the
// socket that received the request, whatever CHANGE-REQUEST asked.
Outcome error_reply(Outcome outcome, Action action, const char* detail, const Message& message,
                    const ErrorCode& error, int received_on, const Endpoint& to) {
  outcome.action = action;
  if (outcome.detail.empty()) {
    outcome.detail = detail;
  } else {
    outcome.detail = std::string(detail) + "; " + outcome.detail;
  }
  Builder builder(message.order, msg::kBindingErrorResponse, message.transaction_id);
  builder.add_error(error);
  Reply reply;
  reply.bytes = builder.bytes();
  reply.from_socket = received_on;
  reply.to = to;
  outcome.reply = std::move(reply);
  return outcome;
}

// The credentials of a request: the password when they are valid, else the
// reason they are not. Requests without USERNAME and MESSAGE-INTEGRITY have
// none (no_credentials is set).
const Credential* check_credentials(const std::uint8_t* wire, const Message& message,
                                    Clock::time_point now, CredentialStore& store,
                                    unsigned max_uses, bool* no_credentials,
                                    std::string* reason) {
  // One of the two attributes without the other is an error, not a request without credentials;
  // decide treats the two cases differently.
  const Attribute* username = message.find(attr::kUsername);
  const Attribute* integrity = message.find(attr::kMessageIntegrity);
  *no_credentials = username == nullptr && integrity == nullptr;
  if (*no_credentials) {
    *reason = "no credentials";
    return nullptr;
  }
  if (username == nullptr) {
    *reason = "MESSAGE-INTEGRITY without USERNAME";
    return nullptr;
  }
  if (integrity == nullptr) {
    *reason = "USERNAME without MESSAGE-INTEGRITY";
    return nullptr;
  }
  const std::uint32_t name = *u32_value(*username, message.order);
  const Credential* credential = store.find(name, now);
  if (credential == nullptr) {
    *reason = "unknown or expired user " + std::to_string(name);
    return nullptr;
  }
  const IntegrityResult result = check_integrity(wire, message, credential->key);
  if (result != IntegrityResult::Good) {
    *reason = std::string("MESSAGE-INTEGRITY ") + integrity_result_name(result);
    return nullptr;
  }
  // Counted after the digest has proved good, so forged requests use nothing up. fetch_add returns
  // the earlier count: with max_uses 2 the requests that get 0 and 1 pass and the one that gets 2
  // is refused. Retransmissions count as well. With 0 there is no limit and no counting.
  if (max_uses > 0 && credential->uses->fetch_add(1, std::memory_order_relaxed) >= max_uses) {
    *reason = "user " + std::to_string(name) + " used up";
    return nullptr;
  }
  return credential;
}

}  // namespace

namespace {

Outcome decide(const std::uint8_t* wire, const std::optional<Message>& message,
               ParseError parse_error, int received_on, const Endpoint& source,
               Clock::time_point now, BindingContext& context) {
  const Options& options = *context.options;
  Outcome outcome;
  if (!message) {
    outcome.action = Action::DropMalformed;
    outcome.detail = parse_error_name(parse_error);
    return outcome;
  }
  if (message->type != msg::kBindingRequest) {
    outcome.action = Action::DropNotRequest;
    outcome.detail = "message type " + std::to_string(message->type);
    return outcome;
  }
  if (const char* wrong = check_lengths(*message)) {
    outcome.action = Action::DropMalformed;
    outcome.detail = wrong;
    return outcome;
  }
  if (options.drop_first > 0) {
    const std::lock_guard<std::mutex> hold(*context.faults_mutex);
    if (context.sources->among_first(source, options.drop_first)) {
      outcome.action = Action::DropFirst;
      return outcome;
    }
  }
  const Attribute* change = message->find(attr::kChangeRequest);
  if (change != nullptr && options.drop_change_requests) {
    outcome.action = Action::DropChangeRequest;
    return outcome;
  }
  // One address: a classic client takes any answer to a change as proof
  // of open filtering, so there is none.
  if (change != nullptr && one_address(context) && *u32_value(*change, message->order) != 0) {
    outcome.action = Action::DropChangeRequest;
    outcome.detail = "CHANGE-REQUEST with one address";
    return outcome;
  }
  const Endpoint to = reply_destination(*message, source, &outcome);
  if (options.error && (options.error_first == 0 ||
                        context.errors_given->fetch_add(1, std::memory_order_relaxed) <
                            options.error_first)) {
    return error_reply(std::move(outcome), Action::ErrorInjected, "--error", *message,
                       *options.error, received_on, to);
  }

  bool no_credentials = false;
  std::string reason;
  const Credential* credential =
      check_credentials(wire, *message, now, *context.credentials, options.credential_uses,
                        &no_credentials, &reason);
  if (credential == nullptr && (!no_credentials || options.require_credentials)) {
    ErrorCode error;
    error.code = 400;
    error.sub_code = 2;
    return error_reply(std::move(outcome), Action::ErrorCredentials, reason.c_str(), *message,
                       error, received_on, to);
  }

  // The answering socket: CHANGE-REQUEST 0x4 the other address, 0x2 the other port.
  const std::uint32_t flags = change ? *u32_value(*change, message->order) : 0;
  const int address = (received_on / 2) ^ ((flags & kChangeIp) ? 1 : 0);
  const int port = (received_on % 2) ^ ((flags & kChangePort) ? 1 : 0);
  Reply reply;
  reply.from_socket = socket_index(address, port);
  reply.to = to;

  Builder builder(message->order, msg::kBindingResponse, message->transaction_id);
  builder.add_address(attr::kMappedAddress, source);
  builder.add_address(attr::kSourceAddress, context.advertised[reply.from_socket]);
  if (!one_address(context)) {
    builder.add_address(attr::kChangedAddress, context.advertised[socket_index(1, 1)]);
  }
  if (credential != nullptr) {
    builder.add_integrity(credential->key);
    outcome.action = Action::AnsweredWithIntegrity;
  } else {
    outcome.action = Action::Answered;
  }
  reply.bytes = builder.bytes();
  outcome.reply = std::move(reply);
  return outcome;
}

}  // namespace

Outcome handle_datagram(const std::uint8_t* wire, const std::optional<Message>& message,
                        ParseError parse_error, int received_on, const Endpoint& source,
                        Clock::time_point now, BindingContext& context) {
  Outcome outcome = decide(wire, message, parse_error, received_on, source, now, context);
  // A reply exists only if the message parsed, since decide returns without one otherwise; that
  // makes reading message here valid.
  if (outcome.reply) apply_delays(outcome, message->transaction_id, context);
  return outcome;
}

}  // namespace stunc_server
