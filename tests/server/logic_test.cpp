// The server's decisions without sockets: options, credentials, the answer
// to a Binding Request, the shared-secret framing.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "binding.h"
#include "credentials.h"
#include "integrity.h"
#include "options.h"
#include "shared_secret.h"
#include "xdp_path.h"
#include "xdp_shared.h"

namespace stunc_server {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

TransactionId some_id() {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

// Puts the two required addresses in front, so a test names only the options it is about. Tests of
// an absent address or of two equal ones call parse_options directly.
ParseResult parse_args(std::vector<std::string> extra) {
  std::vector<std::string> arguments = {"--primary", "10.0.0.1", "--alternate", "10.0.0.2"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return parse_options(arguments);
}

// The options are spread over several calls because some pairs are refused: --credential-uses with
// --auth-secret, and --tcp-slow with --tcp-silent. The numbers within one call all differ, so a
// value stored in the wrong field shows.
TEST(ServerOptions, DefaultsAndEveryOption) {
  auto result = parse_args({});
  ASSERT_EQ(result.outcome, ParseOutcome::Run) << result.message;
  EXPECT_EQ(result.options.port, 3478);
  EXPECT_EQ(result.options.alt_port, 3479);
  EXPECT_EQ(result.options.credential_lifetime_s, 600u);
  result = parse_args({"--port", "4000", "--alt-port", "4001", "--require-credentials",
                       "--credential-lifetime", "5", "--drop-first", "3", "--drop-change-requests",
                       "--error", "500/7", "--tcp-silent", "--delay", "250", "--events", "x.json",
                       "--verbose", "--tcp-timeout", "900", "--max-credentials", "9",
                       "--error-first", "4", "--delay-first", "300", "--credential-uses", "6"});
  ASSERT_EQ(result.outcome, ParseOutcome::Run) << result.message;
  const Options& o = result.options;
  EXPECT_EQ(o.primary, 0x0A000001u);
  EXPECT_EQ(o.alternate, 0x0A000002u);
  EXPECT_EQ(o.port, 4000);
  EXPECT_EQ(o.alt_port, 4001);
  EXPECT_TRUE(o.require_credentials);
  EXPECT_EQ(o.credential_lifetime_s, 5u);
  EXPECT_EQ(o.drop_first, 3u);
  EXPECT_TRUE(o.drop_change_requests);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, 500);
  EXPECT_EQ(o.error->sub_code, 7);
  EXPECT_TRUE(o.tcp_silent);
  EXPECT_EQ(o.delay_ms, 250u);
  EXPECT_EQ(o.events_file, "x.json");
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.tcp_timeout_ms, 900u);
  EXPECT_EQ(o.max_credentials, 9u);
  EXPECT_EQ(o.error_first, 4u);
  EXPECT_EQ(o.delay_first_ms, 300u);
  EXPECT_EQ(o.credential_uses, 6u);
  EXPECT_EQ(parse_args({"--tcp-slow", "15"}).options.tcp_slow_ms, 15u);

  result = parse_args({"--threads", "3", "--reuse-port", "--auth-secret", "s", "--user", "u",
                       "--stats-interval", "7", "--tcp-per-source", "2", "--max-tcp", "50",
                       "--metrics", "9100"});
  ASSERT_EQ(result.outcome, ParseOutcome::Run) << result.message;
  EXPECT_EQ(result.options.threads, 3u);
  EXPECT_TRUE(result.options.reuse_port);
  EXPECT_EQ(result.options.auth_secret_file, "s");
  EXPECT_EQ(result.options.user, "u");
  EXPECT_EQ(result.options.stats_interval_s, 7u);
  EXPECT_EQ(result.options.tcp_per_source, 2u);
  EXPECT_EQ(result.options.max_tcp, 50u);
  // Loopback unless the operator names an address.
  EXPECT_EQ(*result.options.metrics, (Endpoint{0x7F000001u, 9100}));
  EXPECT_EQ(*parse_args({"--metrics", "10.0.0.1:9100"}).options.metrics,
            (Endpoint{0x0A000001u, 9100}));
  // The default 0 cannot be given by hand: RejectsBadInput expects --threads 0 to fail.
  EXPECT_EQ(parse_args({}).options.threads, 0u);  // one per core
  EXPECT_EQ(parse_args({}).options.tcp_timeout_ms, 1000u);
}

TEST(ServerOptions, FastPathAndBuffers) {
  EXPECT_EQ(parse_args({}).options.socket_buffer, kDefaultSocketBuffer);
  EXPECT_TRUE(parse_args({}).options.xdp_interface.empty());
  EXPECT_EQ(parse_args({}).options.rate_limit, 0u);
  auto result = parse_args({"--xdp", "eth0", "--rate-limit", "500/s", "--socket-buffer", "65536"});
  ASSERT_EQ(result.outcome, ParseOutcome::Run) << result.message;
  EXPECT_EQ(result.options.xdp_interface, "eth0");
  EXPECT_EQ(result.options.rate_limit, 500u);
  EXPECT_EQ(result.options.socket_buffer, 65536u);
  EXPECT_EQ(parse_args({"--xdp", "eth0", "--rate-limit", "7"}).options.rate_limit, 7u);
  // Refused are a limit without its interface, a rate of zero, a word, another unit, a name of 26
  // characters where Linux allows 15, an option without its value, and a buffer of 100 bytes. Zero
  // is refused as a rate although it is the value when the option is absent.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--rate-limit", "10/s"},  // needs --xdp
                                             {"--xdp", "eth0", "--rate-limit", "0/s"},
                                             {"--xdp", "eth0", "--rate-limit", "ten/s"},
                                             {"--xdp", "eth0", "--rate-limit", "10/m"},
                                             {"--xdp", "an-interface-name-too-long"},
                                             {"--xdp"},
                                             {"--socket-buffer", "100"}}) {
    EXPECT_EQ(parse_args(bad).outcome, ParseOutcome::Error) << bad[0] << " " << bad.back();
  }
}

