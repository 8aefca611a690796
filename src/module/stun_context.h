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
#include "platform/zam_thread_safety.h"

/* The one lock over the transaction table and the state beside it (the
 * pending mapped-address table, the result record, the credentials). It
 * guards state, never a wait: nothing sleeps, connects, receives, closes a
 * connection or looks up a name while it is held. It is not recursive; who
 * takes it and who needs it held is stated once, in engine/stun_engine.h.
 * The holder is also noted at run time, so that the waiting calls can check
 * that none holds it. */
struct STUN_CAPABILITY("mutex") STUN_TABLE_LOCK {
    std::mutex mtx;
    void lock() STUN_ACQUIRE();
    void unlock() STUN_RELEASE();
};
extern STUN_TABLE_LOCK       gSTUN_mtxFSM;

/* The table lock for one scope; unlock() and lock() let a holder leave it
 * to others around a wait. */
class STUN_SCOPED_CAPABILITY STUN_TABLE_GUARD {
public:
    explicit STUN_TABLE_GUARD(STUN_TABLE_LOCK &stLock) STUN_ACQUIRE(stLock) : m_stLock(stLock)
    {
        m_stLock.lock();
    }
    ~STUN_TABLE_GUARD() STUN_RELEASE()
    {
        if (m_bHeld) {
            m_stLock.unlock();
        }
    }
    STUN_TABLE_GUARD(const STUN_TABLE_GUARD &) = delete;
    STUN_TABLE_GUARD &operator=(const STUN_TABLE_GUARD &) = delete;
    void unlock() STUN_RELEASE()
    {
        m_stLock.unlock();
        m_bHeld = false;
    }
    void lock() STUN_ACQUIRE()
    {
        m_stLock.lock();
        m_bHeld = true;
    }

private:
    STUN_TABLE_LOCK &m_stLock;
    bool             m_bHeld = true;
};

extern std::atomic<uint32_t> gSTUN_ulLocalIP;
extern std::atomic<uint32_t> gSTUN_ulServerIP;
extern std::atomic<uint16_t> gSTUN_usServerPort;
extern std::atomic<uint16_t> gSTUN_ausSignallingPort[2];
extern std::atomic<uint16_t> gSTUN_ausMediaPort[4];
extern std::atomic<uint32_t> gSTUN_ulNatType;
/* The classification's status (STUN_NAT_STATUS_*) and, when it ended without
 * a type, the code it was told with; both reset by every STUN_SetServerInfo. */
extern std::atomic<uint32_t> gSTUN_ulNatTypeStatus;
extern std::atomic<uint32_t> gSTUN_ulNatTypeReason;
extern std::atomic<uint16_t> gSTUN_usBindingTime;
extern std::atomic<uint32_t> gSTUN_ulMappedIP;
extern std::atomic<uint16_t> gSTUN_usMappedPort;
extern std::atomic<uint32_t> gSTUN_ulNetworkOrder;
/* The server's framing (STUN_FRAMING_*) and kind (STUN_SERVER_*), learned
 * from its answers; both start unknown with every STUN_SetServerInfo. */
extern std::atomic<uint32_t> gSTUN_ulServerFraming;
extern std::atomic<uint32_t> gSTUN_ulServerKind;
/* When a NAT test last left the main port for the server, in library ms. */
extern std::atomic<uint64_t> gSTUN_ullNatTestSentMs;
/* The NAT tests the latest classification sent: bit n for state n (2 to 6). */
extern std::atomic<uint32_t> gSTUN_ulNatTestsRun;
extern std::atomic<uint32_t> gSTUN_ulMsgIntegrity;
extern std::atomic<uint32_t> gSTUN_ulUserName;
extern std::atomic<uint32_t> gSTUN_ulBindingTimeShrink;
extern std::atomic<uint16_t> gSTUN_usHeartBeatCount;
/* The heartbeat's chain of ticks in force; ticks of any other end. */
extern std::atomic<uint32_t> gSTUN_ulHeartBeatChain;
/* The pointer and every node it reaches: the analysis checks both. */
extern STUN_FSM_NODE        *gSTUN_pstFSM STUN_GUARDED_BY(gSTUN_mtxFSM)
    STUN_PT_GUARDED_BY(gSTUN_mtxFSM);
extern std::atomic<int32_t>  gSTUN_ulRandomSeed;
extern std::atomic<uint8_t>  gSTUN_ucExtAddrReqCount;
extern std::atomic<uint32_t> gSTUN_ulExtAddrResultReady;
extern std::atomic<uint16_t> gSTUN_usExtAddrWaitCount;
extern uint8_t              *gSTUN_pcUDPSockPktBuff;
extern uint8_t              *gSTUN_pcTCPSockPktBuff;
extern const uint16_t        gSTUN_usUDPSockCount;
extern ZAM_SOCKET            gSTUN_aulUDPSock[2];
extern ZAM_SOCKET            gSTUN_ulRawSock;
extern ZAM_SOCKET            gSTUN_ulTCPSock;

/* The guarded arrays and the result record live in module/stun_context.cpp
 * alone and are reached through these, each requiring the table lock: an
 * array handed to memset or memcpy decays to a pointer, which the analysis
 * no longer follows, but it does check the call that yields it. The names
 * stay those of the words they stand for. */
typedef uint8_t           STUN_PASSWORD_BYTES[STUN_PASSWORD_LEN];
typedef STUN_EXT_ADDR_REQ STUN_EXT_ADDR_REQ_TABLE[STUN_EXT_ADDR_REQ_MAX];
STUN_PASSWORD_BYTES     &STUN_ContextPassword(void) STUN_REQUIRES(gSTUN_mtxFSM);
STUN_EXT_ADDR_REQ_TABLE &STUN_ContextExtAddrReq(void) STUN_REQUIRES(gSTUN_mtxFSM);
STUN_EXT_ADDR_RESULT    &STUN_ContextExtAddrResult(void) STUN_REQUIRES(gSTUN_mtxFSM);
#define gSTUN_aucPassword     (STUN_ContextPassword())
#define gSTUN_astExtAddrReq   (STUN_ContextExtAddrReq())
#define gSTUN_stExtAddrResult (STUN_ContextExtAddrResult())

/* Set once phase 1 (tables and buffers) and phase 6 (sockets and receive
 * task) have succeeded; the exports that need them check these first. */
extern std::atomic<uint32_t> gSTUN_ulTablesReady;
extern std::atomic<uint32_t> gSTUN_ulSocketsReady;
extern std::atomic<uint32_t> gSTUN_ulInitialized;
/* 1 while the raw socket is open; without it the application ports'
 * heartbeats are off. */
extern std::atomic<uint32_t> gSTUN_ulRawSockReady;
/* Why the latest start failed (STUNC_START_*), 0 when it did not. */
extern std::atomic<uint32_t> gSTUN_ulStartReason;

/* Every word above back to its value at load, for a start after a stop.
 * The tables, buffers and sockets must have been released first. */
void STUN_ResetContext(void) STUN_REQUIRES(!gSTUN_mtxFSM);

#endif /* STUN_CONTEXT_H */
