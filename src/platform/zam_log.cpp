/* The diagnostic log. Each line is formatted in the calling thread's own
 * buffer: the receive task, the timer tasks and the application's threads
 * log at the same time. A line starts with the time it was written (UTC)
 * and ends with a newline; it goes to a file or to the application's
 * function. */
#include <chrono>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/zam.h"
#include "platform/zam_mutex.h"

namespace {
// Turns a level, a function name and a text into one line and appends it to the attached log file.
// ZAM_LogF formats its arguments and passes the text to ZAM_Log, which picks a format by level,
// builds the line without a lock and takes the mutex only to write. The file pointer and level are
// atomics that any thread may read; the two open functions return a stream without attaching it.
struct ZAM_LOG_FORMAT {
    uint8_t     ucThreshold;
    const char *pcFormat;
    bool        bHasText;
};

const ZAM_LOG_FORMAT s_astFormat[] = {
    {1,  " #### %s:CRITICAL :%s ###Line =%d\n", true},
    {3,  " #### %s:ERROR:%s ###Line =%d\n", true},
    {7,  " #### %s:WARNING:%s ###Line =%d\n", true},
    {15, " #### %s:ENTERED: ###Line =%d\n", false},
    {15, " #### %s:EXITED: ###Line =%d\n", false},
    /* A plain statement of how things stand, at the warning threshold. */
    {7,  " #### %s:INFO:%s ###Line =%d\n", true},
};

/* Guards the sinks and every write to them, so a sink is replaced or
 * closed only between lines. */
ZAM_MUTEX s_mtxWrite;
/* The file the library opened itself, closed when it is replaced. */
FILE                  *s_pfOwned STUN_GUARDED_BY(s_mtxWrite) = nullptr;
ZAM_LOG_FUNCTION       s_pfnLine STUN_GUARDED_BY(s_mtxWrite) = nullptr;
void                  *s_pvLineUser STUN_GUARDED_BY(s_mtxWrite) = nullptr;
std::atomic<bool>      s_bHasFunction{false};
}

/* "2027-01-04T05:06:39.123Z": 24 characters. */
static int ZAM_FormatLogTime(char *pcOut, size_t size)
{
    using namespace std::chrono;
    system_clock::time_point now = system_clock::now();
    std::time_t tNow = system_clock::to_time_t(now);
    long lMs = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm stTm{};
#if defined(_WIN32)
    gmtime_s(&stTm, &tNow);
#else
    gmtime_r(&tNow, &stTm);
#endif
    return std::snprintf(pcOut, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", stTm.tm_year + 1900,
                         stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec,
                         lMs);
}

std::atomic<FILE *>   gSTUN_pfLogFile{nullptr};
std::atomic<uint8_t>  gSTUN_ucLogLevel{1};

void ZAM_Log(int iLevel, const char *pcFunc, const char *pcText, int iLine)
    STUN_REQUIRES(!s_mtxWrite)
{
    if (iLevel < ZAM_LOG_CRITICAL || iLevel > ZAM_LOG_INFO) {
        return;
    }
    const ZAM_LOG_FORMAT &stFmt = s_astFormat[iLevel];
    if ((gSTUN_pfLogFile.load() == nullptr && !s_bHasFunction.load()) ||
        gSTUN_ucLogLevel.load() < stFmt.ucThreshold) {
        return;
    }
    thread_local char s_acLine[800];
    int iTime = ZAM_FormatLogTime(s_acLine, sizeof s_acLine);
    if (iTime <= 0) {
        iTime = 0;
    }
    char *pcRest = s_acLine + iTime;
    size_t room = sizeof s_acLine - static_cast<size_t>(iTime);
    int iLen = stFmt.bHasText
        ? std::snprintf(pcRest, room, stFmt.pcFormat, pcFunc, pcText, iLine)
        : std::snprintf(pcRest, room, stFmt.pcFormat, pcFunc, iLine);
    if (iLen <= 0) {
        return;
    }
    size_t len = static_cast<size_t>(iTime);
    if (static_cast<size_t>(iLen) < room) {
        len += static_cast<size_t>(iLen);
    } else {
        /* Cut short, the line still ends with its newline. */
        len = sizeof s_acLine - 1;
        s_acLine[len - 1] = '\n';
    }
    ZAM_HOLD lock(s_mtxWrite);
    if (s_pfnLine != nullptr) {
        s_pfnLine(s_pvLineUser, s_acLine);
        return;
    }
    FILE *pf = gSTUN_pfLogFile.load();
    if (pf == nullptr) {
        return;
    }
    std::fseek(pf, 0, SEEK_END);
    std::fwrite(s_acLine, 1, len, pf);
    std::fflush(pf);
}

void ZAM_SetLogSink(FILE *pf, ZAM_LOG_FUNCTION pfnLine, void *pvUser) STUN_REQUIRES(!s_mtxWrite)
{
    FILE *pfOld = nullptr;
    {
        ZAM_HOLD lock(s_mtxWrite);
        if (s_pfOwned != pf) {
            pfOld = s_pfOwned;
        }
        s_pfOwned = pf;
        gSTUN_pfLogFile = pf;
        s_pfnLine = pfnLine;
        s_pvLineUser = pvUser;
        s_bHasFunction = pfnLine != nullptr;
    }
    if (pfOld != nullptr) {
        std::fclose(pfOld);
    }
}

FILE *ZAM_OpenLogPath(const char *pcPath)
{
    return pcPath != nullptr ? std::fopen(pcPath, "ab") : nullptr;
}

FILE *ZAM_OpenLogDescriptor(int iDescriptor)
{
#if defined(_WIN32)
    int iCopy = _dup(iDescriptor);
    FILE *pf = iCopy >= 0 ? _fdopen(iCopy, "ab") : nullptr;
    if (pf == nullptr && iCopy >= 0) {
        _close(iCopy);
    }
#else
    // Closing the returned stream closes only this duplicate, leaving the caller's descriptor
    // open.
    int iCopy = dup(iDescriptor);
    FILE *pf = iCopy >= 0 ? fdopen(iCopy, "ab") : nullptr;
    if (pf == nullptr && iCopy >= 0) {
        close(iCopy);
    }
#endif
    return pf;
}

void ZAM_LogF(int iLevel, const char *pcFunc, int iLine, const char *pcFormat, ...)
    STUN_REQUIRES(!s_mtxWrite)
{
    if (gSTUN_pfLogFile.load() == nullptr && !s_bHasFunction.load()) {
        return;
    }
    thread_local char s_acText[256];
    va_list ap;
    va_start(ap, pcFormat);
    std::vsnprintf(s_acText, sizeof s_acText, pcFormat, ap);
    va_end(ap);
    ZAM_Log(iLevel, pcFunc, s_acText, iLine);
}
