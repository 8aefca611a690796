// The calls the TCP transport makes, over the server model's TCP side.
// Waits advance virtual time through the scheduler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/zam.h"
#include "sim_scheduler.h"
#include "sim_world.h"

int sim_tcp_socket(int domain, int type, int protocol)
{
    (void)protocol;
    if (domain != AF_INET || type != SOCK_STREAM) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return sim::world().open_socket(false, true);
}

int sim_tcp_fcntl(int fd, int cmd, ...)
{
    (void)fd;
    (void)cmd;
    return 0;  /* blocking or not, every wait goes through poll */
}

int sim_tcp_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (addr == nullptr || len < sizeof(sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
    errno = sim::world().tcp_connect(fd, ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
    return -1;
}

int sim_tcp_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    if (count != 1) {
        errno = EINVAL;
        return -1;
    }
    ZAM_AssertNoLockHeld("TCP wait");
    pollfd &p = fds[0];
    sim::World &w = sim::world();
    auto ready = [&] {
        p.revents = 0;
        if ((p.events & POLLOUT) && w.tcp_connect_done(p.fd)) {
            p.revents |= w.tcp_error(p.fd) != 0 ? (POLLOUT | POLLERR) : POLLOUT;
        }
        if ((p.events & POLLIN) && w.tcp_readable(p.fd)) {
            p.revents |= POLLIN;
        }
        return p.revents != 0;
    };
    sim::Scheduler &s = sim::sched();
    const sim::Micros wait = timeout_ms < 0 ? 3600 * sim::kSec : static_cast<sim::Micros>(timeout_ms) * sim::kMs;
    return s.wait_until(s.now() + wait, ready) ? 1 : 0;
}

int sim_tcp_getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    if (level != SOL_SOCKET || name != SO_ERROR || value == nullptr || len == nullptr ||
        *len < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    int error = sim::world().tcp_error(fd);
    std::memcpy(value, &error, sizeof error);
    *len = sizeof error;
    return 0;
}

int sim_tcp_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    (void)fd;
    (void)level;
    (void)name;
    (void)value;
    (void)len;
    return 0;
}

ssize_t sim_tcp_send(int fd, const void *data, size_t length, int flags)
{
    (void)flags;
    return sim::world().tcp_send(fd, static_cast<const std::uint8_t *>(data),
                                 static_cast<std::uint32_t>(length));
}

ssize_t sim_tcp_recv(int fd, void *buffer, size_t capacity, int flags)
{
    (void)flags;
    return sim::world().tcp_recv(fd, static_cast<std::uint8_t *>(buffer),
                                 static_cast<std::uint32_t>(capacity));
}

int sim_tcp_gethostname(char *name, size_t length)
{
    std::strncpy(name, "sim-host", length);
    return 0;
}

int sim_tcp_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **result)
{
    (void)node;
    (void)service;
    (void)hints;
    auto *info = new (std::nothrow) addrinfo{};
    auto *address = new (std::nothrow) sockaddr_in{};
    if (info == nullptr || address == nullptr) {
        delete info;
        delete address;
        return EAI_MEMORY;
    }
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(sim::world().host_ip());
    info->ai_family = AF_INET;
    info->ai_addr = reinterpret_cast<sockaddr *>(address);
    info->ai_addrlen = sizeof *address;
    *result = info;
    return 0;
}

void sim_tcp_freeaddrinfo(struct addrinfo *list)
{
    if (list != nullptr) {
        delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
        delete list;
    }
}
