// The exported interface: its names, null handles, the process-wide set-up and
// teardown, FFmpeg's lines in the log, settings and their parameter errors.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include "api/movira_api.h"
#include "support/ApiMessageRecorder.h"
#include "support/PlayerLog.h"
#include "support/SilentTcpListener.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace movira::test {
namespace {

std::string CaseName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class ApiPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        logDir = ScratchDir(CaseName());
        ASSERT_EQ(Mvr_Create(logDir.c_str(), &handle), 0);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override
    {
        if (handle) Mvr_Shutdown(handle);
    }
    PlayerLog Log() const { return PlayerLog(logDir); }

    std::string logDir;
    MVR_HANDLE handle = nullptr;
};

const char *const kExportedNames[] = {
    "Mvr_GetSDKVersion", "Mvr_Create", "Mvr_InitParam", "Mvr_SwitchContentUrl", "Mvr_SetPlaybackTimeout", "Mvr_PrepareToPlay",
    "Mvr_Start", "Mvr_Pause", "Mvr_Resume", "Mvr_Stop", "Mvr_Shutdown", "Mvr_SetDisplay", "Mvr_SetVolume", "Mvr_SetMute",
    "Mvr_GetPlaybackState", "Mvr_GetCurrentPlaybackTime", "Mvr_GetDuration", "Mvr_GetPlayableDuration", "Mvr_SeekTo",
    "Mvr_GetSnapshot", "Mvr_RegisterMessageCB", "Mvr_RegisterGetAudioFrameCB", "Mvr_RegisterGetVideoFrameCB",
    "Mvr_RegisterResourceReleaseSuccessCB", "Mvr_GetCurrentPlaybackRealTime", "Mvr_RegisterRealTimeListenerWithIntervalMS",
    "Mvr_RegisterSyncTimestampListenerWithIntervalMS", "Mvr_GetCurrentSyncTimestamp", "Mvr_RegisterSyncContentCB",
};

TEST(ApiExports, OnlyTheMvrNamesLeaveTheLibrary)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&Mvr_Create), &info), 0);
    const std::string library = info.dli_fname;
    ASSERT_NE(library.find("libMovira.so"), std::string::npos) << library;

    FILE *nm = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::string s(line);
        s.erase(s.find_last_not_of("\r\n") + 1);
        exported.insert(s.substr(s.find_last_of(' ') + 1));
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(exported, std::set<std::string>(std::begin(kExportedNames), std::end(kExportedNames)));

    void *self = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    void *realTime = dlsym(self, "Mvr_RegisterRealTimeListenerWithIntervalMS");
    EXPECT_NE(realTime, nullptr);
    EXPECT_EQ(realTime, dlsym(self, "Mvr_RegisterSyncTimestampListenerWithIntervalMS"));
    dlclose(self);
}

TEST(ApiVersion, SameTextAtTheSameAddress)
{
    const char *first = Mvr_GetSDKVersion();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "v1.0.0-linux");
    EXPECT_EQ(Mvr_GetSDKVersion(), first);
}

void NoMessage(MVR_HANDLE, struct_MVR_MESSAGE) {}
void NoAudio(MVR_HANDLE, ST_MVR_AUDIO_FRAME *) {}
void NoVideo(MVR_HANDLE, ST_MVR_VIDEO_FRAME *) {}
void NoRelease(MVR_HANDLE) {}
void NoSync(MVR_HANDLE, const char *) {}
void NoListener(MVR_HANDLE, uint64_t) {}

using ApiNullHandle = ApiPlayer;

