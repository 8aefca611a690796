// Shared pieces of the transport tests: a stand-in for the dispatcher that
// keeps a copy of every record handed to it, and small socket checks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "library_reset.h"
#include "module/stun_types.h"

namespace transport_test {

struct SeenRecord {
    uint32_t ulSenderNode, ulSenderModule, ulReceiverNode, ulReceiverModule;
    uint16_t usLength;
    uint8_t  aucSrcIP[4];
    uint16_t usSrcPort;
    uint8_t  ucWireOrder;
    std::vector<uint8_t> message;   // usLength - 24 bytes
    uint32_t ulLiveAllocs;          // allocator's live blocks during dispatch
};

// Forgets what was seen and opens the gate.
void ResetDispatch();
// Waits up to timeoutMs for n records in all; returns what was seen.
std::vector<SeenRecord> WaitForRecords(size_t n, int timeoutMs);
// While closed, the dispatcher holds the receive task inside its first call
// from then on.
void CloseGate();
void OpenGate();
// True once the dispatcher is held at the closed gate.
bool WaitUntilHeld(int timeoutMs);
// Runs after each record is seen (and past the gate), on the receive task;
// an empty function removes it.
void SetDispatchHook(std::function<void(STUN_SOCKET_MSG *)> hook);
// The library's own dispatcher, for a hook that lets a record through.
void RealDispatch(STUN_SOCKET_MSG *pstRecord);

// The process may open raw IPv4 sockets.
bool HaveRawSocketPrivilege();
// Descriptors open in this process.
int CountOpenFds();
// Closes a socket from BindUdp.
void CloseFd(int fd);
// Nothing holds addr:port: a bind without address reuse succeeds.
bool PortIsFree(uint32_t addr, uint16_t port);
// A UDP socket bound to addr:port, with or without address reuse; -1 when
// the bind fails.
int BindUdp(uint32_t addr, uint16_t port, bool reuse);

// Closes what the library's endpoints and raw socket hold, so a case can
// start them again.
void CloseLibrarySockets();

// The cases open the library's sockets and its receive task themselves, not
// through a start: the end of each ends the task and closes them before the
// library is returned to its state at load.
class TransportTest : public testnet::LibraryTest {
protected:
    void TearDown() override;
    // The module, the endpoints on ulLocal and the receive task; the case is
    // skipped without the raw-socket privilege.
    void StartEndpoints(uint32_t ulLocal);
};

}  // namespace transport_test
