/* The diagnostic log. Each line is formatted in the calling thread's own
 * buffer: the receive task, the timer tasks and the application's threads
 * log at the same time. */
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

// Indexed by the ZAM_LOG_* value, so the rows must keep that order. At level 3, CRITICAL and ERROR
// lines pass, while WARNING needs 7.
const ZAM_LOG_FORMAT s_astFormat[] = {
    {1,  "\n #### %s:CRITICAL :%s ###Line =%d", true},
    {3,  "\n #### %s:ERROR:%s ###Line =%d", true},
    {7,  "\n #### %s:WARNING:%s ###Line =%d", true},
    {15, "\n #### %s:ENTERED: ###Line =%d", false},
    {15, "\n #### %s:EXITED: ###Line =%d", false},
    /* A plain statement of how things stand, at the warning threshold. */
    {7,  "\n #### %s:INFO:%s ###Line =%d", true},
};

std::mutex s_mtxWrite;
}

std::atomic<FILE *>   gSTUN_pfLogFile{nullptr};
std::atomic<uint8_t>  gSTUN_ucLogLevel{1};

void ZAM_Log(int iLevel, const char *pcFunc, const char *pcText, int iLine)
{
    if (iLevel < ZAM_LOG_CRITICAL || iLevel > ZAM_LOG_INFO) {
        return;
    }
    const ZAM_LOG_FORMAT &stFmt = s_astFormat[iLevel];
    if (gSTUN_pfLogFile.load() == nullptr || gSTUN_ucLogLevel.load() < stFmt.ucThreshold) {
        return;
    }
    thread_local char s_acLine[768];
    int iLen = stFmt.bHasText
        ? std::snprintf(s_acLine, sizeof s_acLine, stFmt.pcFormat, pcFunc, pcText, iLine)
        : std::snprintf(s_acLine, sizeof s_acLine, stFmt.pcFormat, pcFunc, iLine);
    if (iLen <= 0) {
        return;
    }
    // snprintf returns the untruncated length: a 900-character line yields 767 bytes here.
    size_t len = static_cast<size_t>(iLen) < sizeof s_acLine ? static_cast<size_t>(iLen)
                                                             : sizeof s_acLine - 1;
    std::lock_guard<std::mutex> lock(s_mtxWrite);
    // Read again under the mutex, as the pointer may have changed since the first check.
    FILE *pf = gSTUN_pfLogFile.load();
    if (pf == nullptr) {
        return;
    }
    std::fseek(pf, 0, SEEK_END);
    std::fwrite(s_acLine, 1, len, pf);
    std::fflush(pf);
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
{
    if (gSTUN_pfLogFile.load() == nullptr) {
        return;
    }
    // Separate from ZAM_Log's line buffer, which is filled from this text; longer messages are cut
    // to 255 characters.
    thread_local char s_acText[256];
    va_list ap;
    va_start(ap, pcFormat);
    std::vsnprintf(s_acText, sizeof s_acText, pcFormat, ap);
    va_end(ap);
    ZAM_Log(iLevel, pcFunc, s_acText, iLine);
}
