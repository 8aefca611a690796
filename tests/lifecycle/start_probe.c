/* A small embedder of the shared library, through its public interface
 * only, for the tests that need a process of its own:
 *
 *   start_probe LOCAL [SERVER|- [LOCAL2|-]] [hold]
 *
 * Starts on LOCAL; with SERVER classifies and maps one port; with LOCAL2
 * stops, starts there and classifies again; with hold keeps running until
 * its standard input closes. Prints one line per fact. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stunc.h>

static void print_notes(void)
{
    STUNC_NOTIFICATION n;
    while (STUNC_ReadNotification(&n) == 1) {
        printf("note %u %u %s\n", n.ulKind, n.ulCode, STUNC_Describe(n.ulKind, n.ulCode));
    }
}

/* As long as the slowest type takes, ended early by a type or by the
 * notice that the classification ended without one. */
static void classify(uint32_t server, const char *label)
{
    STUN_SetServerInfo(0, server);
    uint32_t type = STUN_NAT_UNKNOWN;
    STUNC_STATE st;
    for (int i = 0; i < 40; ++i) {
        if (STUN_GetNatType(0, &type) == 0) {
            break;
        }
        STUNC_GetState(&st);
        if (st.ulNatStatus == STUNC_NAT_STATUS_NO_TYPE) {
            break;
        }
    }
    STUNC_GetState(&st);
    printf("%s %u status %u tests %u server %u\n", label, type, st.ulNatStatus, st.ulNatTestsRun,
           st.ulServerKind);
    uint16_t port = 40000;
    STUN_EXT_ADDR_ENTRY out;
    memset(&out, 0, sizeof out);
    uint32_t rc = STUN_GetMappedIPAttr(0, 1, &port, &out);
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = out.ulMappedIP;
    inet_ntop(AF_INET, &a, text, sizeof text);
    printf("mapped %u %s %u\n", rc, text, out.usMappedPort);
    STUNC_GetState(&st);
    printf("state running %u heartbeats %u keepalive %u public %s\n", st.ulRunning,
           st.ulAppPortHeartbeats, st.usKeepAliveSeconds, st.ulMappedIP != 0 ? "known" : "unknown");
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOCAL [SERVER|- [LOCAL2|-]] [hold]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    int hold = strcmp(argv[argc - 1], "hold") == 0;
    if (hold) {
        --argc;
    }
    struct in_addr local, server, second;
    if (inet_pton(AF_INET, argv[1], &local) != 1) {
        return 2;
    }
    printf("init %u\n", STUN_Initialize(local.s_addr));
    print_notes();
    if (argc > 2 && inet_pton(AF_INET, argv[2], &server) == 1) {
        classify(server.s_addr, "nat");
        print_notes();
        if (argc > 3 && inet_pton(AF_INET, argv[3], &second) == 1) {
            printf("other %u\n", STUN_Initialize(second.s_addr));
            STUNC_Stop();
            printf("init2 %u\n", STUN_Initialize(second.s_addr));
            classify(server.s_addr, "nat2");
            print_notes();
        }
    }
    if (hold) {
        printf("holding\n");
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    STUNC_Stop();
    printf("stopped\n");
    return 0;
}
