// Load: eight players in one process playing eight files at once.
#include "E2eKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace movira;
using namespace movira::e2e;

namespace {

class Load : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        // SDL's dummy and disk drivers open one output device per process; eight
        // players at once need a sound server: the loopback PulseAudio's null sink.
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "no loopback PulseAudio: run through scripts/test.sh (tests/servers/pulseaudio.sh)";
        PrepareEnvironment("pulseaudio");
    }
};

} // namespace

TEST_F(Load, EightPlayersAtOnceAllCompleteWithTheirOwnTone)
{
    constexpr int kPlayers = 8;
    std::vector<std::unique_ptr<TestWindow>> windows;
    std::vector<std::unique_ptr<PlayerSession>> players;
    for (int i = 0; i < kPlayers; ++i) {
        int tone = 300 + 100 * i;
        std::string clip = test::MakeMedia("e2e-load-indexed-" + std::to_string(tone) + ".mp4", IndexedClipArgs(3, true, true, tone));
        windows.push_back(std::make_unique<TestWindow>(160, 120));
        players.push_back(std::make_unique<PlayerSession>("load-" + std::to_string(i)));
        ASSERT_TRUE(players.back()->Open(clip, MVR_BUFFER_VOD, windows.back().get()));
    }
    for (auto &player : players) ASSERT_EQ(Mvr_Start(player->Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil(
        [&] {
            return std::all_of(players.begin(), players.end(), [](auto &p) { return p->Count(MVR_MSG_COMPLETED) > 0; });
        },
        std::chrono::seconds(40)));
    for (int i = 0; i < kPlayers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(players[i]->Count(MVR_MSG_COMPLETED), 1);
        EXPECT_EQ(players[i]->Count(MVR_MSG_ERROR), 0);
        EXPECT_EQ(players[i]->Count(MVR_MSG_AUDIO_RENDERING_START), 1);
        EXPECT_EQ(players[i]->Count(MVR_MSG_AUDIO_DEVICE_OPEN_FAILED), 0);
        int channels = 0, rate = 0;
        auto audio = players[i]->Audio(channels, rate);
        EXPECT_NEAR(ToneFrequency(audio, channels, rate), 300.0 + 100 * i, 4.0);
        EXPECT_NEAR(AudibleSeconds(audio, channels, rate), 3.0, 0.25);
        // Every picture in order to the last, but for late ones: a loaded machine
        // drops those (the audio clock is the master), a few in a row at worst.
        auto frames = players[i]->ShownFrames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front(), 0);
        EXPECT_EQ(frames.back(), 74);
        int largestStep = 0;
        for (size_t f = 1; f < frames.size(); ++f) largestStep = std::max(largestStep, frames[f] - frames[f - 1]);
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()) &&
                    std::adjacent_find(frames.begin(), frames.end()) == frames.end())
            << testing::PrintToString(frames);
        EXPECT_LT(largestStep, 25) << "never a second of pictures skipped";
    }
    players.clear();
}

