/* Classify the NAT, then ask for the public mapping of two of our ports.
 *
 *   classify LOCAL_IP SERVER_IP [PORT PORT]
 *
 * The library opens a raw socket, so run it as root or give the binary
 * CAP_NET_RAW (setcap cap_net_raw+ep ./classify). */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <stdio.h>
#include <stdlib.h>

#include <stunc.h>

static const char *nat_name(uint32_t type)
{
    static const char *names[] = {"open Internet",   "full cone",       "restricted cone",
                                  "port-restricted cone", "symmetric NAT", "symmetric UDP firewall",
                                  "UDP blocked"};
    return type < 7 ? names[type] : "unknown";
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s LOCAL_IP SERVER_IP [PORT PORT]\n", argv[0]);
        return 2;
    }
    struct in_addr local, server;
    if (inet_pton(AF_INET, argv[1], &local) != 1 || inet_pton(AF_INET, argv[2], &server) != 1) {
        fprintf(stderr, "addresses must be IPv4\n");
        return 2;
    }
    uint16_t ports[2] = {40000, 40002};
    if (argc == 5) {
        ports[0] = (uint16_t)atoi(argv[3]);
        ports[1] = (uint16_t)atoi(argv[4]);
    }

    /* A port taken or an address not (yet) on this host: a later call
     * may succeed once the cause is gone. */
    if (STUN_Initialize(local.s_addr) != 0) {
        fprintf(stderr, "the library could not start (ports 3478 and 3479, raw socket)\n");
        return 1;
    }
    STUN_SetServerInfo(0, server.s_addr);

    uint32_t type = STUN_NAT_UNKNOWN;
    int tries = 0;
    /* The first answer may take a few retransmissions. */
    while (STUN_GetNatType(0, &type) != 0 && ++tries < 10) {
    }
    if (type == STUN_NAT_UNKNOWN) {
        fprintf(stderr, "no NAT type: is the server reachable?\n");
        return 1;
    }
    printf("NAT type %u: %s\n", type, nat_name(type));

    STUN_EXT_ADDR_ENTRY out[2];
    if (STUN_GetMappedIPAttr(0, 2, ports, out) != 0) {
        fprintf(stderr, "no mapping for ports %u and %u\n", ports[0], ports[1]);
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        struct in_addr a;
        a.s_addr = out[i].ulMappedIP;
        printf("port %u is reached at %s:%u\n", out[i].usLocalPort, inet_ntoa(a), out[i].usMappedPort);
    }
    return 0;
}
