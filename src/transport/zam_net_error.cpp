/* What a socket error code means, for the start's reasons and the log.
 * No socket is touched here, so the simulation keeps these as they are. */
#include "transport/zam_net.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#endif

int ZAM_ClassifySocketError(int iError)
{
    switch (iError) {
#if defined(_WIN32)
    case WSAEADDRINUSE:    return ZAM_NET_ERR_IN_USE;
    case WSAEADDRNOTAVAIL: return ZAM_NET_ERR_NO_ADDRESS;
    case WSAEACCES:        return ZAM_NET_ERR_DENIED;
    case WSAENOBUFS:
    case WSAEMFILE:        return ZAM_NET_ERR_NO_MEMORY;
#else
    case EADDRINUSE:       return ZAM_NET_ERR_IN_USE;
    case EADDRNOTAVAIL:    return ZAM_NET_ERR_NO_ADDRESS;
    case EPERM:
    case EACCES:           return ZAM_NET_ERR_DENIED;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:           return ZAM_NET_ERR_NO_MEMORY;
#endif
    default:               return ZAM_NET_ERR_OTHER;
    }
}

#if !defined(_WIN32)
/* strerror_r comes in two forms, by the C library's choice. */
[[maybe_unused]] static const char *ZAM_PickErrorText(int iResult, const char *pcBuffer)
{
    return iResult == 0 ? pcBuffer : "unknown error";
}
[[maybe_unused]] static const char *ZAM_PickErrorText(const char *pcText, const char *pcBuffer)
{
    (void)pcBuffer;
    return pcText;
}
#endif

const char *ZAM_SocketErrorText(int iError, char *pcBuffer, uint32_t ulSize)
{
    if (pcBuffer == nullptr || ulSize == 0) {
        return "";
    }
    pcBuffer[0] = '\0';
#if defined(_WIN32)
    DWORD dwLen = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(iError), 0, pcBuffer, ulSize, nullptr);
    /* The system's text ends in a line break and often a full stop. */
    while (dwLen > 0 && (pcBuffer[dwLen - 1] == '\n' || pcBuffer[dwLen - 1] == '\r' ||
                         pcBuffer[dwLen - 1] == '.')) {
        pcBuffer[--dwLen] = '\0';
    }
    return dwLen > 0 ? pcBuffer : "unknown error";
#else
    return ZAM_PickErrorText(strerror_r(iError, pcBuffer, ulSize), pcBuffer);
#endif
}

uint32_t ZAM_HostToNet32(uint32_t ulValue)
{
    return htonl(ulValue);
}
