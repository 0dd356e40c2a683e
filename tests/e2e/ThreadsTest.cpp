// Players whose video runs on several threads at once, through the public
// header: each on a thread of its own with its own window, a window changed
// from another thread while the video thread pumps, and stops from another
// thread at any moment of the start. Each case has a hang watch that fails the
// run instead of stalling it.
#include "E2eKit.h"
#include "platform/WindowThread.h"
#include "support/HangWatch.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace movira;
using namespace movira::e2e;
using movira::test::HangWatch;

namespace {

constexpr int kMaxPlayers = 8;

std::string Clip()
{
    return test::MakeMedia("e2e-threads-320x240.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 20 "
                                                      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25");
}

// Frames shown per player, found by handle.
std::array<std::atomic<MVR_HANDLE>, kMaxPlayers> g_handles{};
std::array<std::atomic<int>, kMaxPlayers> g_frames{};

void CountFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *)
{
    for (int i = 0; i < kMaxPlayers; ++i)
        if (g_handles[i].load() == handle) g_frames[i].fetch_add(1);
}

void ResetCounts()
{
    for (int i = 0; i < kMaxPlayers; ++i) {
        g_handles[i] = nullptr;
        g_frames[i] = 0;
    }
}

// Created with the frame counter in slot, the clip's parameters and the window.
MVR_HANDLE MakePlayer(int slot, const std::string &logDir, const std::string &clip, const TestWindow *window)
{
    MVR_HANDLE h = nullptr;
    if (Mvr_Create(logDir.c_str(), &h) != 0) return nullptr;
    g_handles[slot] = h;
    Mvr_RegisterGetVideoFrameCB(h, MVR_VIDEO_FORMAT_I420, &CountFrame);
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    const ST_MVR_RECT rect = window ? window->Rect() : ST_MVR_RECT{0, 0, 1, 1};
    if (Mvr_InitParam(h, &param) != 0 || (window && Mvr_SetDisplay(h, window->Handle(), &rect) != 0)) {
        Mvr_Shutdown(h);
        g_handles[slot] = nullptr;
        return nullptr;
    }
    return h;
}

std::string CaseName() { return testing::UnitTest::GetInstance()->current_test_info()->name(); }

class Threads : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
        clip_ = Clip();
        ASSERT_FALSE(clip_.empty());
        ResetCounts();
    }
    // A player of the clip in window, started on this thread and showing frames.
    void StartShowing(const std::string &logDir, const TestWindow &window, MVR_HANDLE &h)
    {
        h = MakePlayer(0, logDir, clip_, &window);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(Mvr_PrepareToPlay(h), 0);
        ASSERT_EQ(Mvr_Start(h), 0);
        ASSERT_TRUE(PlayerSession::PumpUntil([&] { return g_frames[0].load() >= 5; }, 20s));
    }
    void TearDown() override
    {
        // What a display left for this thread's pump goes now.
        PlayerSession::PumpFor(50ms);
        setenv("SDL_RENDER_DRIVER", "software", 1);
    }
    std::string clip_;
};

// ---------------------------------------------------------------------------
// Several players, each made, given a window, started and pumped on its own thread

class ThreadsPerRenderer : public Threads, public testing::WithParamInterface<const char *> {};

TEST_P(ThreadsPerRenderer, PlayersOnTheirOwnThreadsEachShowTheirFrames)
{
    // Empty: SDL's choice (without a GPU, GL rasterised in software, which the
    // display turns down for SDL's software renderer).
    const std::string renderer = GetParam();
    if (renderer.empty()) unsetenv("SDL_RENDER_DRIVER");
    else setenv("SDL_RENDER_DRIVER", renderer.c_str(), 1);
    HangWatch watch(CaseName(), 100s);
    const std::string logDir = test::ScratchDir("threads-players-" + std::string(*GetParam() ? GetParam() : "default"));
    constexpr int kPlayers = kMaxPlayers;
    constexpr int kFrames = 25;
    // One player stays alive meanwhile, so that every thread's player writes one log.
    MVR_HANDLE keeper = nullptr;
    ASSERT_EQ(Mvr_Create(logDir.c_str(), &keeper), 0);
    std::atomic<int> ready{0};
    std::array<int, kPlayers> started{}, shown{}, state{};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPlayers; ++i) {
        threads.emplace_back([&, i] {
            TestWindow window(320, 240);
            MVR_HANDLE h = window.Valid() ? MakePlayer(i, logDir, clip_, &window) : nullptr;
            // All players prepare, start and draw at the same time; one that
            // could not be made counts too, so that the others do not wait for it.
            ready.fetch_add(1);
            while (ready.load() < kPlayers) std::this_thread::yield();
            if (!h) return;
            started[i] = Mvr_PrepareToPlay(h) == 0 && Mvr_Start(h) == 0;
            if (started[i]) PlayerSession::PumpUntil([&] { return g_frames[i].load() >= kFrames; }, 60s);
            shown[i] = g_frames[i].load();
            state[i] = Mvr_GetPlaybackState(h);
            Mvr_Stop(h);
            Mvr_Shutdown(h);
            PlayerSession::PumpFor(20ms);
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kPlayers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(started[i]);
        EXPECT_GE(shown[i], kFrames);
        EXPECT_EQ(state[i], MVR_PLAYBACK_STATE_PLAYING);
    }
    Mvr_Shutdown(keeper);
    test::PlayerLog log(logDir);
    if (!renderer.empty()) {
        EXPECT_EQ(log.Count("ZoVideoDisplay::VideoOpen", "ZOPRESENTER", "Initialized " + renderer + " renderer."),
                  kPlayers);
    }
    EXPECT_EQ(log.Count("ZoVideoDisplay::VideoOpen", "ZOPRESENTER", "Video open OK"), kPlayers);
}

INSTANTIATE_TEST_SUITE_P(Renderers, ThreadsPerRenderer, testing::Values("software", "opengl", ""),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return *info.param ? std::string(info.param) : std::string("SdlsChoice");
                         });

