#include "test_net.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"
#include "transport/zam_net.h"

namespace testnet {

#if defined(_WIN32)
// Winsock serves no socket before its start-up, and the scripted peers are
// made before the library starts.
const bool kSocketLibraryStarted = (ZAM_StartSocketLibrary(), true);
#endif

namespace {
void CloseSocket(int fd)
{
    ZAM_CloseSocket(static_cast<ZAM_SOCKET>(fd));
}
}  // namespace

const char kNeedsRawSocket[] =
    "STUN_Initialize could not open its sockets: the raw socket needs root (CAP_NET_RAW)";

bool StartLibrary(uint32_t addr)
{
    STUN_Initialize(addr);
    // The outcome is read from the library's global ready flag, not from the call itself.
    if (gSTUN_ulSocketsReady.load() == 1) {
        return true;
    }
    // Only a missing privilege may skip a case: with the raw socket at hand,
    // a start that failed found a port it needs taken, and that fails it.
    ZAM_SOCKET raw = ZAM_OpenRawUdpSocket();
    if (raw != ZAM_INVALID_SOCKET) {
        ZAM_CloseSocket(raw);
        ADD_FAILURE() << "STUN_Initialize could not open its sockets although the raw socket "
                         "opens: a port it needs is taken";
    }
    return false;
}

bool WaitFor(const std::function<bool()> &cond, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so even a timeout of 0 tries it once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

uint32_t LoopbackAddress(uint8_t host)
{
    uint32_t pid = static_cast<uint32_t>(getpid());
    // PID 4660 (0x1234) gives a = 1 + 18 % 250 = 19 and b = 0x34 = 52, so host 1 is 127.19.52.1.
    // The 1 + keeps a in 1..250, clear of 127.0.x.x. PIDs 64000 apart share a and b.
    uint8_t a = static_cast<uint8_t>(1 + (pid >> 8) % 250);
    uint8_t b = static_cast<uint8_t>(pid & 0xFF);
    uint8_t bytes[4] = {127, a, b, host};
    uint32_t addr;
    static_assert(sizeof addr == sizeof bytes, "IPv4");
    // Copying the bytes as they stand gives network order on any host, with no htonl.
    __builtin_memcpy(&addr, bytes, sizeof addr);
    return addr;
}

std::string ToString(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

UdpPeer::UdpPeer(uint32_t addr, uint16_t port) : addr_(addr)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        return;
    }
    int one = 1;
    // Winsock takes the option value as char, POSIX as void.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        CloseSocket(fd_);
        // Back to -1 so that ok() reports the failure and the destructor does not close the
        // descriptor a second time.
        fd_ = -1;
        return;
    }
    socklen_t len = sizeof sa;
    // With port 0 the system chooses at bind, so the real port has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0) {
        CloseSocket(fd_);
    }
}

bool UdpPeer::SendTo(uint32_t addr, uint16_t port, const std::vector<uint8_t> &bytes)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    // A datagram goes out whole or not at all; any other count, -1 included, is a failure.
    return sendto(fd_, reinterpret_cast<const char *>(bytes.data()), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sa),
                  sizeof sa) == static_cast<ssize_t>(bytes.size());
}

bool UdpPeer::Receive(std::vector<uint8_t> &bytes, uint32_t &fromAddr, uint16_t &fromPort,
                      int timeoutMs)
{
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    // A timeout (0) and a poll error (-1) both end as false, with the output arguments untouched.
    if (poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    bytes.resize(2048);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd_, reinterpret_cast<char *>(bytes.data()), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sa),
                         &len);
    if (n < 0) {
        return false;
    }
    // Cut to what arrived; an empty datagram is a success with no bytes.
    bytes.resize(static_cast<size_t>(n));
    fromAddr = sa.sin_addr.s_addr;
    fromPort = ntohs(sa.sin_port);
    return true;
}

bool PeerIsAnswered(uint32_t peerAddr, uint32_t local)
{
    UdpPeer peer(peerAddr, 0);
    std::vector<uint8_t> request(20, 0);
    request[1] = 0x01;
    request[3] = 20;
    std::vector<uint8_t> answer;
    uint32_t from = 0;
    uint16_t port = 0;
    return peer.ok() && peer.SendTo(local, 3478, request) && peer.Receive(answer, from, port, 2000);
}

}  // namespace testnet
