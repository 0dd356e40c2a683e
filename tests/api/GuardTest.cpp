// Every export that takes a handle runs its entry line, the test of the
// handle and the player's operation under one guard: an operation that
// throws gives the export's null result, and the host goes on.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/movira_api.h"
#include "core/Movira.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"

namespace movira::test {
namespace {

void Fail(Movira &) { throw std::runtime_error("the player's operation failed"); }

void NoMessage(MVR_HANDLE, struct_MVR_MESSAGE) {}
void NoAudio(MVR_HANDLE, ST_MVR_AUDIO_FRAME *) {}
void NoVideo(MVR_HANDLE, ST_MVR_VIDEO_FRAME *) {}
void NoRelease(MVR_HANDLE) {}
void NoSync(MVR_HANDLE, const char *) {}
void NoListener(MVR_HANDLE, uint64_t) {}

TEST(ApiGuard, AThrowingPlayerOperationGivesTheNullResult)
{
    const std::string dir = ScratchDir("api-guard");
    MVR_HANDLE h = nullptr;
    ASSERT_EQ(Mvr_Create(dir.c_str(), &h), 0);
    ST_MVR_PARAM param{"x.mp4", MVR_BUFFER_VOD};
    ST_MVR_RECT rect{0, 0, 64, 48};
    HWND window = reinterpret_cast<HWND>(uintptr_t{0x1234});
    struct Case {
        const char *function; // of the enter line, or null for none
        std::function<bool()> call; // true when the null result came back
    };
    const Case cases[] = {
        {"Mvr_InitParam", [&] { return Mvr_InitParam(h, &param) == 1; }},
        {"Mvr_SwitchContentUrl", [&] { return Mvr_SwitchContentUrl(h, &param) == 1; }},
        {"Mvr_SetPlaybackTimeout", [&] { Mvr_SetPlaybackTimeout(h, 5); return true; }},
        {"Mvr_PrepareToPlay", [&] { return Mvr_PrepareToPlay(h) == 1; }},
        {"Mvr_Start", [&] { return Mvr_Start(h) == 1; }},
        {"Mvr_Pause", [&] { Mvr_Pause(h); return true; }},
        {"Mvr_Resume", [&] { Mvr_Resume(h); return true; }},
        {"Mvr_Stop", [&] { Mvr_Stop(h); return true; }},
        {"Mvr_SetDisplay", [&] { return Mvr_SetDisplay(h, window, &rect) == 1; }},
        {"Mvr_SetVolume", [&] { Mvr_SetVolume(h, 0.5f); return true; }},
        {"Mvr_SetMute", [&] { Mvr_SetMute(h, true); return true; }},
        {"Mvr_GetPlaybackState", [&] { return Mvr_GetPlaybackState(h) == -1; }},
        {"Mvr_GetCurrentPlaybackTime", [&] { return Mvr_GetCurrentPlaybackTime(h) == -1; }},
        {"Mvr_GetDuration", [&] { return Mvr_GetDuration(h) == -1; }},
        {"Mvr_GetPlayableDuration", [&] { return Mvr_GetPlayableDuration(h) == -1; }},
        {"Mvr_SeekTo", [&] { return Mvr_SeekTo(h, 7) == 1; }},
        {"Mvr_GetSnapshot", [&] { return Mvr_GetSnapshot(h, 1) == nullptr; }},
        {"Mvr_RegisterMessageCB", [&] { Mvr_RegisterMessageCB(h, NoMessage); return true; }},
        {"Mvr_RegisterGetAudioFrameCB", [&] { Mvr_RegisterGetAudioFrameCB(h, NoAudio); return true; }},
        {"Mvr_RegisterGetVideoFrameCB", [&] { Mvr_RegisterGetVideoFrameCB(h, 0, NoVideo); return true; }},
        {"Mvr_RegisterResourceReleaseSuccessCB", [&] { Mvr_RegisterResourceReleaseSuccessCB(h, NoRelease); return true; }},
        {nullptr, [&] { return Mvr_GetCurrentPlaybackRealTime(h) == 0; }},
        {nullptr, [&] { Mvr_RegisterRealTimeListenerWithIntervalMS(h, 100, NoListener); return true; }},
        {nullptr, [&] { Mvr_RegisterSyncTimestampListenerWithIntervalMS(h, 100, NoListener); return true; }},
        {nullptr, [&] { return Mvr_GetCurrentSyncTimestamp(h) == 0; }},
        {nullptr, [&] { Mvr_RegisterSyncContentCB(h, NoSync); return true; }},
        {"Mvr_Shutdown", [&] { Mvr_Shutdown(h); return true; }}, // the handle stays
    };
    Movira::apiCallReached = &Fail;
    PlayerLog log(dir);
    for (const Case &c : cases) {
        const std::string name = c.function ? c.function : "an export without an enter line";
        const size_t before = log.Lines().size();
        bool nullResult = false;
        EXPECT_NO_THROW(nullResult = c.call()) << name;
        EXPECT_TRUE(nullResult) << name;
        // The entry line is kept; the operation wrote nothing.
        const std::vector<LogLine> added = log.Since(before);
        ASSERT_EQ(added.size(), c.function ? 1u : 0u) << name;
        if (c.function) {
            EXPECT_EQ(added[0].function, c.function);
        }
    }
    Movira::apiCallReached = nullptr;
    // Nothing of the player was touched: it still works, and goes.
    EXPECT_EQ(Mvr_GetPlaybackState(h), MVR_PLAYBACK_STATE_STOPPED);
    EXPECT_EQ(Mvr_InitParam(h, &param), 0);
    Mvr_Shutdown(h);
}

} // namespace
} // namespace movira::test
