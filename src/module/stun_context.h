/* The module context: every module-wide variable of the library.
 *
 * Words that several tasks read and write (the application's threads, the
 * receive task, the timer tasks) are atomics. Node fields, the pending
 * mapped-address table, the result record and the credentials are touched
 * only while gSTUN_mtxFSM is held, which every event handler takes whole. */
#ifndef STUN_CONTEXT_H
#define STUN_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "module/stun_types.h"
#include "platform/zam_socket.h"

extern std::atomic<uint32_t> gSTUN_ulLocalIP;
extern std::atomic<uint32_t> gSTUN_ulServerIP;
extern std::atomic<uint16_t> gSTUN_usServerPort;
extern std::atomic<uint16_t> gSTUN_ausSignallingPort[2];
extern std::atomic<uint16_t> gSTUN_ausMediaPort[4];
extern std::atomic<uint32_t> gSTUN_ulNatType;
extern std::atomic<uint16_t> gSTUN_usBindingTime;
extern std::atomic<uint32_t> gSTUN_ulMappedIP;
extern std::atomic<uint16_t> gSTUN_usMappedPort;
extern std::atomic<uint32_t> gSTUN_ulNetworkOrder;
/* The server's framing (STUN_FRAMING_*) and kind (STUN_SERVER_*), learned
 * from its answers; both start unknown with every STUN_SetServerInfo. */
extern std::atomic<uint32_t> gSTUN_ulServerFraming;
extern std::atomic<uint32_t> gSTUN_ulServerKind;
/* The NAT tests the latest classification sent: bit n for state n (2 to 6). */
extern std::atomic<uint32_t> gSTUN_ulNatTestsRun;
extern std::atomic<uint32_t> gSTUN_ulMsgIntegrity;
extern std::atomic<uint32_t> gSTUN_ulUserName;
extern uint8_t               gSTUN_aucPassword[STUN_PASSWORD_LEN];
extern std::atomic<uint32_t> gSTUN_ulBindingTimeShrink;
extern std::atomic<uint16_t> gSTUN_usHeartBeatCount;
/* The heartbeat's chain of ticks in force; ticks of any other end. */
extern std::atomic<uint32_t> gSTUN_ulHeartBeatChain;
extern STUN_FSM_NODE        *gSTUN_pstFSM;
extern std::atomic<int32_t>  gSTUN_ulRandomSeed;
extern STUN_EXT_ADDR_REQ     gSTUN_astExtAddrReq[STUN_EXT_ADDR_REQ_MAX];
extern std::atomic<uint8_t>  gSTUN_ucExtAddrReqCount;
extern STUN_EXT_ADDR_RESULT  gSTUN_stExtAddrResult;
extern std::atomic<uint32_t> gSTUN_ulExtAddrResultReady;
extern std::atomic<uint16_t> gSTUN_usExtAddrWaitCount;
extern uint8_t              *gSTUN_pcUDPSockPktBuff;
extern uint8_t              *gSTUN_pcTCPSockPktBuff;
extern const uint16_t        gSTUN_usUDPSockCount;
extern ZAM_SOCKET            gSTUN_aulUDPSock[2];
extern ZAM_SOCKET            gSTUN_ulRawSock;
extern ZAM_SOCKET            gSTUN_ulTCPSock;
extern STUN_TIMER_MSG        gSTUN_stBindingTimeTimerMsg;
extern STUN_TIMER_MSG        gSTUN_stHeartBeatTimerMsg;
extern std::atomic<FILE *>   gSTUN_pfLogFile;
extern std::atomic<uint8_t>  gSTUN_ucLogLevel;

/* Set once phase 1 (tables and buffers) and phase 6 (sockets and receive
 * task) have succeeded; the exports that need them check these first. */
extern std::atomic<uint32_t> gSTUN_ulTablesReady;
extern std::atomic<uint32_t> gSTUN_ulSocketsReady;
extern std::atomic<uint32_t> gSTUN_ulInitialized;

/* The one lock over the transaction table and the state beside it (the
 * pending mapped-address table, the result record, the credentials). It
 * guards state, never a wait: nothing sleeps, connects, receives, closes a
 * connection or looks up a name while it is held. It is not recursive: an
 * event takes it once (std::lock_guard<STUN_TABLE_LOCK>), and the functions
 * it calls say "Lock held" and take nothing themselves. The holder is
 * noted so that the waiting calls can check that none holds it. */
struct STUN_TABLE_LOCK {
    std::mutex mtx;
    void lock();
    void unlock();
};
extern STUN_TABLE_LOCK       gSTUN_mtxFSM;

#endif /* STUN_CONTEXT_H */
