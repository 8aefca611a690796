// What operators rely on: stateless credentials across instances, the
// secret read again on SIGHUP, Prometheus metrics, periodic counts, --user.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "integrity.h"

namespace stunc_server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A secret file under /tmp that lives as long as this object: the constructor writes it, write()
// replaces its contents under the same path, and the destructor removes it. The server is given
// only the path, so a test can change the secret beneath a running server and then signal it.
class SecretFile {
 public:
  // The process ID and a counter make up the path, so neither a second test process nor a second
  // SecretFile in this one shares it; process 4321 gets /tmp/stunc-server-secret-4321-0 first,
  // then -1.
  explicit SecretFile(const std::string& contents)
      : path_("/tmp/stunc-server-secret-" + std::to_string(getpid()) + "-" +
              std::to_string(counter_++)) {
    write(contents);
  }
  ~SecretFile() { unlink(path_.c_str()); }
  // The temporary stream truncates the file and closes it at the end of the statement, so a signal
  // sent after write() returns finds the new contents flushed.
  void write(const std::string& contents) const { std::ofstream(path_) << contents; }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Sends one request signed with the credentials and gives the error found in the reply. The tests
// read an empty result as accepted and a value as refused.
std::optional<ErrorCode> signed_exchange(UdpClient& client, const Endpoint& server,
                                         const Credentials& credentials) {
  const auto reply = exchange(client, signed_request(Order::Lsb, random_transaction_id(),
                                                     credentials),
                              server);
  // Silence must not look like acceptance, which is the empty result. The zeros fail a check for
  // no error as well as the checks for code 400 or sub-code 2.
  if (!reply) return ErrorCode{0, 0, 0};  // no answer at all: never expected
  return error_of(*reply);
}

// The issuer and the other instance share nothing but the secret file, so a credential good at
// both shows that the name and the secret are enough to check it.
TEST(ServerStateless, CredentialsFromOneInstanceAreGoodAtAnotherUntilTheyExpire) {
  const std::string key = "a secret of more than sixteen bytes";
  // The file ends in a newline while the HMAC below is keyed without it, so the passwords match
  // only if the server leaves the newline out of the secret.
  SecretFile secret(key + "\n");
  ServerProcess issuer;
  ServerProcess other;
  // Two seconds of lifetime keep short the wait for expiry at the end of the test.
  ASSERT_TRUE(issuer.start({"--auth-secret", secret.path(), "--credential-lifetime", "2",
                            "--threads", "2"}))
      << issuer.error();
  ASSERT_TRUE(other.start_on(5, 6, {"--auth-secret", secret.path(), "--require-credentials",
                                    "--threads", "2"}))
      << other.error();

  const auto credentials = fetch_credentials(issuer.a1p1(), Order::Network);
  ASSERT_TRUE(credentials);
  // The name is the expiry time, the password HMAC-SHA1(secret, the name's bytes).
  const auto now = static_cast<std::uint32_t>(time(nullptr));
  // Read against the test's own clock: with now at 1000, a name from 1002 to 1004 passes, the
  // lifetime itself plus up to two seconds of slack.
  EXPECT_GE(credentials->username, now + 2);
  EXPECT_LE(credentials->username, now + 4);
  // The HMAC covers bytes, not a number, so the name is laid out high byte first whatever the
  // host's order: 0x01020304 becomes 01 02 03 04.
  const std::uint8_t name[4] = {
      static_cast<std::uint8_t>(credentials->username >> 24),
      static_cast<std::uint8_t>(credentials->username >> 16),
      static_cast<std::uint8_t>(credentials->username >> 8),
      static_cast<std::uint8_t>(credentials->username)};
  std::array<std::uint8_t, 20> expected{};
  unsigned length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), name, 4, expected.data(), &length);
  EXPECT_EQ(credentials->password, expected);

  UdpClient client(3);
  // Fetched in network order and used here low byte first, so the credential has to hold across
  // byte orders as well as across instances.
  const auto reply = exchange(
      client, signed_request(Order::Lsb, random_transaction_id(), *credentials), other.a1p1());
  ASSERT_TRUE(reply);
  const auto message = parse(reply->bytes.data(), reply->bytes.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, msg::kBindingResponse);
  // The reply is signed too. This instance was never handed the password, so a good signature
  // means it derived the same one from the name and the secret.
  EXPECT_EQ(check_integrity(reply->bytes.data(), *message, credentials->password.data()),
            IntegrityResult::Good);

  // A stored credential of an instance without the secret means nothing here.
  ServerProcess stored;
  // Started without --auth-secret, and on numbers of its own because the other two servers are
  // still running.
  ASSERT_TRUE(stored.start_on(4, 3, {"--threads", "1"})) << stored.error();
  const auto foreign = fetch_credentials(stored.a1p1(), Order::Lsb);
  ASSERT_TRUE(foreign);
  const auto refused = signed_exchange(client, other.a1p1(), *foreign);
  ASSERT_TRUE(refused);
  // The same sub-code as for an expired credential further down.
  EXPECT_EQ(refused->sub_code, 2);

  // Expired: refused by both.
  std::this_thread::sleep_for(std::chrono::seconds(credentials->username - now + 1));
  // The sleep lasts username - now + 1 seconds, three to five within the bounds checked above,
  // which puts the clock past the name. The issuer runs without --require-credentials and still
  // has to refuse a signed request whose credential has expired.
  for (const ServerProcess* server : {&issuer, &other}) {
    const auto error = signed_exchange(client, server->a1p1(), *credentials);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 400);
    EXPECT_EQ(error->sub_code, 2);
  }
  EXPECT_EQ(issuer.stop(), 0);
  EXPECT_EQ(other.stop(), 0);
}