TEST_F(ApiNullHandle, NullResultsAndOnlyTheEnterLine)
{
    ST_MVR_PARAM param{"x.mp4", MVR_BUFFER_VOD};
    ST_MVR_RECT rect{0, 0, 64, 48};
    HWND window = reinterpret_cast<HWND>(uintptr_t{0x1234});
    struct Case {
        const char *function; // the enter line's function, or null for no line at all
        const char *enter;
        std::function<bool()> call; // true when the null result came back
    };
    const Case cases[] = {
        {"Mvr_InitParam", "enter", [&] { return Mvr_InitParam(nullptr, &param) == 1; }},
        {"Mvr_SwitchContentUrl", "enter", [&] { return Mvr_SwitchContentUrl(nullptr, &param) == 1; }},
        {"Mvr_SetPlaybackTimeout", "enter: timeout 5", [] { Mvr_SetPlaybackTimeout(nullptr, 5); return true; }},
        {"Mvr_PrepareToPlay", "enter", [] { return Mvr_PrepareToPlay(nullptr) == 1; }},
        {"Mvr_Start", "enter", [] { return Mvr_Start(nullptr) == 1; }},
        {"Mvr_Pause", "enter", [] { Mvr_Pause(nullptr); return true; }},
        {"Mvr_Resume", "enter", [] { Mvr_Resume(nullptr); return true; }},
        {"Mvr_Stop", "enter", [] { Mvr_Stop(nullptr); return true; }},
        {"Mvr_Shutdown", "enter", [] { Mvr_Shutdown(nullptr); return true; }},
        {"Mvr_SetDisplay", "enter: left 0, top 0, width 64, height 48", [&] { return Mvr_SetDisplay(nullptr, window, &rect) == 1; }},
        {"Mvr_SetVolume", "enter: volume 0.500000", [] { Mvr_SetVolume(nullptr, 0.5f); return true; }},
        {"Mvr_SetMute", "enter: mute on", [] { Mvr_SetMute(nullptr, true); return true; }},
        {"Mvr_GetPlaybackState", "enter", [] { return Mvr_GetPlaybackState(nullptr) == -1; }},
        {"Mvr_GetCurrentPlaybackTime", "enter", [] { return Mvr_GetCurrentPlaybackTime(nullptr) == -1; }},
        {"Mvr_GetDuration", "enter", [] { return Mvr_GetDuration(nullptr) == -1; }},
        {"Mvr_GetPlayableDuration", "enter", [] { return Mvr_GetPlayableDuration(nullptr) == -1; }},
        {"Mvr_SeekTo", "enter: time 7", [] { return Mvr_SeekTo(nullptr, 7) == 1; }},
        {"Mvr_GetSnapshot", "enter: format 1", [] { return Mvr_GetSnapshot(nullptr, 1) == nullptr; }},
        {"Mvr_RegisterMessageCB", "enter", [] { Mvr_RegisterMessageCB(nullptr, NoMessage); return true; }},
        {"Mvr_RegisterGetAudioFrameCB", "enter: NULL CB", [] { Mvr_RegisterGetAudioFrameCB(nullptr, nullptr); return true; }},
        {"Mvr_RegisterGetVideoFrameCB", "enter: format 0, ", [] { Mvr_RegisterGetVideoFrameCB(nullptr, 0, NoVideo); return true; }},
        {"Mvr_RegisterResourceReleaseSuccessCB", "enter", [] { Mvr_RegisterResourceReleaseSuccessCB(nullptr, NoRelease); return true; }},
        {nullptr, nullptr, [] { return Mvr_GetCurrentPlaybackRealTime(nullptr) == 0; }},
        {nullptr, nullptr, [] { Mvr_RegisterRealTimeListenerWithIntervalMS(nullptr, 100, NoListener); return true; }},
        {nullptr, nullptr, [] { Mvr_RegisterSyncTimestampListenerWithIntervalMS(nullptr, 100, NoListener); return true; }},
        {nullptr, nullptr, [] { return Mvr_GetCurrentSyncTimestamp(nullptr) == 0; }},
        {nullptr, nullptr, [] { Mvr_RegisterSyncContentCB(nullptr, NoSync); return true; }},
    };
    (void)NoAudio;
    for (const Case &c : cases) {
        const size_t before = Log().Lines().size();
        EXPECT_TRUE(c.call()) << (c.function ? c.function : "no-line function");
        std::vector<LogLine> added = Log().Since(before);
        if (!c.function) {
            EXPECT_TRUE(added.empty()) << added.front().function;
            continue;
        }
        ASSERT_EQ(added.size(), 1u) << c.function;
        EXPECT_EQ(added[0].function, c.function);
        EXPECT_EQ(added[0].tag, "MVR_API");
        EXPECT_EQ(added[0].text, c.enter) << c.function;
    }
}

