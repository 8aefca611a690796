// The addresses the command line may leave open: the server's from its name,
// this host's from the route the kernel would take to the server.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_options.h"

namespace stunc_cli {

namespace {

std::string ResolveServer(const std::string &name, uint32_t *addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return "cannot resolve the server name '" + name + "' to an IPv4 address: " + reason;
    }
    *addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    // Some resolvers answer blocked names with the wildcard address.
    if (*addr == htonl(INADDR_ANY)) {
        return "the server name '" + name + "' resolves to 0.0.0.0, no server address";
    }
    return std::string();
}

// A connected UDP socket sends nothing; its local name is the source
// address the kernel picked for the server.
std::string LocalAddressFor(uint32_t server, uint32_t *local)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        return std::string("cannot open a UDP socket: ") + std::strerror(errno);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = server;
    to.sin_port = htons(3478);
    sockaddr_in me{};
    socklen_t length = sizeof me;
    std::string error;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        error = "no local address reaches " + FormatIPv4(server) + ": " + std::strerror(errno) +
                " (name one with --local)";
    } else if (getsockname(sock, reinterpret_cast<sockaddr *>(&me), &length) != 0) {
        error = std::string("cannot read the local address: ") + std::strerror(errno);
    } else {
        *local = me.sin_addr.s_addr;
    }
    close(sock);
    return error;
}

}  // namespace

std::string ResolveAddresses(Options *options)
{
    if (options->server == 0) {
        std::string error = ResolveServer(options->server_name, &options->server);
        if (!error.empty()) {
            return error;
        }
    }
    if (options->local == 0) {
        std::string error = LocalAddressFor(options->server, &options->local);
        if (!error.empty()) {
            return error;
        }
    }
    // The library's own port 3478 on the server's address: every request
    // would reach the library itself, never a server.
    if (options->local == options->server) {
        return "the server " + FormatIPv4(options->server) +
               " is this host's own address, where the library itself binds port 3478 "
               "(run the server on another address, or name another with --local)";
    }
    return std::string();
}

}  // namespace stunc_cli