// What the XDP program may answer: only what the sockets would answer the
// same, without state, with nothing to log.
TEST(ServerXdp, AnswersOnlyWhatNeedsNoSocket) {
  // One bit for each protocol the XDP program can answer. A case expects the OR of the bits left
  // over, and 0 leaves it nothing to answer.
  constexpr unsigned d = STUNC_XDP_DIALECT, r3 = STUNC_XDP_RFC3489, r5 = STUNC_XDP_RFC5389;
  constexpr unsigned all = d | r3 | r5;
  const struct {
    std::vector<std::string> options;
    unsigned answerable;
  } cases[] = {
      {{}, all},
      {{"--require-credentials"}, r3 | r5},
      {{"--error", "400/2"}, r3 | r5},
      {{"--drop-first", "1"}, r3 | r5},
      {{"--drop-change-requests"}, all},
      {{"--protocols", "rfc5389"}, r5},
      {{"--protocols", "dialect,rfc3489"}, d | r3},
      {{"--delay", "10"}, 0},
      {{"--delay-first", "10"}, 0},
      {{"--events", "e.json"}, 0},
      {{"--verbose"}, 0},
  };
  // Credentials, injected errors and --drop-first take away the dialect bit and leave both RFC
  // bits. The delay, events and verbose options clear all three, since an answer given there would
  // skip the wait or the log.
  for (const auto& c : cases) {
    const auto result = parse_args(c.options);
    ASSERT_EQ(result.outcome, ParseOutcome::Run) << result.message;
    EXPECT_EQ(xdp_answerable(result.options), c.answerable)
        << (c.options.empty() ? "" : c.options[0]);
  }
}

