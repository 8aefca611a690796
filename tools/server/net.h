// Small POSIX socket helpers for IPv4 and IPv6.
#pragma once

#include <netinet/in.h>

#include <string>

#include "dialect.h"

namespace stunc_server {

sockaddr_in to_sockaddr(const Endpoint& endpoint);
Endpoint from_sockaddr(const sockaddr_in& address);
// Either family; the length of what was written.
socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage* address);
Endpoint from_sockaddr(const sockaddr_storage& address);

// A non-blocking UDP socket bound to endpoint (IPv6 alone for an IPv6 one),
// or -1 with error set.
// reuse_port lets other sockets (of this user) bind the same endpoint and
// share its datagrams.
int open_udp(const Endpoint& endpoint, bool reuse_port, std::string* error);
// A non-blocking TCP listening socket bound to endpoint, or -1 with error set.
int open_tcp_listener(const Endpoint& endpoint, bool reuse_port, std::string* error);
// True when nobody holds endpoint for UDP; else false with error set.
bool udp_endpoint_free(const Endpoint& endpoint, std::string* error);

void close_fd(int& fd);

// Tells the service manager state ("READY=1", "STATUS=...") over the datagram
// socket NOTIFY_SOCKET names; nothing without it. False when it cannot be sent.
bool notify_service_manager(const std::string& state);

}  // namespace stunc_server
