// The diagnostic log: five formats, their thresholds, and silence by default.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "module/stun_context.h"
#include "platform/zam.h"

namespace {

// A line is the UTC time to the millisecond, the text and a newline; this
// is the line without its time.
std::string Untimed(const std::string &line)
{
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    bool timed = line.size() >= shape.size();
    for (size_t i = 0; timed && i < shape.size(); ++i) {
        timed = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                : line[i] == shape[i];
    }
    EXPECT_TRUE(timed) << line;
    return line.size() >= shape.size() ? line.substr(shape.size()) : line;
}

TEST(Log, FormatsAndThresholds)
{
    const struct {
        int level;
        unsigned char threshold;
        std::string line;
    } cases[] = {
        {ZAM_LOG_CRITICAL, 1, " #### F:CRITICAL :boom ###Line =12\n"},
        {ZAM_LOG_ERROR, 3, " #### F:ERROR:boom ###Line =12\n"},
        {ZAM_LOG_WARNING, 7, " #### F:WARNING:boom ###Line =12\n"},
        {ZAM_LOG_ENTRY, 15, " #### F:ENTERED: ###Line =12\n"},
        {ZAM_LOG_EXIT, 15, " #### F:EXITED: ###Line =12\n"},
        {ZAM_LOG_INFO, 7, " #### F:INFO:boom ###Line =12\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        {
            LogCapture below(static_cast<unsigned char>(c.threshold - 1));
            ZAM_Log(c.level, "F", "boom", 12);
            EXPECT_EQ(below.text(), "");
        }
        LogCapture at(c.threshold);
        ZAM_Log(c.level, "F", "boom", 12);
        EXPECT_EQ(Untimed(at.text()), c.line);
    }
}

TEST(Log, NothingIsWrittenByDefault)
{
    // The level of 1 would let a CRITICAL line through, so it is the null log file that keeps the
    // call below silent.
    EXPECT_EQ(gSTUN_pfLogFile.load(), nullptr);
    EXPECT_EQ(gSTUN_ucLogLevel.load(), 1);
    ZAM_Log(ZAM_LOG_CRITICAL, "F", "not written anywhere", 1);
}

TEST(Log, NumbersAreFormattedIntoTheMessageFirst)
{
    LogCapture log(3);
    ZAM_LogF(ZAM_LOG_ERROR, "STUN_InitUDPSocket", 7, "STUN_InitUDPSocket Failed. Error=%d", 98);
    EXPECT_EQ(Untimed(log.text()),
              " #### STUN_InitUDPSocket:ERROR:STUN_InitUDPSocket Failed. Error=98 ###Line =7\n");
}

// Lines from many threads at once arrive whole.
TEST(Log, ConcurrentLinesDoNotInterleave)
{
    LogCapture log(15);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string text(40, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) {
                ZAM_Log(ZAM_LOG_WARNING, "F", text.c_str(), t);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    const std::string all = log.text();
    size_t lines = 0;
    for (size_t pos = 0; (pos = all.find(" #### F:WARNING:", pos)) != std::string::npos; ++pos) {
        const size_t start = pos + 16;
        const char c = all[start];
        const std::string expected =
            std::string(40, c) + " ###Line =" + std::to_string(c - 'a') + "\n";
        ASSERT_EQ(all.compare(start, expected.size(), expected), 0) << all.substr(pos, 80);
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
