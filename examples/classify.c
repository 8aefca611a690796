/* Classify the NAT, then ask for the public mapping of two of our ports.
 *
 *   classify LOCAL_IP SERVER_IP [PORT PORT]
 *
 * Any user may run it: without the raw-socket right (root, or
 * setcap cap_net_raw+ep ./classify) only the heartbeats that keep the
 * application's own ports open are off, and the library says so. With
 * STUNC_LOG=FILE in the environment the library's diagnostic log goes to
 * FILE; what failed is printed from the library's notifications either
 * way. */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <stdio.h>
#include <stdlib.h>

#include <stunc.h>

/* Why things failed, as the library told it. 1 when one of them says the
 * classification ended without a type. */
static int print_notifications(void)
{
    int ended = 0;
    STUNC_NOTIFICATION n;
    while (STUNC_ReadNotification(&n) == 1) {
        fprintf(stderr, "library: %s (kind %u code %u at %llu ms)\n",
                STUNC_Describe(n.ulKind, n.ulCode), n.ulKind, n.ulCode,
                (unsigned long long)n.ullAtMs);
        ended = ended || n.ulKind == STUNC_KIND_NAT_TYPE;
    }
    return ended;
}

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
    const char *log = getenv("STUNC_LOG");
    if (log != NULL && STUNC_OpenLog(log, 7) != 0) {
        fprintf(stderr, "cannot open the log file %s\n", log);
    }
    if (argc == 5) {
        ports[0] = (uint16_t)atoi(argv[3]);
        ports[1] = (uint16_t)atoi(argv[4]);
    }

    /* A port taken or an address not (yet) on this host: a later call
     * may succeed once the cause is gone. */
    if (STUN_Initialize(local.s_addr) != 0) {
        fprintf(stderr, "the library could not start\n");
        print_notifications();
        return 1;
    }
    STUN_SetServerInfo(0, server.s_addr);

    /* The slowest types wait out two unanswered tests of about 16 s each;
     * each poll waits up to about 2.2 s. A notification of kind 11 says the
     * classification ended without a type: no need to wait longer. */
    uint32_t type = STUN_NAT_UNKNOWN;
    int ended = 0;
    for (int polls = 0; polls < 30 && !ended; ++polls) {
        if (STUN_GetNatType(0, &type) == 0) {
            break;
        }
        ended = print_notifications();
    }
    if (type == STUN_NAT_UNKNOWN) {
        fprintf(stderr, ended ? "no NAT type\n" : "no NAT type: is the server reachable?\n");
        print_notifications();
        STUNC_Stop();
        return 1;
    }
    printf("NAT type %u: %s\n", type, nat_name(type));

    STUN_EXT_ADDR_ENTRY out[2];
    if (STUN_GetMappedIPAttr(0, 2, ports, out) != 0) {
        fprintf(stderr, "no mapping for ports %u and %u\n", ports[0], ports[1]);
        print_notifications();
        STUNC_Stop();
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        struct in_addr a;
        a.s_addr = out[i].ulMappedIP;
        printf("port %u is reached at %s:%u\n", out[i].usLocalPort, inet_ntoa(a), out[i].usMappedPort);
    }
    print_notifications();
    STUNC_Stop();
    return 0;
}
