// Attaches a temporary diagnostic log for the life of a test and reads it back.
#pragma once

#include <cstdio>
#include <string>

class LogCapture {
public:
    explicit LogCapture(unsigned char level = 15);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written so far.
    std::string text() const;
    bool contains(const std::string &needle) const;
    // The line "TIME #### FUNC:LEVEL...:TEXT ###Line =N" was written.
    bool has(const std::string &func, const std::string &level, const std::string &text) const;
    void clear();

private:
    FILE *file_;
};
