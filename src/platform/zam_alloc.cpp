/* The module allocator and the allocator of received-message records.
 *
 * Blocks up to ZAM_POOL_MAX_BLOCK bytes come from pages the library maps
 * itself and keeps on free lists by size. With glibc, the first malloc on
 * a thread gives that thread an arena of its own, 64 MB of the host's
 * address space; the library's threads allocate, so they would add one
 * each. Sanitizer builds use malloc throughout, so that every block stays
 * checked. */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/zam.h"
#include "platform/zam_mutex.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAM_POOL_ENABLED  0
#else
#define ZAM_POOL_ENABLED  1
#endif

static std::atomic<uint32_t> s_ulFailAt{0};
static std::atomic<uint32_t> s_ulLive{0};

/* Every block starts with its size class; ZAM_CLASS_HEAP marks a block
 * from malloc. 16 bytes keep the payload aligned for any type. */
#define ZAM_BLOCK_HEADER    16u
#define ZAM_CLASS_HEAP      0xFFu
#define ZAM_POOL_CLASSES    4u
#define ZAM_POOL_MAX_BLOCK  2048u
#define ZAM_POOL_PAGE       (64u * 1024u)

namespace {
struct ZAM_FREE_BLOCK {
    ZAM_FREE_BLOCK *pstNext;
};

const size_t s_aulClassSize[ZAM_POOL_CLASSES] = {64, 256, 1024, ZAM_POOL_MAX_BLOCK};
ZAM_MUTEX       s_mtxPool;
ZAM_FREE_BLOCK *s_apstFree[ZAM_POOL_CLASSES] STUN_GUARDED_BY(s_mtxPool) = {};
}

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

static void *ZAM_MapPage(void)
{
#if defined(_WIN32)
    return VirtualAlloc(nullptr, ZAM_POOL_PAGE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void *pv = mmap(nullptr, ZAM_POOL_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    return pv == MAP_FAILED ? nullptr : pv;
#endif
}

/* A block of class uClass (header included), or null. Lock held. */
static uint8_t *ZAM_PoolTake(unsigned uClass) STUN_REQUIRES(s_mtxPool)
{
    if (s_apstFree[uClass] == nullptr) {
        uint8_t *pucPage = static_cast<uint8_t *>(ZAM_MapPage());
        if (pucPage == nullptr) {
            return nullptr;
        }
        size_t size = s_aulClassSize[uClass] + ZAM_BLOCK_HEADER;
        for (size_t off = 0; off + size <= ZAM_POOL_PAGE; off += size) {
            auto *pstBlock = reinterpret_cast<ZAM_FREE_BLOCK *>(pucPage + off);
            pstBlock->pstNext = s_apstFree[uClass];
            s_apstFree[uClass] = pstBlock;
        }
    }
    ZAM_FREE_BLOCK *pstBlock = s_apstFree[uClass];
    s_apstFree[uClass] = pstBlock->pstNext;
    return reinterpret_cast<uint8_t *>(pstBlock);
}

static void *ZAM_Allocate(size_t size) STUN_REQUIRES(!s_mtxPool)
{
    if (ZAM_AllocShouldFail()) {
        return nullptr;
    }
    uint8_t *pucBlock = nullptr;
    unsigned uClass = ZAM_CLASS_HEAP;
    if (ZAM_POOL_ENABLED != 0 && size <= ZAM_POOL_MAX_BLOCK) {
        uClass = 0;
        while (s_aulClassSize[uClass] < size) {
            ++uClass;
        }
        ZAM_HOLD lock(s_mtxPool);
        pucBlock = ZAM_PoolTake(uClass);
    } else {
        pucBlock = static_cast<uint8_t *>(std::malloc(size + ZAM_BLOCK_HEADER));
    }
    if (pucBlock == nullptr) {
        return nullptr;
    }
    pucBlock[0] = static_cast<uint8_t>(uClass);
    s_ulLive.fetch_add(1);
    return pucBlock + ZAM_BLOCK_HEADER;
}

static void ZAM_Release(void *p) STUN_REQUIRES(!s_mtxPool)
{
    if (p == nullptr) {
        return;
    }
    s_ulLive.fetch_sub(1);
    uint8_t *pucBlock = static_cast<uint8_t *>(p) - ZAM_BLOCK_HEADER;
    unsigned uClass = pucBlock[0];
    if (uClass == ZAM_CLASS_HEAP) {
        std::free(pucBlock);
        return;
    }
    ZAM_HOLD lock(s_mtxPool);
    auto *pstBlock = reinterpret_cast<ZAM_FREE_BLOCK *>(pucBlock);
    pstBlock->pstNext = s_apstFree[uClass];
    s_apstFree[uClass] = pstBlock;
}

void *ZAM_MemAlloc(uint32_t ulModule, uint32_t ulClass, size_t size) STUN_REQUIRES(!s_mtxPool)
{
    (void)ulModule;
    (void)ulClass;
    return ZAM_Allocate(size);
}

void ZAM_MemFree(void *p) STUN_REQUIRES(!s_mtxPool)
{
    ZAM_Release(p);
}

void *ZAM_MsgAlloc(uint32_t ulModule, size_t size) STUN_REQUIRES(!s_mtxPool)
{
    (void)ulModule;
    return ZAM_Allocate(size);
}

void ZAM_MsgFree(void *p) STUN_REQUIRES(!s_mtxPool)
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
