// The library as a plugin host uses it: loaded, started, stopped and
// unloaded again and again in one process. Each round must leave no thread,
// descriptor or mapping of the library behind, or a later round (or the
// process) fails: a thread left running in unloaded code crashes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "stunc.h"

namespace {

int Entries(const char *dir)
{
    int count = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d) != nullptr) {
            ++count;
        }
        closedir(d);
    }
    return count;
}

// 127.a.b.host of this process, so that parallel tests keep apart.
uint32_t Loopback(uint8_t host)
{
    uint32_t pid = static_cast<uint32_t>(getpid());
    return htonl(0x7F000000u | ((pid & 0xFFFFu) << 8) | host);
}

struct Calls {
    decltype(&STUN_Initialize) init;
    decltype(&STUN_SetServerInfo) server;
    decltype(&STUNC_Stop) stop;
};

template <typename F>
bool Find(void *lib, const char *name, F &out)
{
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

TEST(Unload, ThousandStartStopUnloadCyclesLeaveNothing)
{
    // Taken after the first round: a sanitizer's runtime starts a thread of
    // its own with the first thread the library starts.
    int threads = -1;
    const int fds = Entries("/proc/self/fd");
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        void *lib = dlopen(STUNC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        Calls c{};
        ASSERT_TRUE(Find(lib, "STUN_Initialize", c.init) && Find(lib, "STUN_SetServerInfo", c.server) &&
                    Find(lib, "STUNC_Stop", c.stop));
        // Two addresses in turn: a new start may take another address.
        ASSERT_EQ(c.init(Loopback(static_cast<uint8_t>(1 + round % 2))), 0u);
        // Nobody answers there: retransmission, lifetime and heartbeat
        // timers are all pending when the stop comes.
        ASSERT_EQ(c.server(0, Loopback(9)), 0u);
        ASSERT_EQ(c.stop(), 0u);
        ASSERT_EQ(dlclose(lib), 0);
        ASSERT_EQ(dlopen(STUNC_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library stayed mapped after dlclose";
        // A joined thread's entry may outlive the join by a moment.
        for (int i = 0; i < 1000 && Entries("/proc/self/task") != threads; ++i) {
            usleep(1000);
        }
        if (round == 0) {
            threads = Entries("/proc/self/task");
        }
        ASSERT_EQ(Entries("/proc/self/task"), threads);
        ASSERT_EQ(Entries("/proc/self/fd"), fds);
    }
}

}  // namespace
