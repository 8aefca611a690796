#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace stunc_server {

sockaddr_in to_sockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.ip);
  return address;
}

Endpoint from_sockaddr(const sockaddr_in& address) {
  Endpoint endpoint;
  endpoint.ip = ntohl(address.sin_addr.s_addr);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage* address) {
  *address = sockaddr_storage{};
  if (!endpoint.v6) {
    const sockaddr_in v4 = to_sockaddr(endpoint);
    std::memcpy(address, &v4, sizeof v4);
    return sizeof v4;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(endpoint.port);
  std::memcpy(&v6.sin6_addr, endpoint.ip6.data(), 16);
  std::memcpy(address, &v6, sizeof v6);
  return sizeof v6;
}

Endpoint from_sockaddr(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    return from_sockaddr(v4);
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, &address, sizeof v6);
  Ipv6Address ip{};
  std::memcpy(ip.data(), &v6.sin6_addr, 16);
  return ipv6_endpoint(ip, ntohs(v6.sin6_port));
}

namespace {

int open_bound(int type, const Endpoint& endpoint, bool reuse_port, std::string* error) {
  const int fd = socket(endpoint.v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // A listener may bind while old connections linger in TIME_WAIT.
  const int one = 1;
  if ((type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)) {
    *error = std::string("setsockopt: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  // An IPv6 socket hears IPv6 alone; IPv4 has sockets of its own.
  if (endpoint.v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    *error = std::string("setsockopt: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  sockaddr_storage address{};
  const socklen_t length = to_sockaddr(endpoint, &address);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    *error = "bind " + to_string(endpoint) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_udp(const Endpoint& endpoint, bool reuse_port, std::string* error) {
  return open_bound(SOCK_DGRAM, endpoint, reuse_port, error);
}

bool udp_endpoint_free(const Endpoint& endpoint, std::string* error) {
  // A socket without SO_REUSEPORT binds only where no socket is bound.
  int fd = open_bound(SOCK_DGRAM, endpoint, false, error);
  if (fd < 0) return false;
  // The probe does not hold the endpoint; the caller still has to open its own socket.
  close_fd(fd);
  return true;
}

int open_tcp_listener(const Endpoint& endpoint, bool reuse_port, std::string* error) {
  const int fd = open_bound(SOCK_STREAM, endpoint, reuse_port, error);
  if (fd < 0) return -1;
  if (listen(fd, 1024) != 0) {
    *error = "listen " + to_string(endpoint) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool notify_service_manager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&address),
                           size) == static_cast<ssize_t>(state.size());
  close_fd(fd);
  return sent;
}

// Resetting the caller's variable makes a second call harmless, so the same number, perhaps reused
// by then, is not closed twice.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace stunc_server
