// stunc-server's handling of one received datagram, without sockets: the
// dialect parser, the Binding Request decision, the integrity check, the
// TCP framing and answer of a Shared Secret Request, and the standard
// framings (RFC 3489, RFC 5389/5780): framing_of, their parser, value
// readers and answers over UDP and TCP.
//
// Control byte:
//   bits 0-1  socket the datagram arrived on (A1:P1, A1:P2, A2:P1, A2:P2)
//   bit 2     --require-credentials
//   bit 3     --drop-change-requests
//   bit 4     --error 400/1
//   bit 5     --drop-first 1
//   bit 6     the harness signs the request with a credential the store
//             issued: USERNAME (4 bytes) set to its name and a last
//             MESSAGE-INTEGRITY (20 bytes) computed with its password, so
//             the good-digest path and the signed answer are reached
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "binding.h"
#include "credentials.h"
#include "dialect.h"
#include "fuzz_common.h"
#include "integrity.h"
#include "options.h"
#include "shared_secret.h"
#include "standard.h"
#include "standard_binding.h"

namespace {

using namespace stunc_server;

const Endpoint kSource{0x7F000001u, 40000};

// Whatever the server sends is a well-formed message of its dialect, in
// the request's order, under the request's transaction ID.
void check_reply(const std::vector<std::uint8_t>& bytes, const Message& request) {
  ParseError error = ParseError::None;
  const auto reply = parse(bytes.data(), bytes.size(), &error);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->length == bytes.size());
  FUZZ_CHECK(reply->order == request.order);
  FUZZ_CHECK(reply->transaction_id == request.transaction_id);
}

// Puts the credential into the message as it stands; the fuzzer's bytes
// decide everything else.
void sign(std::uint8_t* wire, const Message& message, const Credential& credential) {
  const Attribute* user = message.find(attr::kUsername);
  if (user != nullptr && user->length == 4) {
    put32(wire + user->offset + 4, credential.username, message.order);
  }
  if (message.attributes.empty()) return;
  const Attribute& last = message.attributes.back();
  if (last.type != attr::kMessageIntegrity || last.length != kDigestSize) return;
  const Digest digest = masked_digest(wire, last.offset, message.order, credential.password.data());
  std::memcpy(wire + last.offset + 4, digest.data(), digest.size());
}

// A standard answer: parses back as a standard message under the request's
// transaction ID, FINGERPRINT when the request had one, no larger than the
// answers need, to the request's own host.
void check_standard_reply(const Reply& reply, const std::uint8_t* wire, std::size_t size) {
  const auto answer = standard::parse(reply.bytes.data(), reply.bytes.size());
  FUZZ_CHECK(answer.has_value());
  FUZZ_CHECK(reply.bytes.size() <= 92);
  FUZZ_CHECK(reply.to.ip == kSource.ip);
  FUZZ_CHECK(reply.from_socket >= 0 && reply.from_socket < kSocketCount);
  for (std::size_t i = 0; i < kTransactionIdSize; ++i) {
    FUZZ_CHECK(answer->transaction_id[i] == wire[4 + i]);
  }
  const auto request = standard::parse(wire, size);
  FUZZ_CHECK(answer->fingerprint == (request && request->fingerprint));
}

void fuzz_standard(const std::uint8_t* wire, std::size_t size, int received_on,
                   BindingContext& context) {
  const standard::Framing framing = standard::framing_of(wire, size);
  standard::ParseError error = standard::ParseError::None;
  const auto message = standard::parse(wire, size, &error);
  if (message) {
    FUZZ_CHECK(std::size_t{message->length} + kHeaderSize == size);
    for (const auto& attribute : message->attributes) {
      FUZZ_CHECK(attribute.offset + 4 + attribute.length <= size);
      (void)standard::address_value(attribute);
      (void)standard::address_value(attribute, &message->transaction_id);
      (void)standard::u32_value(attribute);
      (void)standard::port_value(attribute);
      (void)standard::error_code_value(attribute);
    }
  }
  if (framing == standard::Framing::Dialect) return;
  for (const bool tcp : {false, true}) {
    const Outcome outcome =
        standard::handle_request(wire, size, framing, tcp ? 0 : received_on, kSource, tcp, context);
    if (outcome.reply) check_standard_reply(*outcome.reply, wire, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > stunc_fuzz::kMaxInput) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;
  std::unique_ptr<std::uint8_t[]> wire(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(wire.get(), data, size);

  Options options;
  options.primary = 0x7F000001u;
  options.alternate = 0x7F000002u;
  options.require_credentials = (control & 0x04) != 0;
  options.drop_change_requests = (control & 0x08) != 0;
  if (control & 0x10) options.error = ErrorCode{400, 1, 0};
  options.drop_first = (control & 0x20) ? 1 : 0;
  if (control & 0x80) options.protocols = kProtocolDialect | kProtocolRfc5389;
  CredentialStore credentials(4, std::chrono::milliseconds(60000));
  SourceCounter sources(16);
  SeenTransactions transactions(16);
  stunc_server::Mutex faults_mutex;
  std::atomic<std::uint64_t> errors_given{0};
  BindingContext context;
  context.options = &options;
  context.credentials = &credentials;
  context.faults_mutex = &faults_mutex;
  context.sources = &sources;
  context.transactions = &transactions;
  context.errors_given = &errors_given;
  context.sockets = {Endpoint{options.primary, 3478}, Endpoint{options.primary, 3479},
                     Endpoint{options.alternate, 3478}, Endpoint{options.alternate, 3479}};
  context.advertised = context.sockets;
  const auto now = Clock::now();
  // A store with credentials in it, as a running server has.
  std::optional<Credential> issued;
  for (int i = 0; i < 3; ++i) issued = credentials.issue(now);

  (void)detect_order(wire.get(), size);
  ParseError error = ParseError::None;
  if (control & 0x40) {
    const auto unsigned_message = parse(wire.get(), size);
    if (unsigned_message && issued) sign(wire.get(), *unsigned_message, *issued);
  }
  const auto message = parse(wire.get(), size, &error);
  if (message) {
    FUZZ_CHECK(message->length >= kHeaderSize && message->length <= size);
    for (const Attribute& attribute : message->attributes) {
      FUZZ_CHECK(attribute.offset + 4 + attribute.length <= message->length);
      (void)address_value(attribute, message->order);
      (void)u32_value(attribute, message->order);
      (void)error_value(attribute, message->order);
    }
    (void)check_integrity(wire.get(), *message, stunc_fuzz::kKey);
  }

  const Outcome outcome =
      handle_datagram(wire.get(), message, error, control & 3, kSource, now, context);
  if (outcome.reply) {
    FUZZ_CHECK(message.has_value());
    FUZZ_CHECK(outcome.reply->from_socket >= 0 && outcome.reply->from_socket < kSocketCount);
    check_reply(outcome.reply->bytes, *message);
  }

  fuzz_standard(wire.get(), size, control & 3, context);

  // The same bytes as the start of a TCP connection's request.
  std::size_t length = 0;
  if (tcp_request_progress(wire.get(), size, &length) == TcpProgress::Complete) {
    FUZZ_CHECK(length >= kHeaderSize && length <= size && length <= kMaxMessage);
    const auto request = parse(wire.get(), length);
    if (request) {
      const SharedSecretOutcome answer = answer_shared_secret(*request, credentials, now);
      if (answer.answered) check_reply(answer.bytes, *request);
    }
  }
  return 0;
}