TEST(ApiCreate, NullOutHandleCreatesNothing)
{
    const std::string dir = ScratchDir("null-out");
    const std::string wanted = dir + "/x";
    EXPECT_EQ(Mvr_Create(wanted.c_str(), nullptr), 1);
    EXPECT_FALSE(fs::exists(wanted));
}

TEST(ApiCreate, DefaultLogDirectoryIsTheExecutables)
{
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    // This test case owns the folder for its run: start and end without it.
    fs::remove_all(exeDir / "log");
    MVR_HANDLE handle = nullptr;
    ASSERT_EQ(Mvr_Create(nullptr, &handle), 0);
    EXPECT_GE(PlayerLog(exeDir.string()).Count("Movira::Movira", "MOVIRA", "Instance number 1"), 1);
    Mvr_Shutdown(handle);
    fs::remove_all(exeDir / "log");
}

TEST(ApiCreate, LogDirectoryThatCannotBeMadeFailsCleanly)
{
    const std::string dir = ScratchDir("blocked");
    std::ofstream(dir + "/file") << "a regular file";
    MVR_HANDLE handle = reinterpret_cast<MVR_HANDLE>(uintptr_t{0x1});
    EXPECT_EQ(Mvr_Create((dir + "/file/sub").c_str(), &handle), 1);
    EXPECT_EQ(handle, reinterpret_cast<MVR_HANDLE>(uintptr_t{0x1}));
    // The failed set-up left nothing behind: the next player sets the process up anew.
    ASSERT_EQ(Mvr_Create((dir + "/good").c_str(), &handle), 0);
    EXPECT_EQ(PlayerLog(dir + "/good").Count("Movira::Movira", "MOVIRA", "SDL_Init OK"), 1);
    Mvr_Shutdown(handle);
}

TEST(ApiCreate, SdlFailureFailsCreateAndTheNextCreateStartsAnew)
{
    const std::string dir = ScratchDir("sdl-fails");
    setenv("SDL_VIDEODRIVER", "nonexistent", 1);
    MVR_HANDLE handle = nullptr;
    EXPECT_EQ(Mvr_Create(dir.c_str(), &handle), 1);
    EXPECT_EQ(handle, nullptr);
    PlayerLog log(dir);
    EXPECT_EQ(log.Count("Movira::Movira", "MOVIRA", "Could not initialize SDL - "), 1);
    EXPECT_EQ(log.Count("Movira::Movira", "MOVIRA", "(Did you set the DISPLAY variable?)"), 1);
    unsetenv("SDL_VIDEODRIVER");
    ASSERT_EQ(Mvr_Create(dir.c_str(), &handle), 0);
    EXPECT_EQ(log.Count("Movira::Movira", "MOVIRA", "SDL_Init OK"), 1);
    EXPECT_EQ(log.Count("Movira::Movira", "MOVIRA", "Instance number 1"), 1);
    Mvr_Shutdown(handle);
}

