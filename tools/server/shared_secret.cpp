/*
 * Finds the end of a request in the bytes of a TCP connection and answers a parsed one with fresh
 * credentials. The length check keeps no state between calls, so it needs the bytes from the start
 * of the request each time. The answer takes credentials from the store only once the request type
 * is right.
 */
#include "shared_secret.h"

#include "standard.h"

namespace stunc_server {

TcpProgress tcp_request_progress(const std::uint8_t* data, std::size_t size,
                                 std::size_t* message_length) {
  if (size < kHeaderSize) return TcpProgress::NeedMore;
  // An RFC 5389 Binding Request (type 00 01 and the cookie): its length
  // counts the attributes. The dialect's request over TCP is a Shared
  // Secret Request, type 0x0002 in either order.
  if (data[0] == 0 && data[1] == standard::msg::kBindingRequest &&
      get32(data + 4, Order::Network) == standard::kMagicCookie) {
    const std::size_t length = kHeaderSize + get16(data + 2, Order::Network);
    // With 8 attribute bytes the length is 20 + 8 = 28. A bad length is refused from the header
    // alone, before the body is waited for.
    if (length % 4 != 0 || length > standard::kMaxMessage) return TcpProgress::Malformed;
    *message_length = length;
    return size >= length ? TcpProgress::Complete : TcpProgress::NeedMore;
  }
  const Order order = detect_order(data, size);
  const std::size_t length = get16(data + 2, order);
  // This length counts the header, so 20 is a bare header and anything less is impossible.
  if (length < kHeaderSize || length > kMaxMessage) return TcpProgress::Malformed;
  *message_length = length;
  return size >= length ? TcpProgress::Complete : TcpProgress::NeedMore;
}

SharedSecretOutcome answer_shared_secret(const Message& request, CredentialStore& store,
                                         Clock::time_point now) {
  SharedSecretOutcome outcome;
  if (request.type != msg::kSharedSecretRequest) {
    outcome.action = "not-shared-secret";
    return outcome;
  }
  const auto credential = store.issue(now);
  // Without a credential the outcome keeps answered false and has no bytes to send.
  if (!credential) {
    outcome.action = "credentials-failed";
    return outcome;
  }
  Builder builder(request.order, msg::kSharedSecretResponse, request.transaction_id);
  builder.add_u32(attr::kUsername, credential->username);
  builder.add_bytes(attr::kPassword, credential->password.data(), credential->password.size());
  outcome.answered = true;
  outcome.action = "answered";
  outcome.bytes = builder.bytes();
  outcome.username = credential->username;
  outcome.credential = *credential;
  return outcome;
}

}  // namespace stunc_server