// Two reloads in one server: a usable secret replaces the old one and ends its credentials, then
// an unusable one changes nothing.
TEST(ServerStateless, SighupReadsTheSecretAgain) {
  SecretFile secret("the first secret, long enough");
  ServerProcess server;
  ASSERT_TRUE(server.start({"--auth-secret", secret.path(), "--threads", "2"})) << server.error();
  const auto before = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(before);
  UdpClient client(3);
  // The baseline: without proof that this credential was accepted first, its refusal after the
  // signal would show nothing.
  EXPECT_FALSE(signed_exchange(client, server.a1p1(), *before));

  // The file has to change before the signal goes out, since the signal is what makes the server
  // read it.
  secret.write("the second secret, long enough too");
  kill(server.pid(), SIGHUP);
  // The signal is handled at some later moment, so the test polls stderr every 20 ms. The deadline
  // turns a reload that never comes into a failed assertion instead of a hang.
  const auto deadline = Clock::now() + milliseconds(3000);
  while (server.stderr_text().find("read again") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(server.stderr_text().find("--auth-secret read again"), std::string::npos);
  // The password in hand came from the first secret and the server now derives another for the
  // same name, so the old credential stops working at once, with no period in which both secrets
  // count.
  const auto old_one = signed_exchange(client, server.a1p1(), *before);
  ASSERT_TRUE(old_one);
  EXPECT_EQ(old_one->sub_code, 2);
  const auto after = fetch_credentials(server.a1p1(), Order::Lsb);
  ASSERT_TRUE(after);
  EXPECT_FALSE(signed_exchange(client, server.a1p1(), *after));

  // A secret that cannot be read leaves the one in force.
  secret.write("short");
  // The file now holds 5 bytes, below the 16 that the start-up message in the next test names as
  // the minimum.
  kill(server.pid(), SIGHUP);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_NE(server.stderr_text().find("the secret in force stays"), std::string::npos);
  // Still accepted, so the second secret stayed in use after the failed reload.
  EXPECT_FALSE(signed_exchange(client, server.a1p1(), *after));
  // Stopped before the last search, so that the text searched also covers what the server writes
  // while it shuts down.
  EXPECT_EQ(server.stop(), 0);
  // Never the secret itself in the output.
  EXPECT_EQ(server.stderr_text().find("second secret"), std::string::npos);
}

// The contents are 9 bytes long, under the minimum of 16. At start there is no earlier secret to
// keep, so start() has to fail, unlike the failed reload above.
TEST(ServerStateless, BadSecretFileIsRefusedAtStart) {
  SecretFile secret("too short");
  ServerProcess server;
  EXPECT_FALSE(server.start({"--auth-secret", secret.path()}));
  EXPECT_NE(server.error().find("16 to 65536 bytes"), std::string::npos) << server.error();
}

// Letters, digits, underscore and colon, with no digit in front: "up" and "a:b_1" pass, "5xx" and
// the empty string do not. parse_sample holds label names to the same rule.
bool is_metric_name(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    // The cast matters because isalnum is undefined for a negative char, which a byte above 0x7f
    // can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

// The labels keep their braces, so that name + labels gives back the series as printed and can
// serve as a map key.
struct Sample {
  std::string name;
  std::string labels;  // as written, braces included
  double value = 0;
};

// One sample line: name, an optional {label="value",...} set, a space and
// a number.
std::optional<Sample> parse_sample(const std::string& line) {
  Sample sample;
  std::size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  // The name runs up to the first brace or space. An empty line gives an empty name and is refused
  // on the next line.
  sample.name = line.substr(0, i);
  if (!is_metric_name(sample.name)) return std::nullopt;
  if (i < line.size() && line[i] == '{') {
    // The first closing brace ends the set and each comma ends a pair, so this parser is for label
    // values that hold neither.
    const std::size_t close = line.find('}', i);
    if (close == std::string::npos) return std::nullopt;
    // For a{b="c"} 1 the braces are at 1 and 7: the labels are the 7 characters {b="c"}, and the 5
    // between the braces are split into pairs.
    sample.labels = line.substr(i, close + 1 - i);
    std::istringstream pairs(line.substr(i + 1, close - i - 1));
    for (std::string pair; std::getline(pairs, pair, ',');) {
      // The shortest pair is b="", two quotes after the equals sign, hence equals + 3. The size is
      // tested before the quotes are looked at; without it, b=" would pass with one quote serving
      // as both.
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos || !is_metric_name(pair.substr(0, equals)) ||
          pair.size() < equals + 3 || pair[equals + 1] != '"' || pair.back() != '"') {
        return std::nullopt;
      }
    }
    i = close + 1;
  }
  if (i >= line.size() || line[i] != ' ' || i + 1 >= line.size()) return std::nullopt;
  const std::string value = line.substr(i + 1);
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so the whole text has to be consumed: "12"
  // passes, while "12x" or a number followed by a timestamp does not.
  sample.value = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size()) return std::nullopt;
  return sample;
}

