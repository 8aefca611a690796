/* Compiled as C: the public header must stand on its own there, with the
 * parameter and result types the calls are documented with. */
#include <stddef.h>
#include <stdio.h>

#include "stunc.h"

int main(void)
{
    uint32_t (*init)(uint32_t) = STUN_Initialize;
    uint32_t (*server)(uint32_t, uint32_t) = STUN_SetServerInfo;
    uint32_t (*nat)(uint32_t, uint32_t *) = STUN_GetNatType;
    uint32_t (*mapped)(uint32_t, uint32_t, const uint16_t *, STUN_EXT_ADDR_ENTRY *) =
        STUN_GetMappedIPAttr;
    uint32_t (*signalling)(uint32_t, uint32_t) = STUN_SetSignallingPort;
    uint32_t (*media)(uint32_t, uint32_t, uint32_t, uint32_t) = STUN_SetMediaPorts;
    STUN_EXT_ADDR_ENTRY entry;

    if (sizeof entry != 8 || offsetof(STUN_EXT_ADDR_ENTRY, usMappedPort) != 2 ||
        offsetof(STUN_EXT_ADDR_ENTRY, ulMappedIP) != 4) {
        puts("STUN_EXT_ADDR_ENTRY layout is not port, port, address in 8 bytes");
        return 1;
    }
    if (!init || !server || !nat || !mapped) {
        return 1;
    }
    if (STUN_NAT_UDP_BLOCKED != 6 || STUN_MI_MASK_MODULUS != 17 || STUN_MI_MASK_DEFAULT != 0x3C) {
        return 1;
    }
    /* The setting calls only store, so they are safe to call here. */
    return (int)(signalling(5060, 0xFFFF) | media(1, 2, 3, 4));
}
