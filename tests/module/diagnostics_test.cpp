// What an embedding application learns through the diagnostics calls: the
// log, attached by path or by descriptor at a level, and the notifications
// with the time they were told.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"

namespace {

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

TEST(Diagnostics, LogByPathHonoursItsLevel)
{
    const std::string path = TempPath("stunc-log-");
    // Level 3 lets ERROR lines through but not WARNING lines, which need 7. The two calls below
    // produce one of each.
    ASSERT_EQ(STUNC_OpenLog(path.c_str(), 3), 0u);
    uint32_t type = 0;
    EXPECT_EQ(STUN_GetNatType(0, &type), 1u);  // before any start: an ERROR line
    ZAM_Log(ZAM_LOG_WARNING, "Probe", "not at level 3", __LINE__);
    const std::string text = Slurp(path);
    EXPECT_NE(text.find("STUN_GetNatType:ERROR:STUN_Initialize has not completed"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("not at level 3"), std::string::npos) << "a warning at level 3";
    // The directory does not exist, so the file cannot be created and the call returns 1.
    EXPECT_EQ(STUNC_OpenLog("/nonexistent-dir/log", 7), 1u);
    std::remove(path.c_str());
}

TEST(Diagnostics, LogOnADescriptorTheApplicationOpened)
{
    const std::string path = TempPath("stunc-fd-");
    // O_TRUNC empties a file left under the same name, so the text found later comes from this
    // run.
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

TEST(Diagnostics, NotificationsInOrderWithTheirTime)
{
    STUNC_NOTIFICATION n{};
    // The queue may hold notifications from earlier activity in the process. They are drained
    // first, or the first read below could return one of them instead of kind 11.
    while (STUNC_ReadNotification(&n) == 1) {
    }
    // Taken before both sends, so it is a lower bound for the recorded time.
    const uint64_t before = ZAM_NowMs();
    STUN_SendErrorMsgtoApplication(11, 24);
    STUN_SendErrorMsgtoApplication(14, 25);
    ASSERT_EQ(STUNC_ReadNotification(&n), 1u);
    EXPECT_EQ(n.ulKind, 11u);
    EXPECT_EQ(n.ulCode, 24u);
    EXPECT_GE(n.ullAtMs, before);
    // The second read must give 14 and 25, the later pair, which shows first-in, first-out order;
    // the next read then finds the queue empty.
    ASSERT_EQ(STUNC_ReadNotification(&n), 1u);
    EXPECT_EQ(n.ulKind, 14u);
    EXPECT_EQ(n.ulCode, 25u);
    EXPECT_EQ(STUNC_ReadNotification(&n), 0u);
    EXPECT_EQ(STUNC_ReadNotification(nullptr), 0u);
}

}  // namespace
