/* The module allocator and the allocator of received-message records. */
#include <atomic>
#include <cstdlib>

#include "platform/zam.h"

static std::atomic<uint32_t> s_ulFailAt{0};
static std::atomic<uint32_t> s_ulLive{0};

/* True when this allocation is the one the test switch asks to fail. */
static bool ZAM_AllocShouldFail(void)
{
    uint32_t ulLeft = s_ulFailAt.load();
    while (ulLeft != 0) {
        if (s_ulFailAt.compare_exchange_weak(ulLeft, ulLeft - 1)) {
            return ulLeft == 1;
        }
    }
    return false;
}

static void *ZAM_Allocate(size_t size)
{
    if (ZAM_AllocShouldFail()) {
        return nullptr;
    }
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        s_ulLive.fetch_add(1);
    }
    return p;
}

static void ZAM_Release(void *p)
{
    if (p != nullptr) {
        s_ulLive.fetch_sub(1);
        std::free(p);
    }
}

void *ZAM_MemAlloc(uint32_t ulModule, uint32_t ulClass, size_t size)
{
    (void)ulModule;
    (void)ulClass;
    return ZAM_Allocate(size);
}

void ZAM_MemFree(void *p)
{
    ZAM_Release(p);
}

void *ZAM_MsgAlloc(uint32_t ulModule, size_t size)
{
    (void)ulModule;
    return ZAM_Allocate(size);
}

void ZAM_MsgFree(void *p)
{
    ZAM_Release(p);
}

void ZAM_SetAllocFailAt(uint32_t n)
{
    s_ulFailAt.store(n);
}

uint32_t ZAM_GetLiveAllocCount(void)
{
    return s_ulLive.load();
}