// Gives the whole answer, status line and headers included. A failed connection or send gives an
// empty string, which fails the callers' checks of the status line.
std::string http_get(const Endpoint& to, const std::string& path) {
  TcpClient tcp;
  if (!tcp.connect_to(to, 3)) return "";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!tcp.send(Bytes(request.begin(), request.end()))) return "";
  const Bytes answer = tcp.receive(1 << 20, milliseconds(2000));
  return std::string(answer.begin(), answer.end());
}

TEST(ServerMetrics, ScrapedCountsParseAsPrometheusText) {
  ServerProcess server;
  const Endpoint metrics{loopback(1), 9464};
  // An interface that does not exist: the XDP series are there, not attached.
  ASSERT_TRUE(server.start({"--threads", "2", "--metrics", loopback_text(1) + ":9464", "--xdp",
                            "nosuch0"}))
      << server.error();
  std::vector<std::unique_ptr<UdpClient>> clients;
  // The clients are kept in the vector, so all 32 sockets stay open together and no two requests
  // come from the same one.
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<UdpClient>(3 + i % 2));
    ASSERT_TRUE(exchange(*clients.back(), binding_request(Order::Lsb, random_transaction_id()),
                         server.a1p1()));
  }
  const std::string answer = http_get(metrics, "/metrics");
  // rfind with position 0 is a prefix test. It is asserted because the body is cut out after the
  // headers just below.
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);

  std::set<std::string> declared;
  std::set<std::string> helped;
  std::set<std::string> workers;
  std::map<std::string, double> single;
  double answered = 0;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      EXPECT_NE(space, std::string::npos) << line;
      // insert() reports false for a name already in the set, which catches a second HELP for one
      // metric.
      EXPECT_TRUE(helped.insert(rest.substr(0, space)).second) << "helped twice: " << line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(is_metric_name(name)) << line;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_TRUE(declared.insert(name).second) << "declared twice: " << line;
      continue;
    }
    // Whatever is neither HELP nor TYPE has to be a sample, so a blank line or another kind of
    // comment fails here.
    const auto sample = parse_sample(line);
    ASSERT_TRUE(sample) << "not Prometheus text: '" << line << "'";
    // Looked up while reading, not at the end, so a TYPE or HELP that comes after its samples
    // fails too.
    EXPECT_EQ(declared.count(sample->name), 1u) << "no TYPE before: " << line;
    EXPECT_EQ(helped.count(sample->name), 1u) << "no HELP before: " << line;
    single[sample->name + sample->labels] = sample->value;
    if (sample->name == "stunc_server_answered_total") {
      answered += sample->value;
      workers.insert(sample->labels);
    }
  }
  // The sum over the workers, as the test does not fix which of them answers a request.
  EXPECT_EQ(answered, 32u);
  // Both workers need a line of their own, even one that has answered nothing.
  EXPECT_EQ(workers, (std::set<std::string>{"{worker=\"0\"}", "{worker=\"1\"}"}));
  EXPECT_EQ(single["stunc_server_workers"], 2);
  // Presence is checked apart from the value: operator[] gives 0 for a missing key, so the check
  // for 0 below would pass without the series.
  EXPECT_EQ(single.count("stunc_server_xdp_attached"), 1u) << body;
  EXPECT_EQ(single["stunc_server_xdp_attached"], 0);
  EXPECT_EQ(single.count("stunc_server_xdp_packets_total{verdict=\"answered_rfc5389\"}"), 1u)
      << body;
  EXPECT_EQ(single.count("stunc_server_socket_drops_total{worker=\"1\",socket=\"" +
                         to_string(server.a2p2()) + "\"}"),
            1u)
      << body;
  EXPECT_EQ(single["stunc_server_build_info{version=\"" STUNC_VERSION "\"}"], 1) << body;
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(single["stunc_server_start_time_seconds"], now - 60) << body;
  EXPECT_LE(single["stunc_server_start_time_seconds"], now) << body;
  EXPECT_EQ(http_get(metrics, "/other").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(server.stop(), 0);

  // The text format's own linter, where Debian's prometheus package is there.
  if (system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed: lint not run";
  }
  const std::string path = "/tmp/stunc-server-metrics-" + std::to_string(getpid());
  // The stream is closed within this statement, so promtool reads the complete body. The server
  // has already stopped and is not needed for the lint.
  std::ofstream(path) << body;
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  std::string lint;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) lint.append(chunk, got);
    EXPECT_EQ(pclose(pipe), 0) << lint;
  } else {
    ADD_FAILURE() << "cannot run promtool";
  }
  unlink(path.c_str());
  // Both the exit status and the output count: a hint printed with status 0 still fails.
  EXPECT_EQ(lint, "") << lint;
}

