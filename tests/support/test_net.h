// Loopback fixtures: every test process gets 127.x.y.z addresses of its own,
// so tests that bind the library's fixed ports run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace testnet {

// Network-order address 127.a.b.host, where a.b come from the process ID.
uint32_t LoopbackAddress(uint8_t host);
std::string ToString(uint32_t addrNetworkOrder);

// Why a test that needs the library's sockets is skipped.
extern const char kNeedsRawSocket[];

// STUN_Initialize on addr; false when the library could not open its sockets
// (the raw socket needs root or CAP_NET_RAW).
bool StartLibrary(uint32_t addr);

// Polls cond every millisecond for up to timeoutMs real milliseconds.
bool WaitFor(const std::function<bool()> &cond, int timeoutMs = 8000);

// A plain UDP socket bound to addr:port (port 0 picks one), for scripted peers.
class UdpPeer {
public:
    UdpPeer(uint32_t addr, uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    uint32_t addr() const { return addr_; }
    bool SendTo(uint32_t addr, uint16_t port, const std::vector<uint8_t> &bytes);
    // Waits up to timeoutMs real milliseconds for one datagram.
    bool Receive(std::vector<uint8_t> &bytes, uint32_t &fromAddr, uint16_t &fromPort,
                 int timeoutMs);

private:
    int fd_ = -1;
    uint32_t addr_ = 0;
    uint16_t port_ = 0;
};

// A peer on peerAddr sends a bare Binding Request to local:3478 and gets an
// answer within 2 s: the library's receive task runs there.
bool PeerIsAnswered(uint32_t peerAddr, uint32_t local);

}  // namespace testnet
