/* The socket handle type of the platform. */
#ifndef ZAM_SOCKET_H
#define ZAM_SOCKET_H

#include <cstdint>

#if defined(_WIN32)
typedef uintptr_t ZAM_SOCKET;
#else
typedef int ZAM_SOCKET;
#endif

#endif /* ZAM_SOCKET_H */