TEST(ApiCreate, TwoPlayersSetUpOnceAndTearDownOnceInOrder)
{
    const std::string first = ScratchDir("first"), second = ScratchDir("second"), third = ScratchDir("third");
    MVR_HANDLE a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(Mvr_Create(first.c_str(), &a), 0);
    ASSERT_EQ(Mvr_Create(second.c_str(), &b), 0);
    Mvr_Shutdown(a);
    Mvr_Shutdown(b);

    std::vector<std::string> sequence;
    const std::set<std::string> steps = {"av_register_all avformat_network_init", "SDL_Init OK", "av_lockmgr_register OK",
                                         "Instance number 1", "Instance number 2", "Instance 2 destructed",
                                         "Instance 1 destructed", "SDL_Quit avformat_network_deinit"};
    std::vector<LogLine> lines = PlayerLog(first).Lines();
    for (const LogLine &l : lines)
        if (l.tag == "MOVIRA" && steps.count(l.text)) sequence.push_back(l.text);
    EXPECT_EQ(sequence, (std::vector<std::string>{"av_register_all avformat_network_init", "SDL_Init OK", "av_lockmgr_register OK",
                                                  "Instance number 1", "Instance number 2", "Instance 2 destructed",
                                                  "Instance 1 destructed", "SDL_Quit avformat_network_deinit"}));
    EXPECT_EQ(lines.back().text, "SDL_Quit avformat_network_deinit");
    // The second player's directory was not used for the log.
    EXPECT_TRUE(PlayerLog(second).Lines().empty());

    // With no player left, the next one opens the log where it is told.
    ASSERT_EQ(Mvr_Create(third.c_str(), &c), 0);
    EXPECT_EQ(PlayerLog(third).Count("Movira::Movira", "MOVIRA", "Instance number 1"), 1);
    Mvr_Shutdown(c);
}

TEST(ApiCreate, TheHostsOwnSdlOutlivesThePlayers)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_AUDIO), 0) << SDL_GetError();
    const std::string dir = ScratchDir("host-sdl");
    for (int round = 0; round < 2; ++round) {
        MVR_HANDLE a = nullptr, b = nullptr;
        ASSERT_EQ(Mvr_Create(dir.c_str(), &a), 0);
        ASSERT_EQ(Mvr_Create(dir.c_str(), &b), 0);
        Mvr_Shutdown(b);
        Mvr_Shutdown(a);
    }
    EXPECT_EQ(PlayerLog(dir).Count("Movira::~Movira", "MOVIRA", "SDL_Quit avformat_network_deinit"), 2);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_AUDIO), static_cast<Uint32>(SDL_INIT_VIDEO | SDL_INIT_AUDIO));
    // Still usable: a window and an audio device of the host's own.
    SDL_Window *window = SDL_CreateWindow("host", 0, 0, 32, 32, SDL_WINDOW_HIDDEN);
    EXPECT_NE(window, nullptr) << SDL_GetError();
    if (window) SDL_DestroyWindow(window);
    SDL_AudioSpec wanted{}, obtained{};
    wanted.freq = 44100;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 2;
    wanted.samples = 1024;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    EXPECT_NE(device, 0u) << SDL_GetError();
    if (device) SDL_CloseAudioDevice(device);
    SDL_Quit();
}

TEST(ApiCreate, WithoutAHostsSdlTheLastPlayerEndsSdl)
{
    MVR_HANDLE a = nullptr, b = nullptr;
    const std::string dir = ScratchDir("own-sdl");
    ASSERT_EQ(Mvr_Create(dir.c_str(), &a), 0);
    ASSERT_EQ(Mvr_Create(dir.c_str(), &b), 0);
    Mvr_Shutdown(a);
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    Mvr_Shutdown(b);
    EXPECT_EQ(SDL_WasInit(0), 0u);
}

