/* The procedures' entry points, set once at start-up. */
#include <atomic>

#include "engine/stun_engine.h"

namespace {
std::atomic<const STUN_PROCEDURE_ENTRIES *> s_pstProcedures{nullptr};
}

void STUN_SetProcedureEntries(const STUN_PROCEDURE_ENTRIES *pstEntries)
{
    s_pstProcedures.store(pstEntries);
}

const STUN_PROCEDURE_ENTRIES *STUN_Procedures(void)
{
    return s_pstProcedures.load();
}
