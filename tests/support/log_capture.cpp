#include "log_capture.h"

#include <mutex>
#include <unistd.h>
#include <vector>

#include "module/stun_context.h"

namespace {
// Library tasks may still be writing to a file after its capture ended, so
// no capture file is ever closed; they stay reachable until the process ends.
std::mutex s_mtxFiles;
std::vector<FILE *> s_files;

FILE *OpenCaptureFile()
{
    FILE *f = std::tmpfile();
    if (f != nullptr) {
        std::setvbuf(f, nullptr, _IONBF, 0);
        std::lock_guard<std::mutex> lock(s_mtxFiles);
        s_files.push_back(f);
    }
    return f;
}
}  // namespace

LogCapture::LogCapture(unsigned char level) : file_(OpenCaptureFile())
{
    gSTUN_ucLogLevel = level;
    gSTUN_pfLogFile = file_;
}

LogCapture::~LogCapture()
{
    gSTUN_pfLogFile = nullptr;
    gSTUN_ucLogLevel = 1;
}

std::string LogCapture::text() const
{
    // Read by offset: the library's tasks may be seeking and writing through
    // the same stream at this moment, so its position is theirs.
    std::string out;
    if (file_ == nullptr) {
        return out;
    }
    const int fd = fileno(file_);
    char chunk[4096];
    for (;;) {
        ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
        if (got <= 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

bool LogCapture::contains(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}

bool LogCapture::has(const std::string &func, const std::string &level,
                     const std::string &msg) const
{
    // CRITICAL carries a blank before its colon; the others do not.
    std::string sep = level == "CRITICAL" ? "CRITICAL :" : level + ":";
    return contains(" #### " + func + ":" + sep + msg + " ###Line =");
}

void LogCapture::clear()
{
    file_ = OpenCaptureFile();
    gSTUN_pfLogFile = file_;
}