TEST(ApiCreate, AlsaBufferSizeSetOnlyWhenUnset)
{
    const std::string dir = ScratchDir("alsa");
    for (const char *preset : {static_cast<const char *>(nullptr), "0"}) {
        if (preset)
            setenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE", preset, 1);
        else
            unsetenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE");
        MVR_HANDLE h = nullptr;
        ASSERT_EQ(Mvr_Create(dir.c_str(), &h), 0);
        EXPECT_STREQ(getenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE"), preset ? preset : "1");
        Mvr_Shutdown(h);
    }
}

using ApiFfmpegLog = ApiPlayer;

TEST_F(ApiFfmpegLog, LinesArriveAtTheirMappedLevels)
{
    struct Case {
        int ffmpegLevel;
        const char *text;
        const char *level; // log level name, or null when not in the log
    };
    const Case cases[] = {
        {AV_LOG_PANIC, "[FFMPEG PANIC]p-line", "ERR"},   {AV_LOG_FATAL, "[FFMPEG FATAL]f-line", "ERR"},
        {AV_LOG_ERROR, "[FFMPEG ERROR]e-line", "ERR"},   {AV_LOG_WARNING, "[FFMPEG WARNING]w-line", "WARN"},
        {AV_LOG_INFO, "[FFMPEG INFO]i-line", "INFO"},    {AV_LOG_VERBOSE, "[FFMPEG VERBOSE]v-line", "INFO"},
        {AV_LOG_DEBUG, "[FFMPEG DEBUG]d-line", nullptr}, {AV_LOG_TRACE, "[FFMPEG TRACE]t-line", nullptr},
    };
    for (const Case &c : cases) {
        std::string message = std::string(c.text).substr(std::string(c.text).find(']') + 1);
        av_log(nullptr, c.ffmpegLevel, "%s %d", message.c_str(), 42);
        std::vector<LogLine> found = Log().Find("", "MOVIRA", std::string(c.text) + " 42");
        if (!c.level) {
            EXPECT_TRUE(found.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0].level, c.level) << c.text;
        EXPECT_EQ(found[0].function, "Movira::FFMpegLogCb");
    }
}

TEST_F(ApiFfmpegLog, OtherLevelsGoToStandardOutput)
{
    // Standard output into a file for the two calls.
    const std::string path = ScratchDir("stdout") + "/out.txt";
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    dup2(fileno(file), STDOUT_FILENO);
    av_log(nullptr, 12, "odd level %d", 12);
    av_log(nullptr, AV_LOG_QUIET, "quiet");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(file);
    const std::string out = ReadFile(path);
    EXPECT_NE(out.find("[FFMPEG LEVEL 12]odd level 12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[FFMPEG QUIET]quiet\n"), std::string::npos) << out;
    EXPECT_EQ(Log().Count("", "", "odd level"), 0);
}

TEST_F(ApiFfmpegLog, LongLinesAreCutAndPasswordsHidden)
{
    av_log(nullptr, AV_LOG_INFO, "%s", std::string(3000, 'x').c_str());
    std::vector<LogLine> found = Log().Find("Movira::FFMpegLogCb", "MOVIRA", "xxxxxxxx");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text.size(), 2047u);
    EXPECT_EQ(found[0].text, "[FFMPEG INFO]" + std::string(2047 - 13, 'x'));

    av_log(nullptr, AV_LOG_ERROR, "rtsp://cam:hunter2@10.0.0.1/live: Connection refused");
    EXPECT_EQ(Log().Count("Movira::FFMpegLogCb", "MOVIRA", "rtsp://cam:***@10.0.0.1/live: Connection refused"), 1);
    EXPECT_EQ(Log().Count("", "", "hunter2"), 0);
}

// FFmpeg's lines carry a stream's metadata and the real-time SDK's messages.
TEST_F(ApiFfmpegLog, OutsideTextIsEscapedAndTheLineEndKept)
{
    av_log(nullptr, AV_LOG_INFO, "    title           : %s\n",
           "a\rb\x1b[2J\xff\n01-03 14:00:00(1) MOVIRA ERR: [Movira::Forged:1]forged");
    EXPECT_EQ(Log().Count("Movira::Forged", "", ""), 0);
    std::vector<LogLine> found = Log().Find("Movira::FFMpegLogCb", "MOVIRA", "title");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "[FFMPEG INFO]    title           : a\\rb\\x1b[2J\\xff\\n01-03 14:00:00(1) MOVIRA ERR: "
                             "[Movira::Forged:1]forged\n");
}

using ApiSettings = ApiPlayer;

TEST_F(ApiSettings, GetPlaybackStateEnterLineIsThrottled)
{
    for (int i = 0; i < 401; ++i) EXPECT_EQ(Mvr_GetPlaybackState(handle), MVR_PLAYBACK_STATE_STOPPED);
    std::vector<LogLine> lines = Log().Find("Mvr_GetPlaybackState", "MVR_API", "enter");
    EXPECT_EQ(lines.size(), 3u);
    for (const LogLine &l : lines) EXPECT_EQ(l.level, "INFFILTER");
}

