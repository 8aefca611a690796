#include "log_capture.h"

#include "module/stun_context.h"

LogCapture::LogCapture(unsigned char level) : file_(std::tmpfile())
{
    gSTUN_ucLogLevel = level;
    gSTUN_pfLogFile = file_;
}

LogCapture::~LogCapture()
{
    gSTUN_pfLogFile = nullptr;
    gSTUN_ucLogLevel = 1;
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string LogCapture::text() const
{
    std::string out;
    if (file_ == nullptr) {
        return out;
    }
    std::fflush(file_);
    long end = std::ftell(file_);
    std::rewind(file_);
    out.resize(end > 0 ? static_cast<size_t>(end) : 0);
    size_t got = std::fread(out.data(), 1, out.size(), file_);
    out.resize(got);
    std::fseek(file_, 0, SEEK_END);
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
    return contains("\n #### " + func + ":" + sep + msg + " ###Line =");
}

void LogCapture::clear()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    file_ = std::tmpfile();
    gSTUN_pfLogFile = file_;
}
