// What an embedding application learns through the diagnostics calls: the
// log, attached by path or by descriptor at a level, and the notifications
// with the time they were told.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "descriptors.h"
#include "library_reset.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"

namespace {

class Diagnostics : public testnet::LibraryTest {};

std::string Slurp(const std::string &path)
{
    // Opens the file afresh on each call, so it sees what has been written up to then. A file that
    // cannot be opened gives an empty string.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempPath(const char *name)
{
    // The process ID keeps test processes that run at the same time from writing to one file.
    return testing::TempDir() + name + std::to_string(getpid());
}

TEST_F(Diagnostics, LogByPathHonoursItsLevel)
{
    const std::string path = TempPath("stunc-log-");
    ASSERT_EQ(STUNC_OpenLog(path.c_str(), 3), 0u);
    uint32_t type = 0;
    EXPECT_EQ(STUN_GetNatType(0, &type), 1u);  // before any start: an ERROR line
    ZAM_Log(ZAM_LOG_WARNING, "Probe", "not at level 3", __LINE__);
    const std::string text = Slurp(path);
    EXPECT_NE(text.find("STUN_GetNatType:ERROR:STUN_Initialize has not completed"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("not at level 3"), std::string::npos) << "a warning at level 3";
    EXPECT_EQ(STUNC_OpenLog("/nonexistent-dir/log", 7), 1u);
    std::remove(path.c_str());
}

TEST_F(Diagnostics, LogOnADescriptorTheApplicationOpened)
{
    const std::string path = TempPath("stunc-fd-");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(STUNC_AttachLog(fd, 7), 0u);
    close(fd);  // the library writes to its own duplicate
    ZAM_Log(ZAM_LOG_WARNING, "Probe", "warning through the descriptor", __LINE__);
    EXPECT_NE(Slurp(path).find("Probe:WARNING:warning through the descriptor"),
              std::string::npos);
    EXPECT_EQ(STUNC_AttachLog(-1, 7), 1u);
    std::remove(path.c_str());
}

TEST_F(Diagnostics, NotificationsInOrderWithTheirTime)
{
    STUNC_NOTIFICATION n{};
    while (STUNC_ReadNotification(&n) == 1) {
    }
    const uint64_t before = ZAM_NowMs();
    STUN_SendErrorMsgtoApplication(11, 24);
    STUN_SendErrorMsgtoApplication(14, 25);
    ASSERT_EQ(STUNC_ReadNotification(&n), 1u);
    EXPECT_EQ(n.ulKind, 11u);
    EXPECT_EQ(n.ulCode, 24u);
    EXPECT_GE(n.ullAtMs, before);
    ASSERT_EQ(STUNC_ReadNotification(&n), 1u);
    EXPECT_EQ(n.ulKind, 14u);
    EXPECT_EQ(n.ulCode, 25u);
    EXPECT_EQ(STUNC_ReadNotification(&n), 0u);
    EXPECT_EQ(STUNC_ReadNotification(nullptr), 0u);
}

// Each attach replaces the log before it and closes what the library had
// opened; a close leaves nothing open. Lines go to the latest file only.
TEST_F(Diagnostics, ReplacingOrClosingTheLogKeepsNoDescriptor)
{
    const std::string first = TempPath("stunc-first-"), last = TempPath("stunc-last-");
    const int fds = testnet::OpenDescriptors();
    if (fds == 0) {
        GTEST_SKIP() << "needs /proc to count descriptors";
    }
    for (int i = 0; i < 300; ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(STUNC_OpenLog(first.c_str(), 7), 0u);
        } else {
            ASSERT_EQ(STUNC_AttachLog(2, 7), 0u);
        }
    }
    ASSERT_EQ(STUNC_OpenLog(last.c_str(), 7), 0u);
    EXPECT_EQ(testnet::OpenDescriptors(), fds + 1);
    ZAM_Log(ZAM_LOG_WARNING, "Probe", "to the last file", __LINE__);
    EXPECT_EQ(Slurp(first).find("to the last file"), std::string::npos);
    EXPECT_NE(Slurp(last).find("Probe:WARNING:to the last file"), std::string::npos);
    EXPECT_EQ(STUNC_CloseLog(), 0u);
    EXPECT_EQ(testnet::OpenDescriptors(), fds);
    ZAM_Log(ZAM_LOG_CRITICAL, "Probe", "after the close", __LINE__);
    EXPECT_EQ(Slurp(last).find("after the close"), std::string::npos);
    std::remove(first.c_str());
    std::remove(last.c_str());
}

// Lines through the application's function: whole, timed, at the level
// asked, until the function is taken away.
TEST_F(Diagnostics, LogFunctionGetsWholeLines)
{
    static std::vector<std::string> lines;
    lines.clear();
    auto collect = [](void *user, const char *line) {
        EXPECT_EQ(user, &lines);
        lines.emplace_back(line);
    };
    ASSERT_EQ(STUNC_SetLogFunction(collect, &lines, 3), 0u);
    ZAM_Log(ZAM_LOG_ERROR, "Probe", "an error", 5);
    ZAM_LogF(ZAM_LOG_ERROR, "Probe", 6, "port %u", 3478u);
    ZAM_Log(ZAM_LOG_WARNING, "Probe", "below the level", 7);
    ASSERT_EQ(STUNC_SetLogFunction(nullptr, nullptr, 3), 0u);
    ZAM_Log(ZAM_LOG_ERROR, "Probe", "after", 8);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(24), " #### Probe:ERROR:an error ###Line =5\n");
    EXPECT_EQ(lines[1].substr(24), " #### Probe:ERROR:port 3478 ###Line =6\n");
    EXPECT_EQ(lines[0][10], 'T');
}

// A queue nobody reads keeps the latest 32; the first read says how many
// went before them.
TEST_F(Diagnostics, OverflowSaysHowManyWereLost)
{
    for (uint16_t i = 0; i < 50; ++i) {
        STUN_SendErrorMsgtoApplication(1, static_cast<uint16_t>(100 + i));
    }
    STUNC_NOTIFICATION n{};
    ASSERT_EQ(STUNC_ReadNotification(&n), 1u);
    EXPECT_EQ(n.ulKind, STUNC_KIND_LOST);
    EXPECT_EQ(n.ulCode, 18u);
    for (uint32_t i = 18; i < 50; ++i) {
        ASSERT_EQ(STUNC_ReadNotification(&n), 1u);
        EXPECT_EQ(n.ulCode, 100 + i);
    }
    EXPECT_EQ(STUNC_ReadNotification(&n), 0u);
}

// Every pair the header documents has a line of its own; any other pair
// says it is unknown.
TEST_F(Diagnostics, EveryDocumentedPairIsDescribed)
{
    const uint32_t pairs[][2] = {
        {1, 17}, {1, 18}, {1, 23}, {8, 19}, {11, 17}, {11, 18}, {11, 23}, {11, 24}, {11, 26},
        {12, 17}, {12, 18}, {12, 23}, {13, 18}, {13, 40}, {13, 41}, {13, 42}, {13, 43},
        {13, 44}, {13, 45}, {13, 46}, {14, 17}, {14, 25}, {15, 7},
    };
    const std::string unknown = STUNC_Describe(99, 99);
    std::set<std::string> seen;
    for (const auto &p : pairs) {
        const std::string text = STUNC_Describe(p[0], p[1]);
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        EXPECT_NE(text, unknown);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_TRUE(seen.insert(text).second) << "shared by two pairs: " << text;
    }
    EXPECT_EQ(std::string(STUNC_Describe(13, 17)), unknown);
    EXPECT_STREQ(STUNC_Version(), STUNC_VERSION_STRING);
}

}  // namespace
