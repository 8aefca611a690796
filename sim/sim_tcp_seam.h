// Forced into the TCP transport in the simulation build only: its socket
// calls go to the in-memory network instead of the kernel. The system
// headers come first, so their declarations keep their own names.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int sim_tcp_socket(int domain, int type, int protocol);
int sim_tcp_fcntl(int fd, int cmd, ...);
int sim_tcp_connect(int fd, const struct sockaddr *addr, socklen_t len);
int sim_tcp_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
int sim_tcp_getsockopt(int fd, int level, int name, void *value, socklen_t *len);
int sim_tcp_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
ssize_t sim_tcp_send(int fd, const void *data, size_t length, int flags);
ssize_t sim_tcp_recv(int fd, void *buffer, size_t capacity, int flags);
int sim_tcp_gethostname(char *name, size_t length);
int sim_tcp_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **result);
void sim_tcp_freeaddrinfo(struct addrinfo *list);

#define socket sim_tcp_socket
#define fcntl sim_tcp_fcntl
#define connect sim_tcp_connect
#define poll sim_tcp_poll
#define getsockopt sim_tcp_getsockopt
#define setsockopt sim_tcp_setsockopt
#define send sim_tcp_send
#define recv sim_tcp_recv
#define gethostname sim_tcp_gethostname
#define getaddrinfo sim_tcp_getaddrinfo
#define freeaddrinfo sim_tcp_freeaddrinfo
