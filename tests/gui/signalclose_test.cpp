// Signal handling that cannot be set up says so, instead of leaving the
// signals' default action (an end without closing anything) unannounced.
#include "gui/signalclose.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <unistd.h>

TEST(SignalClose, APipeThatCannotBeMadeIsSaidOnStderr)
{
    testing::internal::CaptureStderr(); // first: it needs descriptors of its own
    // No descriptor left: the lowest free one becomes the limit.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree);
    const bool limited = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    if (limited)
        CloseMainFormOnSignals();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(limited) << "the descriptor limit could not be lowered";
    EXPECT_NE(said.find("SIGTERM"), std::string::npos) << said;
    EXPECT_NE(said.find("pipe2"), std::string::npos) << said;
}