TEST(ServerOptions, RejectsBadInput) {
  EXPECT_EQ(parse_options({"--alternate", "10.0.0.2"}).outcome, ParseOutcome::Error);
  // A loopback alternate no client from elsewhere reaches.
  EXPECT_EQ(parse_options({"--primary", "10.0.0.1", "--alternate", "127.0.0.2"}).outcome,
            ParseOutcome::Error);
  EXPECT_EQ(parse_options({"--primary", "10.0.0.1", "--alternate", "10.0.0.1"}).outcome,
            ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--port", "70000"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--port", "3479"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--error", "400"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--delay", "-1"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--frobnicate"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--events"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--error-first", "2"}).outcome, ParseOutcome::Error);  // needs --error
  EXPECT_EQ(parse_args({"--credential-uses", "0"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--tcp-slow", "5", "--tcp-silent"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--threads", "0"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--metrics", "host:9100"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--metrics", "10.0.0.1:0"}).outcome, ParseOutcome::Error);
  EXPECT_EQ(parse_args({"--credential-uses", "2", "--auth-secret", "s"}).outcome,
            ParseOutcome::Error);
  EXPECT_EQ(parse_options({"--help"}).outcome, ParseOutcome::Help);
}

// An option is covered only after its name is added to this list.
TEST(ServerOptions, UsageListsEveryOption) {
  const std::string usage = usage_text();
  for (const char* name :
       {"--primary", "--alternate", "--port", "--alt-port", "--require-credentials",
        "--credential-lifetime", "--drop-first", "--drop-change-requests", "--error",
        "--tcp-silent", "--delay", "--events", "--verbose", "--help", "--socket-buffer", "--xdp",
        "--rate-limit"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

// One time is used for all 100 calls, so no credential expires and each removal is an eviction:
// 100 issued less 8 kept gives 92. The set shows that names differ even from those already
// evicted.
TEST(ServerCredentials, FreshNamesNeverAllOnesAndBounded) {
  CredentialStore store(8, milliseconds(60000));
  const auto now = Clock::now();
  std::set<std::uint32_t> names;
  for (int i = 0; i < 100; ++i) {
    const auto credential = store.issue(now);
    ASSERT_TRUE(credential);
    EXPECT_NE(credential->username, 0xFFFFFFFFu);
    names.insert(credential->username);
    EXPECT_LE(store.size(), 8u);
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(store.evicted(), 92u);
}

// Times are passed in, so the test needs no sleep. The end of the lifetime is exclusive: at 999 ms
// the credential is found, at exactly 1000 ms it is not, and after that look-up the store no
// longer holds it.
TEST(ServerCredentials, ExpireAfterTheirLifetime) {
  CredentialStore store(8, milliseconds(1000));
  const auto now = Clock::now();
  const auto credential = store.issue(now);
  ASSERT_TRUE(credential);
  ASSERT_NE(store.find(credential->username, now + milliseconds(999)), nullptr);
  EXPECT_EQ(store.find(credential->username, now + milliseconds(1000)), nullptr);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.find(credential->username ^ 1u, now), nullptr);
}

// Gives handle_datagram all it needs without a socket. The context keeps pointers to the members,
// so a test can change options_ between two decide() calls and the next one sees it. GoogleTest
// builds a new object for each test, so counters and credentials start afresh.
class ServerBinding : public ::testing::Test {
 protected:
  ServerBinding() : credentials_(16, milliseconds(60000)) {
    options_.primary = 0x0A000001;
    options_.alternate = 0x0A000002;
    context_.options = &options_;
    context_.credentials = &credentials_;
    context_.faults_mutex = &faults_mutex_;
    context_.sources = &sources_;
    context_.transactions = &transactions_;
    context_.errors_given = &errors_given_;
    context_.sockets = {Endpoint{0x0A000001, 3478}, Endpoint{0x0A000001, 3479},
                        Endpoint{0x0A000002, 3478}, Endpoint{0x0A000002, 3479}};
    context_.advertised = context_.sockets;
  }

  Outcome decide(const Bytes& bytes, int on = 0, Endpoint source = {0xC0A80005, 5000}) {
    ParseError error = ParseError::None;
    const auto message = parse(bytes.data(), bytes.size(), &error);
    return handle_datagram(bytes.data(), message, error, on, source, Clock::now(), context_);
  }

  // The flag is separate from the value because a CHANGE-REQUEST of 0 is still an attribute, and
  // --drop-change-requests acts on it.
  static Bytes request(Order order, std::uint32_t change = 0, bool with_change = false) {
    Builder builder(order, msg::kBindingRequest, some_id());
    if (with_change) builder.add_u32(attr::kChangeRequest, change);
    return builder.bytes();
  }

  Options options_;
  CredentialStore credentials_;
  std::mutex faults_mutex_;
  SourceCounter sources_;
  SeenTransactions transactions_;
  std::atomic<std::uint64_t> errors_given_{0};
  BindingContext context_;
};

TEST_F(ServerBinding, ResponseCarriesTheThreeAddressesInTheRequestOrder) {
  for (const Order order : {Order::Network, Order::Lsb}) {
    const Outcome outcome = decide(request(order));
    ASSERT_EQ(outcome.action, Action::Answered);
    ASSERT_TRUE(outcome.reply);
    const auto response = parse(outcome.reply->bytes.data(), outcome.reply->bytes.size());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->order, order);
    EXPECT_EQ(response->type, msg::kBindingResponse);
    // The length field counts the header too: 20 bytes, and three addresses of 4 + 8 bytes each,
    // make 20 + 36 = 56.
    EXPECT_EQ(response->length, 56);
    EXPECT_EQ(response->transaction_id, some_id());
    EXPECT_EQ(*address_value(*response->find(attr::kMappedAddress), order),
              (Endpoint{0xC0A80005, 5000}));
    EXPECT_EQ(*address_value(*response->find(attr::kSourceAddress), order),
              (Endpoint{0x0A000001, 3478}));
    EXPECT_EQ(*address_value(*response->find(attr::kChangedAddress), order),
              (Endpoint{0x0A000002, 3479}));
    EXPECT_EQ(outcome.reply->to, (Endpoint{0xC0A80005, 5000}));
    EXPECT_EQ(outcome.reply->from_socket, 0);
  }
}

TEST_F(ServerBinding, AdvertisedAddressesGoInTheAttributesOnly) {
  // Behind a load balancer: the public pair in the attributes, the answer
  // still from the bound socket that CHANGE-REQUEST picks.
  context_.advertised = {Endpoint{0xCB00710A, 3478}, Endpoint{0xCB00710A, 3479},
                         Endpoint{0xCB00710B, 3478}, Endpoint{0xCB00710B, 3479}};
  // The request arrives on socket 0 and asks for the other port, so socket 1 answers.
  // SOURCE-ADDRESS is then advertised entry 1, but CHANGED-ADDRESS is entry 3, opposite the
  // receiving socket, and not entry 2, opposite the answering one.
  const Outcome outcome = decide(request(Order::Lsb, 2, true));
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(outcome.reply->from_socket, 1);
  const auto response = parse(outcome.reply->bytes.data(), outcome.reply->bytes.size());
  ASSERT_TRUE(response);
  EXPECT_EQ(*address_value(*response->find(attr::kSourceAddress), Order::Lsb),
            (Endpoint{0xCB00710A, 3479}));
  EXPECT_EQ(*address_value(*response->find(attr::kChangedAddress), Order::Lsb),
            (Endpoint{0xCB00710B, 3479}));
  const auto parsed = parse_args({"--advertise", "203.0.113.10,203.0.113.11"});
  ASSERT_EQ(parsed.outcome, ParseOutcome::Run) << parsed.message;
  EXPECT_EQ((*parsed.options.advertise)[1], 0xCB00710Bu);
  EXPECT_EQ(parse_args({"--advertise", "203.0.113.10"}).outcome, ParseOutcome::Error);
}

// Value 2 asks for the other port and 4 for the other address, which makes the expected index on
// XOR change / 2. From socket 3 with 6 it is 3 XOR 3 = 0, and from socket 2 with 2 it is 2 XOR 1 =
// 3.
TEST_F(ServerBinding, ChangeRequestChoosesTheAnsweringSocket) {
  EXPECT_EQ(decide(request(Order::Network, 0, true), 0).reply->from_socket, 0);
  EXPECT_EQ(decide(request(Order::Network, 2, true), 0).reply->from_socket, 1);
  EXPECT_EQ(decide(request(Order::Network, 4, true), 0).reply->from_socket, 2);
  EXPECT_EQ(decide(request(Order::Lsb, 6, true), 0).reply->from_socket, 3);
  EXPECT_EQ(decide(request(Order::Lsb, 6, true), 3).reply->from_socket, 0);
  EXPECT_EQ(decide(request(Order::Lsb, 2, true), 2).reply->from_socket, 3);
}

// Another port of the sender's own address is honoured. For another address the reply still goes
// out, but to the source, with the refusal noted in the outcome, so a request cannot steer answers
// to a third host.
TEST_F(ServerBinding, ResponseAddressOnlyTowardsTheSameHost) {
  Builder same(Order::Lsb, msg::kBindingRequest, some_id());
  same.add_address(attr::kResponseAddress, Endpoint{0xC0A80005, 6000});
  Outcome outcome = decide(same.bytes());
  EXPECT_FALSE(outcome.response_address_refused);
  EXPECT_EQ(outcome.reply->to, (Endpoint{0xC0A80005, 6000}));

  Builder other(Order::Lsb, msg::kBindingRequest, some_id());
  other.add_address(attr::kResponseAddress, Endpoint{0x08080808, 53});
  outcome = decide(other.bytes());
  EXPECT_TRUE(outcome.response_address_refused);
  EXPECT_EQ(outcome.reply->to, (Endpoint{0xC0A80005, 5000}));
}

// A request without credentials gets an error rather than silence, in the order it came in, so a
// client can read the code and tell what is wanted.
TEST_F(ServerBinding, CredentialsRequiredAnd400Sub2) {
  options_.require_credentials = true;
  for (const Order order : {Order::Network, Order::Lsb}) {
    const Outcome outcome = decide(request(order));
    ASSERT_EQ(outcome.action, Action::ErrorCredentials);
    const auto response = parse(outcome.reply->bytes.data(), outcome.reply->bytes.size());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, msg::kBindingErrorResponse);
    EXPECT_EQ(response->order, order);
    const auto error = error_value(*response->find(attr::kErrorCode), order);
    EXPECT_EQ(error->code, 400);
    EXPECT_EQ(error->sub_code, 2);
  }
}

// The test leaves require_credentials unset: integrity that is present is checked all the same. A
// wrong digest and an unknown name give the same action.
TEST_F(ServerBinding, GoodIntegrityIsAnsweredWithIntegrityBadOneWith400Sub2) {
  const auto credential = credentials_.issue(Clock::now());
  ASSERT_TRUE(credential);
  Builder good(Order::Lsb, msg::kBindingRequest, some_id());
  good.add_u32(attr::kUsername, credential->username);
  good.add_integrity(credential->password.data());
  Outcome outcome = decide(good.bytes());
  ASSERT_EQ(outcome.action, Action::AnsweredWithIntegrity) << outcome.detail;
  const auto response = parse(outcome.reply->bytes.data(), outcome.reply->bytes.size());
  ASSERT_TRUE(response);
  // The reply is signed with the request's own password, so the client can check it with what it
  // already holds.
  EXPECT_EQ(response->attributes.back().type, attr::kMessageIntegrity);
  EXPECT_EQ(check_integrity(outcome.reply->bytes.data(), *response, credential->password.data()),
            IntegrityResult::Good);

  Bytes bad = good.bytes();
  bad.back() ^= 0xFF;
  outcome = decide(bad);
  EXPECT_EQ(outcome.action, Action::ErrorCredentials);

  // XOR with a non-zero constant gives a name other than the issued one, and the store holds no
  // other. The digest is made with the real password, so the name is the only cause of the
  // refusal.
  Builder unknown(Order::Lsb, msg::kBindingRequest, some_id());
  unknown.add_u32(attr::kUsername, credential->username ^ 0x5A5A5A5Au);
  unknown.add_integrity(credential->password.data());
  EXPECT_EQ(decide(unknown.bytes()).action, Action::ErrorCredentials);
}

TEST_F(ServerBinding, FaultOptions) {
  options_.drop_first = 2;
  EXPECT_EQ(decide(request(Order::Network)).action, Action::DropFirst);
  EXPECT_EQ(decide(request(Order::Network)).action, Action::DropFirst);
  EXPECT_EQ(decide(request(Order::Network)).action, Action::Answered);
  // The count is kept per source: the first one lost two requests and had the third answered, and
  // a new source starts again with its own first.
  EXPECT_EQ(decide(request(Order::Network), 0, Endpoint{1, 2}).action, Action::DropFirst);
  options_.drop_first = 0;

  options_.drop_change_requests = true;
  // Even a value of 0 drops the request: the attribute's presence counts, not what it asks for.
  EXPECT_EQ(decide(request(Order::Network, 0, true)).action, Action::DropChangeRequest);
  EXPECT_EQ(decide(request(Order::Network)).action, Action::Answered);
  options_.drop_change_requests = false;

  options_.error = ErrorCode{600, 0, 0};
  // With 6 a normal answer would leave from socket 3, so the check below can tell the two apart.
  const Outcome outcome = decide(request(Order::Network, 6, true));
  ASSERT_EQ(outcome.action, Action::ErrorInjected);
  EXPECT_EQ(outcome.reply->from_socket, 0);  // errors leave from the receiving socket
  const auto response = parse(outcome.reply->bytes.data(), outcome.reply->bytes.size());
  EXPECT_EQ(error_value(*response->find(attr::kErrorCode), response->order)->code, 600);
}

TEST_F(ServerBinding, MalformedAndOtherTypesAreDropped) {
  EXPECT_EQ(decide(Bytes(10, 0)).action, Action::DropMalformed);
  Builder response(Order::Network, msg::kBindingResponse, some_id());
  // Responses must not be answered, or two servers could keep answering each other. A
  // shared-secret request, which is served over TCP, is dropped on this path too.
  EXPECT_EQ(decide(response.bytes()).action, Action::DropNotRequest);
  Builder secret(Order::Lsb, msg::kSharedSecretRequest, some_id());
  EXPECT_EQ(decide(secret.bytes()).action, Action::DropNotRequest);
  Builder odd(Order::Network, msg::kBindingRequest, some_id());
  // CHANGE-REQUEST normally holds a 4-byte number; add_bytes builds one with a length of 2, which
  // must count as malformed rather than be read as a number.
  const std::uint8_t two[2] = {0, 6};
  odd.add_bytes(attr::kChangeRequest, two, 2);
  EXPECT_EQ(decide(odd.bytes()).action, Action::DropMalformed);
}

// 1000 senders against a limit of 10: the memory used must not grow with the number of addresses
// seen.
TEST(ServerSourceCounter, StaysBounded) {
  SourceCounter counter(10);
  for (std::uint32_t i = 0; i < 1000; ++i) counter.among_first(Endpoint{i, 1}, 5);
  EXPECT_LE(counter.size(), 10u);
}

TEST(ServerSeenTransactions, FirstTimeOnlyAndBounded) {
  SeenTransactions seen(10);
  TransactionId id = some_id();
  EXPECT_TRUE(seen.first_time(id));
  EXPECT_FALSE(seen.first_time(id));
  id[15] ^= 1;  // IDs differing in one byte are different transactions
  EXPECT_TRUE(seen.first_time(id));
  // Byte 0 takes 0 to 99 and was 0xA0 = 160 before, so these are 100 new IDs for a set limited to
  // 10.
  for (std::uint8_t i = 0; i < 100; ++i) {
    id[0] = i;
    seen.first_time(id);
  }
  EXPECT_LE(seen.size(), 10u);
}

TEST(ServerSharedSecret, FramingAndAnswerInTheRequestOrder) {
  std::size_t length = 0;
  Builder request(Order::Lsb, msg::kSharedSecretRequest, some_id());
  const Bytes& bytes = request.bytes();
  // Low byte first, the type 0x0002 is 02 00 and the length 0x0014 = 20 is 14 00.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x02, 0x00, 0x14, 0x00}));
  // TCP may deliver a request in pieces, so one byte short of the header's 20 must give NeedMore
  // and not an error. The length is read only after Complete.
  EXPECT_EQ(tcp_request_progress(bytes.data(), 19, &length), TcpProgress::NeedMore);
  EXPECT_EQ(tcp_request_progress(bytes.data(), 20, &length), TcpProgress::Complete);
  EXPECT_EQ(length, 20u);
  // The bytes 01 10 read low byte first are 0x1001 = 4097. Only 20 bytes are present, yet the
  // result is already Malformed, so an oversized request is refused without waiting for the rest.
  Bytes huge = bytes;
  huge[2] = 0x01;
  huge[3] = 0x10;  // 4097
  EXPECT_EQ(tcp_request_progress(huge.data(), huge.size(), &length), TcpProgress::Malformed);

  CredentialStore store(4, milliseconds(1000));
  for (const Order order : {Order::Network, Order::Lsb}) {
    Builder req(order, msg::kSharedSecretRequest, some_id());
    const auto message = parse(req.bytes().data(), req.bytes().size());
    ASSERT_TRUE(message);
    const auto outcome = answer_shared_secret(*message, store, Clock::now());
    ASSERT_TRUE(outcome.answered);
    const auto answer = parse(outcome.bytes.data(), outcome.bytes.size());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->order, order);
    EXPECT_EQ(answer->transaction_id, some_id());
    // Header 20, USERNAME 4 + 4 and PASSWORD 4 + 20 make 52, the amount fetch_credentials in the
    // harness waits for.
    EXPECT_EQ(answer->length, 52);
    EXPECT_EQ(*u32_value(*answer->find(attr::kUsername), order), *outcome.username);
    ASSERT_NE(answer->find(attr::kPassword), nullptr);
    EXPECT_EQ(answer->find(attr::kPassword)->length, 20);
    // The name must be in the store once the answer exists, or the client's next signed request
    // would be refused.
    ASSERT_NE(store.find(*outcome.username, Clock::now()), nullptr);
  }
  Builder binding(Order::Lsb, msg::kBindingRequest, some_id());
  const auto message = parse(binding.bytes().data(), binding.bytes().size());
  EXPECT_FALSE(answer_shared_secret(*message, store, Clock::now()).answered);
}

}  // namespace
}  // namespace stunc_server
