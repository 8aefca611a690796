// Credentials that the server stops accepting, against stunc-server itself on
// loopback: the library on 127.a.b.1, the server's two addresses on
// 127.a.b.2 and 127.a.b.3. The server is started and stopped by PID.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "library_reset.h"
#include "test_net.h"
#include "transport/stun_transport.h"

extern char **environ;

namespace {

// stunc-server from the build next to this test, until the test ends.
class Server {
public:
    bool Start(const std::vector<std::string> &extra)
    {
        char self[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            return false;
        }
        std::string path(self, static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + "stunc-server";
        std::vector<std::string> args = {path, "--primary", testnet::ToString(testnet::LoopbackAddress(2)),
                                         "--alternate", testnet::ToString(testnet::LoopbackAddress(3))};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        // The first line says the server is ready.
        pollfd fd{out[0], POLLIN, 0};
        char c = 0;
        bool ready = false;
        while (poll(&fd, 1, 10000) > 0 && read(out[0], &c, 1) == 1) {
            if (c == '\n') {
                ready = true;
                break;
            }
        }
        close(out[0]);
        return ready;
    }

    ~Server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class CredentialRenewal : public testnet::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        local_ = testnet::LoopbackAddress(1);
        if (!testnet::StartLibrary(local_)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        STUN_SetTcpLocalAddress(local_);
    }

    uint32_t local_ = 0;
};

// The first call runs on fresh credentials. Before the second call they
// expire; the server answers each request with 400/2 at its
// RESPONSE-ADDRESS, and the library fetches new credentials and sends each
// request again from its own port within the same call, so the caller gets
// each port's own mapping.
TEST_F(CredentialRenewal, ExpiredCredentialsAreRenewedWithinTheCall)
{
    Server server;
    ASSERT_TRUE(server.Start({"--require-credentials", "--credential-lifetime", "2"}));
    STUN_SetServerInfo(0, testnet::LoopbackAddress(2));
    uint32_t type = 0;
    ASSERT_TRUE(testnet::WaitFor([] { return gSTUN_ulNatType.load() != STUN_NAT_UNKNOWN; },
                                 10000));
    ASSERT_EQ(STUN_GetNatType(0, &type), 0u);
    EXPECT_EQ(type, STUN_NAT_OPEN_INTERNET);
    const uint32_t firstUser = gSTUN_ulUserName.load();
    ASSERT_NE(firstUser, STUN_NO_USER_NAME);

    const uint16_t ports[2] = {41000, 41002};
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        STUN_EXT_ADDR_ENTRY out[2] = {};
        ASSERT_EQ(STUN_GetMappedIPAttr(0, 2, ports, out), 0u);
        for (int i = 0; i < 2; ++i) {
            // Newest first; loopback maps every port to itself.
            EXPECT_EQ(out[i].usLocalPort, ports[1 - i]);
            EXPECT_EQ(out[i].usMappedPort, ports[1 - i]) << "answered for another port";
            EXPECT_EQ(out[i].ulMappedIP, local_);
        }
        if (call == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        }
    }
    EXPECT_NE(gSTUN_ulUserName.load(), firstUser) << "the credentials were renewed";
}

}  // namespace
