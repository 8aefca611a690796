// The tests' few POSIX socket headers, answered by Winsock. The library
// itself has its own Windows branch; this serves only test code.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <io.h>
#include <process.h>

// WSAPoll is Winsock's poll, with the same pollfd record.
#define poll WSAPoll
