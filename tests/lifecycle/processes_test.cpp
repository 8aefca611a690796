// The library in processes of its own, as applications run it: two on one
// address, one without any privilege, one that moves to a new address.
// stunc-server serves on 127.a.b.2 and .3; every process started here is
// ended by its PID.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stunc.h"
#include "test_net.h"

extern char **environ;

namespace {

std::string BinDir()
{
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

// A child with its standard input and output on pipes.
class Child {
public:
    bool Start(const std::vector<std::string> &args)
    {
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (std::string &a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // What it printed until a line holding `until` (or its end), within the
    // given real milliseconds.
    std::string Read(const std::string &until, int timeoutMs)
    {
        pollfd fd{out_, POLLIN, 0};
        char c = 0;
        while (text_.find(until) == std::string::npos && poll(&fd, 1, timeoutMs) > 0 &&
               read(out_, &c, 1) == 1) {
            text_ += c;
        }
        return text_;
    }

    void CloseInput()
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }

    // Exit status once it ends by itself, -1 when it had to be killed.
    int Wait(int timeoutMs)
    {
        CloseInput();
        for (int i = 0; i < timeoutMs / 10 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

    ~Child()
    {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string text_;
};

std::string Addr(uint8_t host)
{
    return testnet::ToString(testnet::LoopbackAddress(host));
}

std::vector<std::string> Probe(std::vector<std::string> args)
{
    args.insert(args.begin(), BinDir() + "start_probe");
    return args;
}

class Processes : public ::testing::Test {
protected:
    void StartServer(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {BinDir() + "stunc-server", "--primary", Addr(2),
                                         "--alternate", Addr(3)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.Start(args));
        ASSERT_NE(server_.Read("\n", 10000).find('\n'), std::string::npos)
            << "stunc-server did not say it was ready";
    }
    Child server_;
};

// The first process holds the address; the second is refused with the
// reason, and starts on an address of its own.
TEST_F(Processes, SecondProcessOnTheSameAddressDoesNotStart)
{
    Child first;
    ASSERT_TRUE(first.Start(Probe({Addr(1), "hold"})));
    std::string out = first.Read("holding", 10000);
    ASSERT_NE(out.find("init 0\n"), std::string::npos) << out;

    Child second;
    ASSERT_TRUE(second.Start(Probe({Addr(1)})));
    EXPECT_EQ(second.Wait(10000), 0);
    out = second.Read("stopped", 1000);
    EXPECT_NE(out.find("init 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("note 13 40 start: port 3478 or 3479 on this address is held by another "
                       "process\n"),
              std::string::npos)
        << out;

    Child elsewhere;
    ASSERT_TRUE(elsewhere.Start(Probe({Addr(4)})));
    EXPECT_EQ(elsewhere.Wait(10000), 0);
    EXPECT_NE(elsewhere.Read("stopped", 1000).find("init 0\n"), std::string::npos);
    EXPECT_EQ(first.Wait(10000), 0);
}

// As nobody, with no capability at all: the start works and says once that
// the application ports' heartbeats are off; classification and mapped
// addresses work.
TEST_F(Processes, WithoutPrivilegeAllButTheApplicationPortsHeartbeatsWork)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a process as nobody";
    }
    StartServer();
    Child probe;
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                                     "--no-new-privs"};
    for (const std::string &a : Probe({Addr(1), Addr(2)})) {
        args.push_back(a);
    }
    ASSERT_TRUE(probe.Start(args));
    EXPECT_EQ(probe.Wait(120000), 0);
    std::string out = probe.Read("stopped", 1000);
    EXPECT_NE(out.find("init 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("note 13 42 "), std::string::npos) << out;
    EXPECT_EQ(out.find("note 13 42 "), out.rfind("note 13 42 ")) << "told once: " << out;
    EXPECT_NE(out.find("nat 0 status"), std::string::npos) << "open Internet on loopback: " << out;
    EXPECT_NE(out.find("mapped 0 " + Addr(1) + " 40000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("state running 1 heartbeats 0 keepalive "), std::string::npos) << out;
}

// Running on one address, a start on another says so; after a stop it
// starts there and classifies again.
TEST_F(Processes, AStartOnANewAddressAfterAStopClassifies)
{
    StartServer();
    Child probe;
    ASSERT_TRUE(probe.Start(Probe({Addr(1), Addr(2), Addr(4)})));
    EXPECT_EQ(probe.Wait(120000), 0);
    std::string out = probe.Read("stopped", 1000);
    EXPECT_NE(out.find("nat 0 status"), std::string::npos) << out;
    EXPECT_NE(out.find("other 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("init2 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("nat2 0 status"), std::string::npos) << out;
    EXPECT_NE(out.find("mapped 0 " + Addr(4) + " 40000\n"), std::string::npos) << out;
}

// Mapped-address calls from several threads at once: each call gets the
// answers for its own ports. The times are printed for the record, not
// judged (run it with loss on the path to see that none waits for
// another's retransmissions).
TEST_F(Processes, ConcurrentMappedCallsEachGetTheirOwnPorts)
{
    StartServer();
    const uint32_t local = testnet::LoopbackAddress(1);
    ASSERT_EQ(STUN_Initialize(local), 0u);
    ASSERT_EQ(STUN_SetServerInfo(0, testnet::LoopbackAddress(2)), 0u);
    uint32_t type = STUN_NAT_UNKNOWN;
    for (int i = 0; i < 20 && STUN_GetNatType(0, &type) != 0; ++i) {
    }
    ASSERT_NE(type, STUN_NAT_UNKNOWN);

    auto call = [local](uint16_t first, double *seconds) {
        const uint16_t ports[2] = {first, static_cast<uint16_t>(first + 1)};
        STUN_EXT_ADDR_ENTRY out[2] = {};
        const auto start = std::chrono::steady_clock::now();
        uint32_t rc = STUN_GetMappedIPAttr(0, 2, ports, out);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(rc, 0u);
        // Newest first, each with its own public port (no NAT on loopback).
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(out[i].usLocalPort, ports[1 - i]);
            EXPECT_EQ(out[i].usMappedPort, ports[1 - i]);
            EXPECT_EQ(out[i].ulMappedIP, local);
        }
    };
    double alone = 0;
    call(41000, &alone);
    double times[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(call, static_cast<uint16_t>(41100 + 10 * t), &times[t]);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::printf("one call alone %.2f s; four at once %.2f %.2f %.2f %.2f s\n", alone, times[0],
                times[1], times[2], times[3]);
    EXPECT_EQ(STUNC_Stop(), 0u);
}

}  // namespace
