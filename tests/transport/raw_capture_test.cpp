// Heartbeats on the wire, read back by tshark with IPv4 and UDP checksum
// validation on: a decoder that owes nothing to the library.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "module/stun_context.h"
#include "module/stun_module.h"
#include "test_net.h"
#include "transport/stun_transport.h"
#include "transport_support.h"

extern char **environ;

using namespace transport_test;

namespace {

// Tries each PATH directory in turn for an executable of that name, which lets the test skip
// instead of fail where the tool is not installed. An unset PATH falls back to the two usual
// directories.
bool OnPath(const std::string &tool)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + tool).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A file that cannot be opened reads as an empty string, so a caller can poll for output before
// the child has written any.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process with stdout and stderr in files; killed by PID if still
// running when it goes out of scope.
class Child {
public:
    Child(const std::vector<std::string> &args, const std::string &out, const std::string &err)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions take effect in the child only: descriptors 1 and 2 are opened on the
        // files, and the test's own output stays where it was.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char *> argv;
        for (const std::string &a : args) {
            // The pointers borrow from args, which outlives the spawn call. The cast is needed
            // because the argument array is declared with non-const char pointers.
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        // posix_spawnp returns an error number instead of setting errno. After a failure pid_ is
        // -1, so running() is false at once, and the initial status_ of -1 does not count as a
        // normal exit, so Wait() returns false too.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { Stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool running()
    {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs and its PID once it has ended. That
        // call also reaps the child, so pid_ is cleared here: the system may reuse the number, and
        // a later Stop() must not signal a stranger.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }
    // Waits up to timeoutMs for it to exit by itself; true when it did,
    // with status 0. Stopped otherwise.
    bool Wait(int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running()) {
            if (std::chrono::steady_clock::now() >= end) {
                Stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached only once running() is false. Death by a signal counts as failure, as does a
        // nonzero exit code.
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    void Stop()
    {
        // Does nothing for a child already reaped or never started, so the destructor may call it
        // after Wait(). The blocking waitpid leaves no zombie and means the child has finished
        // with its files on return.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array. On
        // failure path_ stays empty, which the test checks.
        char pattern[] = "/tmp/stunc-capture-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        // rmdir removes only an empty directory, so a new output file in the test must be added to
        // this list as well.
        for (const char *name : {"/capture.pcap", "/capture.err", "/capture.out", "/fields.out",
                                 "/fields.err"}) {
            unlink((path_ + name).c_str());
        }
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::vector<uint8_t> Heartbeat(uint8_t tag, size_t size)
{
    // Wire order: type 0x0001, then the length, whose high byte is fixed at 0, so size must fit in
    // one byte. It must also be at least 20, or the resize below would cut the header. Size 28
    // gives 4 + 16 tagged bytes + 8 of filler.
    std::vector<uint8_t> m = {0x00, 0x01, 0x00, static_cast<uint8_t>(size)};
    for (uint8_t i = 0; i < 16; ++i) {
        m.push_back(static_cast<uint8_t>(tag + i));
    }
    m.resize(size, 0x5A);
    return m;
}

// The case opens the library's sockets and receive task itself.
class RawHeartbeat : public transport_test::TransportTest {};

}  // namespace

TEST_F(RawHeartbeat, PacketsOnTheWireCarryTheLibrarysHeadersAndChecksums)
{
    if (!HaveRawSocketPrivilege()) {
        GTEST_SKIP() << "needs the raw-socket privilege (CAP_NET_RAW) to send raw packets";
    }
    if (!OnPath("tshark")) {
        GTEST_SKIP() << "needs tshark to decode the packets (package tshark)";
    }
    const uint32_t local = testnet::LoopbackAddress(1);
    const uint32_t server = testnet::LoopbackAddress(2);
    testnet::UdpPeer peer(server, 0);
    ASSERT_TRUE(peer.ok());
    gSTUN_ulLocalIP = local;
    ASSERT_EQ(STUN_InitialModule(1), 0u);
    ASSERT_EQ(STUN_InitUDPSocket(), 1u);
    gSTUN_ulServerIP = server;
    gSTUN_usServerPort = peer.port();

    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string pcap = dir.path() + "/capture.pcap";
    const std::string filter = "udp and src host " + testnet::ToString(local) + " and dst host " +
                               testnet::ToString(server) + " and dst port " +
                               std::to_string(peer.port());
    Child capture({"tshark", "-n", "-i", "lo", "-f", filter, "-c", "3", "-a", "duration:30",
                   "-w", pcap},
                  dir.path() + "/capture.out", dir.path() + "/capture.err");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (ReadFile(dir.path() + "/capture.err").find("Capture started") == std::string::npos) {
        ASSERT_TRUE(capture.running()) << ReadFile(dir.path() + "/capture.err");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tshark did not start capturing";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Two heartbeats as the heartbeat code sends them, and an odd payload.
    struct Sent {
        uint16_t srcPort;
        std::vector<uint8_t> payload;
    };
    const Sent sent[] = {{3478, Heartbeat(0x10, 28)}, {40004, Heartbeat(0x30, 28)},
                         {40005, Heartbeat(0x50, 29)}};
    for (const Sent &s : sent) {
        std::vector<uint8_t> msg = s.payload;
        uint32_t result =
            s.payload.size() == 28
                ? STUN_SendRawHeartBeat(msg.data(), 28, local, s.srcPort)
                : STUN_BuildRawPacket(gSTUN_ulRawSock, msg.data(), 29, local, s.srcPort, server,
                                      peer.port());
        EXPECT_EQ(result, 0u);
        // The peer's socket takes it only when its UDP checksum is right.
        std::vector<uint8_t> got;
        uint32_t from = 0;
        uint16_t fromPort = 0;
        ASSERT_TRUE(peer.Receive(got, from, fromPort, 2000)) << s.srcPort;
        EXPECT_EQ(from, local);
        EXPECT_EQ(fromPort, s.srcPort);
        EXPECT_EQ(got, s.payload);
    }
    ASSERT_TRUE(capture.Wait(10000)) << "the three packets were not all captured\n"
                                      << ReadFile(dir.path() + "/capture.err");

    Child decode({"tshark", "-n", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o",
                  "udp.check_checksum:TRUE", "-T", "fields", "-E", "separator=,", "-e",
                  "ip.checksum.status", "-e", "udp.checksum.status", "-e", "ip.src", "-e",
                  "ip.dst", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "ip.ttl", "-e",
                  "ip.id", "-e", "ip.flags", "-e", "ip.dsfield", "-e", "ip.proto", "-e",
                  "ip.hdr_len", "-e", "ip.len", "-e", "udp.length"},
                 dir.path() + "/fields.out", dir.path() + "/fields.err");
    ASSERT_TRUE(decode.Wait(20000)) << ReadFile(dir.path() + "/fields.err");

    // Checksum status 1 is "Good" for both.
    std::stringstream expected;
    for (const Sent &s : sent) {
        expected << "1,1," << testnet::ToString(local) << "," << testnet::ToString(server) << ","
                 << s.srcPort << "," << peer.port() << ",128,0x1234,0x00,0x00,17,20,"
                 << s.payload.size() + 28 << "," << s.payload.size() + 8 << "\n";
    }
    EXPECT_EQ(ReadFile(dir.path() + "/fields.out"), expected.str());
}
