// What the journal gets from stunc-server: each line with its priority and
// without a second time, the configuration file's errors with their line;
// the signals it has no use for.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "process.h"

namespace stunc_server::testing {
namespace {

struct Finished {
  int status = -1;
  std::string stderr_text;
};

std::string temp_path(const char* what) {
  static int counter = 0;
  return "/tmp/stunc-server-journal-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + what;
}

// Under the journal; SIGTERM ends it run_ms after its ready line.
Finished run_under_journal(const std::vector<std::string>& arguments, int run_ms = 0) {
  Launched server(arguments, true);
  if (server.ready()) usleep(static_cast<useconds_t>(run_ms) * 1000);
  Finished finished;
  finished.status = server.stop();
  finished.stderr_text = server.stderr_text();
  return finished;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string write_config(const std::string& text) {
  const std::string path = temp_path(".conf");
  std::ofstream(path) << text;
  return path;
}

TEST(ServerJournal, ConfigurationErrorIsOneErrorLineNamingItsPlace) {
  const std::string config = write_config("# addresses\nprimary " + loopback_text(1) +
                                          "\nthreads many\n");
  const Finished run = run_under_journal({"--config", config});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.stderr_text, "<3>" + config +
                                 ":3: --threads needs a number from 1 to 256 (stunc-server "
                                 "--help lists the options)\n");
  unlink(config.c_str());
}

TEST(ServerJournal, ConfigurationWithoutAddressSaysWhereToSetIt) {
  // As the package ships it: every option commented out.
  const std::string config = write_config("#primary 192.0.2.1\n#alternate 192.0.2.2\n");
  const Finished run = run_under_journal({"--config", config});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.stderr_text.rfind("<3>no address to serve: set primary in " + config, 0), 0u)
      << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1) << "one line";
  unlink(config.c_str());
}

TEST(ServerJournal, LinesCarryTheirPriorityAndNoTime) {
  const std::string config = write_config("primary " + loopback_text(1) + "\nalternate " +
                                          loopback_text(2) + "\n");
  const Finished run = run_under_journal({"--config", config, "--stats-interval", "1"}, 1500);
  EXPECT_EQ(run.status, 0);
  // The stats line short, the summary whole.
  EXPECT_EQ(run.stderr_text.rfind("<6>stats answers_per_second=0 datagrams=0 answers=0 errors=0 "
                                  "dropped=0 lost=0\n<6>summary udp_datagrams=0 ",
                                  0),
            0u)
      << run.stderr_text;

  // Below the level nothing is written.
  const Finished quiet = run_under_journal({"--config", config, "--log-level", "warning"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.stderr_text, "");
  unlink(config.c_str());
}

TEST(ServerJournal, CommandLineWinsOverTheFile) {
  // Alone, the file's ports are the same one and refused.
  const std::string config = write_config("primary " + loopback_text(1) + "\nalternate " +
                                          loopback_text(2) + "\nport 3478\nalt-port = 3478\n");
  EXPECT_EQ(run_under_journal({"--config", config}).status, 2);
  const Finished wins = run_under_journal({"--config", config, "--alt-port", "3479"});
  EXPECT_EQ(wins.status, 0) << wins.stderr_text;
  unlink(config.c_str());
}

TEST(ServerStatsJson, EveryCountAtEachIntervalAndAtTheEnd) {
  const std::string path = temp_path(".json");
  Launched server({"--primary", loopback_text(1), "--stats-json", path, "--stats-interval", "1"},
                  false);
  ASSERT_TRUE(server.ready()) << server.stderr_text();
  UdpClient client(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                         Endpoint{loopback(1), 3478}));
  }
  std::string text;
  for (int i = 0; i < 300 && text.find("\"answered\":3,") == std::string::npos; ++i) {
    usleep(10000);
    text = slurp(path);
  }
  EXPECT_EQ(text.rfind("{\"time\":\"", 0), 0u) << text;
  EXPECT_NE(text.find(",\"udp_datagrams\":3,\"answered\":3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"socket_drops\":0"), std::string::npos) << text;
  ASSERT_TRUE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                       Endpoint{loopback(1), 3478}));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(slurp(path).find(",\"udp_datagrams\":4,"), std::string::npos) << slurp(path);
  unlink(path.c_str());
}

TEST(ServerSignals, UsrSignalsAreIgnored) {
  Launched server({"--primary", loopback_text(1)}, false);
  ASSERT_TRUE(server.ready()) << server.stderr_text();
  for (const int number : {SIGUSR1, SIGUSR2}) ASSERT_EQ(kill(server.pid(), number), 0);
  UdpClient client(3);
  EXPECT_TRUE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                       Endpoint{loopback(1), 3478}));
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace stunc_server::testing