// ---------------------------------------------------------------------------
// The window changed from another thread while the video thread pumps

TEST_F(Threads, WindowChangedFromAnotherThreadWhileTheVideoThreadPumps)
{
    HangWatch watch(CaseName(), 100s);
    const std::string logDir = test::ScratchDir("threads-set-display");
    TestWindow first(320, 240), second(320, 240);
    ASSERT_TRUE(first.Valid() && second.Valid());
    MVR_HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartShowing(logDir, first, h));

    // Another window, then no window and the first one again, every few ms.
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        const ST_MVR_RECT rect = first.Rect();
        for (int n = 0; !stop.load(); ++n) {
            switch (n % 4) {
            case 0: Mvr_SetDisplay(h, second.Handle(), &rect); break;
            case 1: Mvr_SetDisplay(h, first.Handle(), &rect); break;
            case 2: Mvr_SetDisplay(h, nullptr, nullptr); break;
            default: Mvr_SetDisplay(h, first.Handle(), &rect); break;
            }
            changes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + n % 7));
        }
    });
    const int before = g_frames[0].load();
    // The frames go on while the window changes under the video thread.
    const bool played = PlayerSession::PumpUntil([&] { return g_frames[0].load() >= before + 40 && changes.load() >= 200; },
                                                 60s);
    stop = true;
    changer.join();
    EXPECT_TRUE(played) << g_frames[0].load() - before << " frames during " << changes.load() << " changes";

    // The last request wins: the second window, drawn into by the video thread.
    const ST_MVR_RECT rect = second.Rect();
    ASSERT_EQ(Mvr_SetDisplay(h, second.Handle(), &rect), 0);
    std::thread([&] { Mvr_SetDisplay(h, second.Handle(), &rect); }).join();
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return second.Pixel(160, 120) != 0; }, 10s))
        << "the second window stays black: " << second.Pixel(160, 120) << " " << first.Pixel(160, 120);
    Mvr_Stop(h);
    Mvr_Shutdown(h);
    test::PlayerLog log(logDir);
    EXPECT_GT(log.Count("ZoVideoDisplay::SetDisplay", "ZOPRESENTER", "Display window changed"), 2);
}

// ---------------------------------------------------------------------------
// A stop from another thread at any moment of the start, and a shutdown from
// another thread once the start has returned

TEST_F(Threads, StopFromAnotherThreadAtAnyMomentOfTheStart)
{
    HangWatch watch(CaseName(), 100s);
    const std::string logDir = test::ScratchDir("threads-stop-start");
    TestWindow window(320, 240);
    ASSERT_TRUE(window.Valid());
    constexpr int kPlayers = 40;
    int started = 0, cancelled = 0;
    for (int i = 0; i < kPlayers; ++i) {
        // 0 to 60 ms after the preparation began: inside the wait, just after it, or while playing.
        const auto delay = std::chrono::milliseconds((i * 23) % 61);
        SCOPED_TRACE(testing::Message() << "player " << i << ", stop after " << delay.count() << " ms");
        MVR_HANDLE h = MakePlayer(0, logDir, clip_, &window);
        ASSERT_NE(h, nullptr);
        std::atomic<bool> stopped{false};
        ASSERT_EQ(Mvr_PrepareToPlay(h), 0);
        std::thread stopper([&] {
            std::this_thread::sleep_for(delay);
            Mvr_Stop(h);
            stopped = true;
        });
        const int result = Mvr_Start(h);
        EXPECT_TRUE(result == 0 || result == 1) << result;
        (result == 0 ? started : cancelled) += 1;
        // Every other player is shut down without pumping after the stop: what
        // its display left for this thread waits for the next pump.
        if (i % 2 == 0) PlayerSession::PumpUntil([&] { return stopped.load(); }, 30s);
        stopper.join();
        // The stop came last: whatever the start had done, the player is stopped.
        EXPECT_EQ(Mvr_GetPlaybackState(h), MVR_PLAYBACK_STATE_STOPPED);
        if (i % 4 == 3) {
            // Shut down from another thread while this one pumps.
            std::atomic<bool> shutDown{false};
            std::thread closer([&] {
                Mvr_Shutdown(h);
                shutDown = true;
            });
            PlayerSession::PumpUntil([&] { return shutDown.load(); }, 30s);
            closer.join();
        } else {
            Mvr_Shutdown(h);
        }
        g_handles[0] = nullptr;
    }
    // Both sides of the race were met.
    EXPECT_GT(started, 0);
    EXPECT_GT(cancelled, 0);
    PlayerSession::PumpFor(50ms);
}

