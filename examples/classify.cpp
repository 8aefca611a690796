// The same as classify.c, from C++: classify the NAT, then ask for the
// public mapping of two of our ports.
//
//   classify_cpp LOCAL_IP SERVER_IP [PORT PORT]
//
// The library runs between a start and a stop that this program ties to
// one object's lifetime.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <stunc.h>

namespace {

class Library {
public:
    explicit Library(in_addr local) : started_(STUN_Initialize(local.s_addr) == 0) {}
    ~Library() { STUNC_Stop(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool started() const { return started_; }

private:
    bool started_;
};

// Prints what the library told; true when a notification says the
// classification ended without a type.
bool Report()
{
    bool ended = false;
    STUNC_NOTIFICATION n;
    while (STUNC_ReadNotification(&n) == 1) {
        std::fprintf(stderr, "library: %s (kind %u code %u)\n", STUNC_Describe(n.ulKind, n.ulCode),
                     n.ulKind, n.ulCode);
        ended = ended || n.ulKind == STUNC_KIND_NAT_TYPE;
    }
    return ended;
}

// As long as the slowest type takes (two unanswered tests), unless the
// library says first that no type will come.
std::optional<uint32_t> Classify(in_addr server)
{
    STUN_SetServerInfo(0, server.s_addr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t type = STUN_NAT_UNKNOWN;
        if (STUN_GetNatType(0, &type) == 0) {
            return type;
        }
        if (Report()) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s LOCAL_IP SERVER_IP [PORT PORT]\n", argv[0]);
        return 2;
    }
    in_addr local{}, server{};
    if (inet_pton(AF_INET, argv[1], &local) != 1 || inet_pton(AF_INET, argv[2], &server) != 1) {
        std::fprintf(stderr, "addresses must be IPv4\n");
        return 2;
    }
    std::array<uint16_t, 2> ports = {40000, 40002};
    if (argc == 5) {
        ports = {static_cast<uint16_t>(std::atoi(argv[3])), static_cast<uint16_t>(std::atoi(argv[4]))};
    }

    Library library(local);
    if (!library.started()) {
        std::fprintf(stderr, "the library could not start\n");
        Report();
        return 1;
    }
    std::optional<uint32_t> type = Classify(server);
    if (!type) {
        std::fprintf(stderr, "no NAT type\n");
        Report();
        return 1;
    }
    std::printf("NAT type %u\n", *type);

    std::array<STUN_EXT_ADDR_ENTRY, 2> out{};
    if (STUN_GetMappedIPAttr(0, 2, ports.data(), out.data()) != 0) {
        std::fprintf(stderr, "no mapping for ports %u and %u\n", ports[0], ports[1]);
        Report();
        return 1;
    }
    for (const STUN_EXT_ADDR_ENTRY &entry : out) {
        char text[INET_ADDRSTRLEN] = "";
        in_addr a{};
        a.s_addr = entry.ulMappedIP;
        inet_ntop(AF_INET, &a, text, sizeof text);
        std::printf("port %u is reached at %s:%u\n", entry.usLocalPort, text, entry.usMappedPort);
    }
    Report();
    return 0;
}