TEST(ServerOperations, StatsIntervalPrintsCountsAndRate) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "1", "--stats-interval", "1"})) << server.error();
  UdpClient client(3);
  ASSERT_TRUE(exchange(client, binding_request(Order::Lsb, random_transaction_id()),
                       server.a1p1()));
  const auto deadline = Clock::now() + milliseconds(3000);
  // One line is due every second, so a deadline of three seconds leaves room for a slow start.
  while (server.stderr_text().find("answers_per_second=") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  const std::string text = server.stderr_text();
  // The space after answered=1 keeps answered=10 from matching.
  EXPECT_NE(text.find("stunc-server: stats udp_datagrams=1 answered=1 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("answers_per_second="), std::string::npos);
  EXPECT_EQ(server.stop(), 0);
  // Every line the running server writes carries its time in UTC,
  // 2026-12-25T12:00:00.123Z.
  const auto stamped = [](const std::string& line) {
    // A pattern compared position by position: d stands for any digit and every other character
    // for itself, which works because the fixed text has no d of its own.
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ stunc-server: ";
    // Shorter lines are turned away first, so the loop never indexes past the end of the line.
    if (line.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
    }
    const std::string rest = line.substr(form.size());
    return rest.rfind("stats ", 0) == 0 || rest.rfind("summary ", 0) == 0;
  };
  // Read again after stop(), so that the summary line is in it.
  std::istringstream lines(server.stderr_text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(stamped(line)) << line;
  }
  // At least one stats line and the summary; with no lines at all the loop would pass without
  // checking anything.
  EXPECT_GE(count, 2);
}

// Binding comes before the change of user, so the sockets must go on working once the process has
// no privileges left.
TEST(ServerOperations, UserDropsRootAfterBinding) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "2", "--user", "nobody"})) << server.error();
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  std::string line;
  std::string uid;
  std::string caps;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) uid = line;
    if (line.rfind("CapEff:", 0) == 0) caps = line;
  }
  // The four numbers are the real, effective, saved and filesystem user IDs. All must have
  // changed, because a saved ID of 0 would let the process become root again.
  EXPECT_EQ(uid, "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(caps, "CapEff:\t0000000000000000");
  UdpClient client(3);
  EXPECT_TRUE(exchange(client, binding_request(Order::Lsb, random_transaction_id()),
                       server.a1p1()));
  // Credentials are still issued after the change of user, not just binding answers.
  EXPECT_TRUE(fetch_credentials(server.a1p1(), Order::Lsb));
  EXPECT_EQ(server.stop(), 0);

  ServerProcess unknown;
  EXPECT_FALSE(unknown.start({"--user", "no-such-user-here"}));
  EXPECT_NE(unknown.error().find("no such user"), std::string::npos);
}

}  // namespace
}  // namespace stunc_server::testing
