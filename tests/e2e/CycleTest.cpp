// Many create/prepare/start/stop/shutdown cycles in one process must leave no
// thread behind (and no leak: LeakSanitizer checks that in the sanitizer build).
// Built twice: a short run, and the full count under the `slow` label.
#include "E2eKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#ifndef MOVIRA_E2E_CYCLES
#define MOVIRA_E2E_CYCLES 20
#define MOVIRA_E2E_CYCLES_SUITE Cycles
#endif

using namespace movira;
using namespace movira::e2e;

namespace {

int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

} // namespace

TEST(MOVIRA_E2E_CYCLES_SUITE, LeaveNoThreadBehind)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    const int cycles = MOVIRA_E2E_CYCLES;
    RecordProperty("cycles", cycles);
    std::string clip = test::MakeMedia("e2e-cycle.mp4", IndexedClipArgs(2, true));
    TestWindow window(160, 120);
    int baseline = 0;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE(i);
        {
            PlayerSession player("cycle");
            ASSERT_TRUE(player.Open(clip, MVR_BUFFER_VOD, &window));
            ASSERT_EQ(Mvr_Start(player.Handle()), 0);
            // Vary where the stop lands: before, at or after the first picture.
            if (i % 3) {
                ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, std::chrono::seconds(5)));
            }
            if (i % 3 == 2) PlayerSession::PumpFor(std::chrono::milliseconds(100));
        }
        if (i == 0) baseline = ThreadCount(); // what the process keeps after its first player
    }
    EXPECT_LE(ThreadCount(), baseline) << "threads left behind after " << cycles << " cycles";
}

