/* Initialisation phases and configuration handlers. */
#ifndef STUN_MODULE_H
#define STUN_MODULE_H

#include <cstdint>

#include "module/stun_types.h"

/* Runs one phase. 0 for success or a phase with nothing to do, 1 when
 * phase 1 or phase 6 failed. */
uint32_t STUN_InitialModule(uint32_t ulInitPhase) STUN_REQUIRES(!gSTUN_mtxFSM);
void     STUN_StartSocketLibrary(void);
/* Hands the timer service, the receive path and the engine the entry points
 * of the layers above them. Every phase does it first; doing it again
 * changes nothing. */
void     STUN_SetEntryPoints(void);

uint32_t STUN_ProcessServerInfo(STUN_CONFIG_MSG *pstMsg) STUN_REQUIRES(!gSTUN_mtxFSM);
void     STUN_ProcessSignallingPorts(STUN_CONFIG_MSG *pstMsg);
void     STUN_ProcessMediaPorts(STUN_CONFIG_MSG *pstMsg);

#endif /* STUN_MODULE_H */