TEST_F(ApiSettings, SetDisplayParameterErrors)
{
    HWND window = reinterpret_cast<HWND>(uintptr_t{0x2a});
    const ST_MVR_RECT good{10, 20, 320, 240}, noWidth{0, 0, 0, 240}, noHeight{0, 0, 320, 0};
    struct Case {
        HWND window;
        const ST_MVR_RECT *rect;
        int result;
        const char *enter;
    };
    const Case cases[] = {
        {window, nullptr, 1, "enter: Display rect is NULL"},
        {window, &noWidth, 1, "enter: left 0, top 0, width 0, height 240"},
        {window, &noHeight, 1, "enter: left 0, top 0, width 320, height 0"},
        {window, &good, 0, "enter: left 10, top 20, width 320, height 240"},
        {nullptr, nullptr, 0, "enter: Window is NULL"},
        {nullptr, &noWidth, 0, "enter: Window is NULL"},
    };
    for (const Case &c : cases) {
        const size_t before = Log().Lines().size();
        EXPECT_EQ(Mvr_SetDisplay(handle, c.window, c.rect), c.result) << c.enter;
        std::vector<LogLine> added = Log().Since(before);
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added[0].text, c.enter);
        const bool paramError = std::any_of(added.begin(), added.end(), [](const LogLine &l) {
            return l.function == "Movira::SetDisplay" && l.text == "Param error";
        });
        EXPECT_EQ(paramError, c.result == 1) << c.enter;
    }
    // "SetDisplay OK" is throttled: the first success writes it, the second does not.
    EXPECT_EQ(Log().Count("Movira::SetDisplay", "MOVIRA", "SetDisplay OK"), 1);
}

TEST_F(ApiSettings, GettersBeforePreparation)
{
    EXPECT_EQ(Mvr_GetDuration(handle), -1);
    EXPECT_EQ(Log().Count("Movira::GetDuration", "MOVIRA", "Not playing"), 1);
    EXPECT_EQ(Mvr_GetPlayableDuration(handle), -1);
    EXPECT_EQ(Mvr_GetCurrentPlaybackTime(handle), 0);
    EXPECT_EQ(Mvr_GetSnapshot(handle, MVR_SNAPSHOT_FORMAT_BGRA), nullptr);
    EXPECT_EQ(Mvr_GetCurrentPlaybackRealTime(handle), 0);
    EXPECT_EQ(Mvr_GetCurrentSyncTimestamp(handle), 0u);
    EXPECT_EQ(Mvr_SeekTo(handle, 1), 1);
}

TEST_F(ApiSettings, SettingLinesAndRefusedTimeout)
{
    Mvr_SetVolume(handle, 0.25f);
    Mvr_SetMute(handle, false);
    Mvr_SetPlaybackTimeout(handle, -3);
    Mvr_RegisterGetAudioFrameCB(handle, NoAudio);
    Mvr_RegisterGetVideoFrameCB(handle, MVR_VIDEO_FORMAT_BGRA, nullptr);
    Mvr_RegisterSyncContentCB(handle, NoSync);
    PlayerLog log = Log();
    EXPECT_EQ(log.Count("Mvr_SetVolume", "MVR_API", "enter: volume 0.250000"), 1);
    EXPECT_EQ(log.Count("Movira::SetVolume", "MOVIRA", "SetVolume OK"), 1);
    EXPECT_EQ(log.Count("Mvr_SetMute", "MVR_API", "enter: mute off"), 1);
    EXPECT_EQ(log.Count("Movira::SetMute", "MOVIRA", "SetMute OK"), 1);
    EXPECT_EQ(log.Count("Movira::SetPlaybackTimeout", "MOVIRA", "Param error: timeout -3"), 1);
    EXPECT_EQ(log.Count("Mvr_RegisterGetAudioFrameCB", "MVR_API", "enter"), 1);
    EXPECT_EQ(log.Count("Movira::RegisterGetAudioFrameCB", "MOVIRA", "RegisterGetAudioFrameCB OK"), 1);
    EXPECT_EQ(log.Count("Mvr_RegisterGetVideoFrameCB", "MVR_API", "enter: format 1, , NULL CB"), 1);
    EXPECT_EQ(log.Count("Movira::SetSyncContentCB", "MOVIRA", "SetSyncContentCB OK"), 1);
}

