/* The behaviour run: what the NAT does in RFC 4787 terms, beside the type,
 * and the verdict that follows for reaching the host. */
#ifndef STUN_BEHAVIOUR_H
#define STUN_BEHAVIOUR_H

#include <cstdint>

#include "module/stun_context.h"
#include "module/stun_types.h"
#include "stunc.h"

/* Bindings opened one after another from new ports, including the two the
 * run needs anyway: enough to tell a step from chance. */
#define STUN_BEH_ALLOC_COUNT     7u
/* Fewer answered ones tell no pattern. */
#define STUN_BEH_ALLOC_MIN       3u
/* A sequential NAT that served other hosts between two of the run's
 * bindings leaves a wider gap between their ports, but not this many
 * steps; nor are its steps this wide. */
#define STUN_BEH_ALLOC_SLACK     16

/* What the run saw, test by test, from which the report is read. */
typedef struct STUN_BEH_OBSERVED {
    /* The first mapping of each allocation socket, in the order sent:
     * bAnswered, the local port and the public port. */
    bool     abAllocAnswered[STUN_BEH_ALLOC_COUNT];
    uint16_t ausAllocLocal[STUN_BEH_ALLOC_COUNT];
    uint16_t ausAllocPublic[STUN_BEH_ALLOC_COUNT];
    /* One socket's mapping towards the server's primary address and port,
     * its second address and the primary port, and both second ones. */
    bool              bPrimary, bOtherAddr, bOtherBoth, bOtherPort;
    STUN_ADDRESS_ATTR stPrimary, stOtherAddr, stOtherBoth;
    /* A fresh socket: answered plainly; asked for the answer from the
     * other address and port, and from the other port only. Each either
     * answered from there, or ended silent after all its transmissions,
     * or neither (refused, answered from elsewhere, not run). */
    bool     bFilterAlive;
    bool     bChangeBoth, bChangeBothSilent;
    bool     bChangePort, bChangePortSilent;
    /* The request to the host's own public address came back, or ended
     * silent while the NAT answered otherwise. */
    bool     bHairpin, bHairpinSilent;
} STUN_BEH_OBSERVED;

/* The report that what was observed proves; unknown wherever it proves
 * nothing. The keep-alive and the verdict are left to the caller. */
void STUN_ReadBehaviour(const STUN_BEH_OBSERVED *pstSeen, STUNC_BEHAVIOUR *pstOut);

/* The run for a caller that cannot wait, in three parts; STUNC_GetBehaviour
 * is these with waits between the steps. Start: 1 when the library is not
 * ready, the sockets cannot be opened or a run is under way, else the run
 * is this caller's until its end. Step: what each wake-up does, from
 * waiting for the server's framing to the burst and the tests that follow
 * the first answer; true while the run goes on, with *pulWaitMs the
 * longest wait until the next step (an answer or an expiry may make one
 * worth taking sooner). End: once a step returned false, closes the
 * sockets and reads the report. */
uint32_t STUN_StartBehaviourRun(void);
bool STUN_StepBehaviourRun(uint32_t *pulWaitMs) STUN_REQUIRES(!gSTUN_mtxFSM);
void STUN_EndBehaviourRun(STUNC_BEHAVIOUR *pstOut);

/* Expiry of a test's retransmission timer, on the timer service: the next
 * transmission, or the end of a test whose last one went unanswered. Takes
 * the run's lock. */
void STUN_BehaviourTimerExpired(uint32_t ulTest, uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* A message that socket ulSock of the run received, from the dispatcher.
 * Takes the run's lock. */
void STUN_ProcessBehaviourMessage(uint32_t ulSock, uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(!gSTUN_mtxFSM);

#endif /* STUN_BEHAVIOUR_H */
