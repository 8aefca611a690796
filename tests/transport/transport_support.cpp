#include "transport_support.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

namespace transport_test {
namespace {
// Guards the variables below. Waiters for records, for a held task and for an open gate share
// s_cv, which is why every wake-up is notify_all.
std::mutex s_mtx;
std::condition_variable s_cv;
std::vector<SeenRecord> s_seen;
// Set by the test to ask for a stop; s_held is the receive task's reply that it has actually
// stopped.
bool s_gateClosed = false;
bool s_held = false;
std::function<void(STUN_SOCKET_MSG *)> s_hook;
}  // namespace

void ResetDispatch()
{
    // As start-up does: received messages go to the (wrapped) dispatcher.
    STUN_SetEntryPoints();
    std::lock_guard<std::mutex> lock(s_mtx);
    s_seen.clear();
    s_gateClosed = false;
    s_held = false;
    s_hook = nullptr;
    // Wakes a task still held at the gate, which would otherwise sleep on although the gate is now
    // open.
    s_cv.notify_all();
}

void SetDispatchHook(std::function<void(STUN_SOCKET_MSG *)> hook)
{
    std::lock_guard<std::mutex> lock(s_mtx);
    // Takes effect from the next record that reads it: a dispatch already past that point runs its
    // own copy of the former hook.
    s_hook = std::move(hook);
}

std::vector<SeenRecord> WaitForRecords(size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(s_mtx);
    // The result of the wait is ignored: on a timeout the caller gets the shorter list and checks
    // its size. A timeout of 0 returns what is there now.
    s_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [n] { return s_seen.size() >= n; });
    return s_seen;
}

void CloseGate()
{
    std::lock_guard<std::mutex> lock(s_mtx);
    s_gateClosed = true;
}

void OpenGate()
{
    std::lock_guard<std::mutex> lock(s_mtx);
    s_gateClosed = false;
    s_cv.notify_all();
}

bool WaitUntilHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(s_mtx);
    return s_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return s_held; });
}

bool HaveRawSocketPrivilege()
{
    // Opening one is the check itself; any failure counts as no privilege, whatever errno says.
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (fd < 0) {
        return false;
    }
    CloseFd(fd);
    return true;
}

void CloseFd(int fd)
{
    ZAM_CloseSocket(static_cast<ZAM_SOCKET>(fd));
}

int CountOpenFds()
{
#if defined(_WIN32)
    // Sockets are kernel handles there; the count moves with them.
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
#else
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (dirent *e = readdir(d)) {
        // Skips the entries "." and "..", which are not descriptors.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n - 1;  // the directory stream itself
#endif
}

int BindUdp(uint32_t addr, uint16_t port, bool reuse)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    if (reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // addr is already in network order and is stored as it is, while port comes in host order and
    // is converted.
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        CloseFd(fd);
        return -1;
    }
    return fd;
}

bool PortIsFree(uint32_t addr, uint16_t port)
{
    // Binding without reuse matters: with it, the bind could succeed beside another holder that
    // also set reuse.
    int fd = BindUdp(addr, port, false);
    if (fd < 0) {
        return false;
    }
    CloseFd(fd);
    return true;
}

void CloseLibrarySockets()
{
    // Slots holding 0 or -1 count as not open. Each is set to -1 afterwards, so a second call
    // closes nothing twice.
    if (gSTUN_ulRawSock > 0) {
        ZAM_CloseSocket(gSTUN_ulRawSock);
    }
    gSTUN_ulRawSock = -1;
    for (auto &sock : gSTUN_aulUDPSock) {
        if (sock > 0) {
            ZAM_CloseSocket(sock);
        }
        sock = -1;
    }
}

void TransportTest::StartEndpoints(uint32_t ulLocal)
{
    if (!HaveRawSocketPrivilege()) {
        GTEST_SKIP() << "needs the raw-socket privilege (CAP_NET_RAW) to open the endpoints";
    }
    ResetDispatch();
    gSTUN_ulLocalIP = ulLocal;
    ASSERT_EQ(STUN_InitialModule(1), 0u);
    ASSERT_EQ(STUN_InitUDPSocket(), 1u);
}

void TransportTest::TearDown()
{
    OpenGate();
    if (gSTUN_aulUDPSock[0] > 0) {
        STUN_StopReceiveTask();
    }
    ZAM_JoinThreads();
    CloseLibrarySockets();
    LibraryTest::TearDown();
    ResetDispatch();
}

}  // namespace transport_test

// With --wrap the linker resolves the __real_ prefix to the library's own definition. The name is
// already mangled, so extern "C" keeps the compiler from mangling it again.
extern "C" void __real__Z23STUN_ProcessStunMessageP15STUN_SOCKET_MSG(STUN_SOCKET_MSG *pstRecord);

void transport_test::RealDispatch(STUN_SOCKET_MSG *pstRecord)
{
    // Goes past the wrapper, so a hook that calls this neither records the message twice nor
    // enters itself.
    __real__Z23STUN_ProcessStunMessageP15STUN_SOCKET_MSG(pstRecord);
}

// The dispatcher as the transport executable sees it (linked with --wrap):
// a copy of each record, taken while the record is alive.
extern "C" void __wrap__Z23STUN_ProcessStunMessageP15STUN_SOCKET_MSG(STUN_SOCKET_MSG *pstRecord)
{
    using namespace transport_test;
    SeenRecord seen{};
    seen.ulSenderNode = pstRecord->ulSenderNode;
    seen.ulSenderModule = pstRecord->ulSenderModule;
    seen.ulReceiverNode = pstRecord->ulReceiverNode;
    seen.ulReceiverModule = pstRecord->ulReceiverModule;
    seen.usLength = pstRecord->usLength;
    std::memcpy(seen.aucSrcIP, &pstRecord->ulSrcIP, 4);
    seen.usSrcPort = pstRecord->usSrcPort;
    seen.ucWireOrder = pstRecord->ucWireOrder;
    // A length below the base would make the end pointer lie before the start. With a base of 24,
    // a usLength of 44 gives the 20 bytes of a bare STUN header.
    if (pstRecord->usLength >= STUN_SOCKET_MSG_LEN_BASE) {
        seen.message.assign(pstRecord->aucMessage,
                            pstRecord->aucMessage + (pstRecord->usLength - STUN_SOCKET_MSG_LEN_BASE));
    }
    seen.ulLiveAllocs = ZAM_GetLiveAllocCount();

    std::unique_lock<std::mutex> lock(s_mtx);
    s_seen.push_back(std::move(seen));
    s_cv.notify_all();
    if (s_gateClosed) {
        s_held = true;
        s_cv.notify_all();
        // The wait releases s_mtx while the task is held, which lets the test read records and
        // open the gate.
        s_cv.wait(lock, [] { return !s_gateClosed; });
        s_held = false;
    }
    // Copied under the lock and called after unlocking: a hook may block for long or use the
    // functions above, which take the same mutex.
    std::function<void(STUN_SOCKET_MSG *)> hook = s_hook;
    lock.unlock();
    if (hook) {
        hook(pstRecord);
    }
}
