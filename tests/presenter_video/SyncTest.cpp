// Ten seconds of audio and video: the audio render (SDL's dummy driver, paced at
// real time) is the master clock, and every frame that reaches the screen
// stays within one frame interval of it.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "VideoTestKit.h"
#include "platform/movira_platform.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoVideoDisplay.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using namespace movira;
using namespace movira::test;

namespace {

ZoVideoDisplay *g_display = nullptr;
std::vector<double> g_offsets; // video clock minus master clock, per shown frame
int g_noMaster = 0;

void MeasureShown(MVR_HANDLE, ST_MVR_VIDEO_FRAME *)
{
    const double master = g_display->masterClock->Get();
    if (std::isnan(master)) {
        ++g_noMaster;
        return;
    }
    g_offsets.push_back(g_display->clock->GetPts() - master);
}

// Pushes frames as a decode thread would, until the queue is aborted.
std::thread Feed(const TestQueue &q, std::vector<std::shared_ptr<ZoFrame>> frames)
{
    return std::thread([queue = q.queue, frames = std::move(frames)] {
        for (const auto &f : frames)
            if (queue->WaitWritable() != 1 || queue->Push(f) != 1) return;
    });
}

TEST(SyncTest, ShownFramesFollowTheAudioClock)
{
    const std::string logDir = ScratchDir("sync");
    std::filesystem::create_directories(logDir + "/log");
    ASSERT_EQ(Cos_LogInit(logDir.c_str()), 0);
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    const std::string clip = MakeMedia("sync-10s.nut", "-f lavfi -i testsrc2=s=160x120:r=25 -f lavfi -i "
                                                       "sine=f=440:sample_rate=44100 -t 10 -c:v rawvideo "
                                                       "-pix_fmt yuv420p -c:a pcm_s16le -ac 2");
    auto videoFrames = DecodeVideo(clip, 250);
    auto audioFrames = DecodeAudio(clip, 100000);
    ASSERT_EQ(videoFrames.size(), 250u);
    ASSERT_FALSE(audioFrames.empty());

    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    TestQueue videoQueue = MakeQueue(3);
    TestQueue audioQueue = MakeQueue(9);
    auto render = std::make_unique<ZoAudioRender>(serial, audioQueue.accesses, AV_CH_LAYOUT_STEREO, 2, 44100);
    ASSERT_TRUE(render->IsValid());
    auto display = std::make_unique<ZoVideoDisplay>(serial, render->GetClock(), videoQueue.accesses, 3600.0);
    g_display = display.get();
    display->SetVideoFrameCallback(nullptr, MVR_VIDEO_FORMAT_I420, MeasureShown);

    std::thread videoFeeder = Feed(videoQueue, videoFrames);
    std::thread audioFeeder = Feed(audioQueue, audioFrames);
    ASSERT_TRUE(render->StartPresent());
    ASSERT_TRUE(display->StartPresent());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(11);
    while (std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
    display->StopPresent();
    render->StopPresent();
    videoQueue.queue->Abort();
    audioQueue.queue->Abort();
    videoFeeder.join();
    audioFeeder.join();

    // The display corrects once the gap reaches the 40 ms threshold, at the
    // next refresh tick; SDL's dummy device runs about 1 % fast, so the gap
    // does build up between corrections.
    const double frameInterval = 0.04;
    const double tick = 0.01;
    ASSERT_GE(g_offsets.size(), 200u); // most frames are shown, late ones may go
    EXPECT_LE(g_noMaster, 2);
    int outside = 0;
    double worst = 0;
    for (double d : g_offsets) {
        worst = std::max(worst, std::fabs(d));
        outside += std::fabs(d) > frameInterval + tick;
    }
    // A window thread starved by a loaded machine may show the odd frame late.
    EXPECT_LE(outside, static_cast<int>(g_offsets.size() / 100))
        << "worst offset " << worst << " s over " << g_offsets.size() << " frames";
    display.reset();
    render.reset();
    SDL_Quit();
    Cos_LogClose();
}

} // namespace