// ---------------------------------------------------------------------------
// A stop and a shutdown from another thread while the video thread does not
// pump: neither waits for it, and it closes the video when it pumps again

TEST_F(Threads, StopAndShutdownFromAnotherThreadDoNotWaitForTheVideoThread)
{
    HangWatch watch(CaseName(), 100s);
    const std::string logDir = test::ScratchDir("threads-not-pumping");
    TestWindow window(320, 240);
    ASSERT_TRUE(window.Valid());
    MVR_HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartShowing(logDir, window, h));
    test::PlayerLog log(logDir);
    auto closed = [&] { return log.Count("ZoVideoDisplay::StopPresent", "ZOPRESENTER", "KillTimer OK"); };
    ASSERT_EQ(closed(), 0);

    // This thread does not pump meanwhile: each call must return by itself.
    std::thread([&] { Mvr_Stop(h); }).join();
    EXPECT_EQ(Mvr_GetPlaybackState(h), MVR_PLAYBACK_STATE_STOPPED);
    EXPECT_EQ(closed(), 0) << "the timer and the video are this thread's to close";
    EXPECT_EQ(platform::LiveTimerWindowCount(), 1u);
    const int frames = g_frames[0].load();
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return closed() == 1; }, 10s));
    EXPECT_EQ(platform::LiveTimerWindowCount(), 0u);
    PlayerSession::PumpFor(100ms);
    EXPECT_EQ(g_frames[0].load(), frames) << "no frame after the stop";

    // Started again, then shut down from another thread: the teardown hands
    // what this thread made back to it.
    ASSERT_EQ(Mvr_Start(h), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return g_frames[0].load() >= frames + 5; }, 20s));
    std::thread([&] { Mvr_Shutdown(h); }).join();
    g_handles[0] = nullptr;
    EXPECT_EQ(closed(), 2) << "handed back by the teardown";
    EXPECT_EQ(platform::LiveTimerWindowCount(), 1u) << "destroyed on another thread than its own";
    EXPECT_TRUE(PlayerSession::PumpUntil([] { return platform::LiveTimerWindowCount() == 0; }, 10s));
}

// The host uses SDL's video itself, so it outlives the last player: what that
// player's display left for the video thread is destroyed there when it pumps,
// unless the host has ended SDL's video meanwhile, which destroyed it already.
class ThreadsWithTheHostsSdl : public Threads, public testing::WithParamInterface<bool> {};

TEST_P(ThreadsWithTheHostsSdl, WhatIsLeftForTheVideoThreadGoesOnceWhenItPumps)
{
    const bool hostEndsSdlFirst = GetParam();
    HangWatch watch(CaseName(), 100s);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // SDL's windows, the library's (wrapping the host's X windows) included.
    auto sdlWindows = [] {
        int count = 0;
        for (Uint32 id = 1; id < 1000; ++id) count += SDL_GetWindowFromID(id) != nullptr;
        return count;
    };
    const std::string logDir = test::ScratchDir(std::string("threads-host-sdl-") + (hostEndsSdlFirst ? "ended" : "kept"));
    TestWindow window(320, 240);
    ASSERT_TRUE(window.Valid());
    MVR_HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartShowing(logDir, window, h));

    // The last player, shut down from another thread while this one does not pump.
    std::thread([&] {
        Mvr_Stop(h);
        Mvr_Shutdown(h);
    }).join();
    g_handles[0] = nullptr;
    EXPECT_EQ(sdlWindows(), 1) << "the display's window waits for this thread";
    if (hostEndsSdlFirst) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Destroyed twice, the objects would crash the pump.
    EXPECT_TRUE(PlayerSession::PumpUntil([] { return platform::LiveTimerWindowCount() == 0; }, 10s));
    if (!hostEndsSdlFirst) {
        EXPECT_EQ(sdlWindows(), 0) << "left alive by the hand-back";
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    if (SDL_WasInit(0) == 0) SDL_Quit();
}

INSTANTIATE_TEST_SUITE_P(Host, ThreadsWithTheHostsSdl, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("EndsSdlFirst") : std::string("KeepsSdl");
                         });

} // namespace
