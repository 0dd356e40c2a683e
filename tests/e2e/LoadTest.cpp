// Load: eight players in one process playing eight files at once.
#include "E2eKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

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
        std::string clip = test::MakeMedia("e2e-load-" + std::to_string(tone) + ".mp4",
                                           "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=f=" +
                                               std::to_string(tone) + ":sample_rate=48000 -t 3 -c:v libx264 -c:a aac -shortest");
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
        // Late frames are dropped on a loaded machine (the audio clock is the master): most come.
        EXPECT_GE(players[i]->VideoFrameCallbacks(), 40);
    }
    players.clear();
}

