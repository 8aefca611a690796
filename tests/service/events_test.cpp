// The --events file under an operator's tools: a size cap with one older
// file kept, and SIGHUP for logrotate.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace stunc_server::testing {
namespace {

std::size_t line_count(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

off_t file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

void answered(UdpClient& client, const ServerProcess& server, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(exchange(client, binding_request(Order::Network, random_transaction_id()),
                         server.a1p1()));
  }
}

TEST(ServerEvents, FileIsRotatedAtItsSizeKeepingOneOlderFile) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--events-max-size", "4096"})) << server.error();
  const std::string older = server.events_path() + ".1";
  UdpClient client(3);
  // About 500 bytes an event: two rotations, so the first .1 is replaced.
  answered(client, server, 30);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LE(file_size(server.events_path()), 4096);
  EXPECT_LE(file_size(older), 4096);
  EXPECT_GT(file_size(older), 2048);
  const std::size_t kept = line_count(server.events_path()) + line_count(older);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 30u);
  EXPECT_NE(server.stderr_text().find(" events_dropped=0"), std::string::npos)
      << server.stderr_text();
  unlink(older.c_str());
}

TEST(ServerEvents, SighupOpensTheFileAgainByItsName) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  const std::string moved = server.events_path() + ".moved";
  UdpClient client(3);
  answered(client, server, 2);
  // What logrotate does: move the file, then signal.
  for (int i = 0; i < 100 && line_count(server.events_path()) < 2; ++i) usleep(10000);
  ASSERT_EQ(std::rename(server.events_path().c_str(), moved.c_str()), 0);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  for (int i = 0; i < 100 && file_size(server.events_path()) < 0; ++i) usleep(10000);
  answered(client, server, 3);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(line_count(moved), 2u);
  EXPECT_EQ(line_count(server.events_path()), 3u);
  unlink(moved.c_str());
}

}  // namespace
}  // namespace stunc_server::testing