class ApiPreparation : public ApiPlayer {
protected:
    void SetUp() override
    {
        ApiPlayer::SetUp();
        ApiMessageRecorder::Instance().Clear();
        Mvr_RegisterMessageCB(handle, &ApiMessageRecorder::Callback);
    }
    int Init(const std::string &url, int strategy = MVR_BUFFER_LIVE_DROP)
    {
        ST_MVR_PARAM param{url.c_str(), strategy};
        return Mvr_InitParam(handle, &param);
    }
    ApiMessageRecorder &messages = ApiMessageRecorder::Instance();
};

TEST_F(ApiPreparation, WithoutParametersTheErrorComesAndARetryIsAnswered)
{
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_ERROR, std::chrono::seconds(5)));
    EXPECT_EQ(Log().Count("Movira::PrepareToPlayAsync", "MOVIRA", "PrepareToPlay error"), 1);
    // The error comes after the player thread is done: an immediate retry is accepted.
    ASSERT_EQ(Init(ScratchDir("retry") + "/missing.mp4"), 0);
    messages.Clear();
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    EXPECT_TRUE(messages.WaitFor(MVR_MSG_ERROR, std::chrono::seconds(5)));
    EXPECT_EQ(Log().Count("Movira::PrepareToPlay", "MOVIRA", "Shutdown should be called before prepare another play"), 0);
}

TEST_F(ApiPreparation, SilentServerEndsInAnErrorAfterThePlaybackTimeout)
{
    SilentTcpListener silent;
    ASSERT_EQ(Init("http://127.0.0.1:" + std::to_string(silent.Port()) + "/live.flv"), 0);
    Mvr_SetPlaybackTimeout(handle, 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    ASSERT_TRUE(messages.WaitFor(MVR_MSG_ERROR, std::chrono::seconds(10)));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(messages.Count(MVR_MSG_PREPARED), 0);
}

TEST_F(ApiPreparation, ShutdownDuringABlockedOpenIsPromptAndSilent)
{
    SilentTcpListener silent;
    ASSERT_EQ(Init("rtmp://127.0.0.1:" + std::to_string(silent.Port()) + "/live/s"), 0);
    int released = 0;
    static int *releasedCount = nullptr;
    releasedCount = &released;
    Mvr_RegisterResourceReleaseSuccessCB(handle, [](MVR_HANDLE) { ++*releasedCount; });
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    Mvr_Shutdown(handle);
    handle = nullptr;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    EXPECT_EQ(messages.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(Log().Count("Movira::PrepareToPlayAsync", "MOVIRA", "Playing is canceled while preparing"), 1);
    EXPECT_GE(Log().Count("Movira::DecodeInterruptCb", "MOVIRA", "FFMpeg is aborting"), 1);
}

TEST_F(ApiPreparation, SecondPrepareWhilePreparingIsRefused)
{
    SilentTcpListener silent;
    ASSERT_EQ(Init("http://127.0.0.1:" + std::to_string(silent.Port()) + "/a.flv"), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    EXPECT_EQ(Mvr_PrepareToPlay(handle), 1);
    EXPECT_EQ(Log().Count("Movira::PrepareToPlay", "MOVIRA", "Shutdown should be called before prepare another play"), 1);
}

TEST_F(ApiPreparation, StopFromAnotherThreadEndsAStartWaitingForAnEndlessOpening)
{
    // UDP has no I/O time-out: with no sender the opening would block for ever.
    ASSERT_EQ(Init("udp://127.0.0.1:" + std::to_string(RefusedPort())), 0);
    ASSERT_EQ(Mvr_PrepareToPlay(handle), 0);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Mvr_Stop(handle);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Mvr_Start(handle), 1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    stopper.join();
    EXPECT_EQ(messages.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(Log().Count("Movira::PrepareToPlayAsync", "MOVIRA", "Playing is canceled while preparing"), 1);
}

} // namespace
} // namespace movira::test
