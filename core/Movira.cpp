// Movira: construction, the process-wide set-up and teardown, FFmpeg's log route.
// The class is split by role: MoviraParameters (parameters and settings), MoviraOpenInput,
// MoviraPreparation (the player thread and the teardown), MoviraControl, MoviraMessages,
// MoviraBuffering (buffering detection and live catch-up), MoviraStatistics.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <sys/stat.h>

extern "C" {
#include <libavutil/time.h>
}

#include "util/LogSafeText.h"
#include "util/CosLog.h"
#include "util/SystemInfo.h"

#include "reader/ZoStreamReader.h"
#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/SdlVideoLock.h"
#include "presenter/ZoVideoDisplay.h"
#include "network/ZoGslb.h"
#include "network/ZoStatistic.h"
#include "platform/NativeWindow.h"

namespace movira {

void ComponentDelete::operator()(ZoStreamReader *p) const { delete p; }
void ComponentDelete::operator()(ZoAudioDecoder *p) const { delete p; }
void ComponentDelete::operator()(ZoVideoDecoder *p) const { delete p; }
void ComponentDelete::operator()(ZoAudioRender *p) const { delete p; }
void ComponentDelete::operator()(ZoVideoDisplay *p) const { delete p; }
void ComponentDelete::operator()(ZoGslb *p) const { delete p; }
void ComponentDelete::operator()(ZoStatistic *p) const { delete p; }

namespace {

// Players constructed in this process; the first sets the process up, the last tears it down.
int g_instance_count = 0;
// Serialises the set-up and teardown with the count: players may be made and
// destroyed on several threads at once. Recursive because Create holds it
// across a failed construction and its destruction.
std::recursive_mutex g_instance_mutex;

// What the set-up initialises of SDL, and its teardown quits again: the host's
// own use of SDL keeps its subsystems alive.
constexpr Uint32 kSdlSubsystems = SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO;

void SDLCALL IgnoreHint(void *, const char *, const char *, const char *) {}

// Which steps of the process-wide set-up ran, so the teardown undoes only those.
struct ProcessSetup {
    bool log = false;
    bool network = false;
    bool logCallback = false;
    bool sdl = false;
};
ProcessSetup g_setup;

bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void Movira::PlayerThreadJoin::operator()(SDL_Thread *thread) const
{
    if (thread) SDL_WaitThread(thread, nullptr);
}

int64_t Movira::NowMs() const { return av_gettime_relative() / 1000; }

void Movira::Post(int what, int arg1, int arg2) const
{
    if (messageFn) messageFn(struct_MVR_MESSAGE{what, arg1, arg2});
}

// ---------------------------------------------------------------------------
// Construction and the process-wide set-up

std::unique_ptr<Movira> Movira::Create(const std::string &logDir)
{
    // A failed first player undoes its set-up before another thread may start one.
    std::lock_guard<std::recursive_mutex> lock(g_instance_mutex);
    auto player = std::make_unique<Movira>(logDir);
    if (!player->IsConstructed()) player.reset();
    return player;
}

Movira::Movira(const std::string &logDir)
{
    messageFn = [this](const struct_MVR_MESSAGE &msg) { ZoMessageCb(msg); };

    std::lock_guard<std::recursive_mutex> lock(g_instance_mutex);
    if (g_instance_count == 0) {
        std::string dir = logDir;
        if (dir.empty()) dir = GetModuleDirectory("");
        if (dir.empty()) return;
        if (!IsDirectory(dir)) {
            std::error_code ignored;
            std::filesystem::create_directories(dir, ignored);
        }
        if (Cos_LogInit(dir.c_str()) != 0) {
            // The log keeps its count after a failed opening: close it so the next try starts anew.
            g_setup.log = true;
            return;
        }
        g_setup.log = true;

        // FFmpeg 5.1 registers its formats by itself.
        avformat_network_init();
        g_setup.network = true;
        av_log_set_level(AV_LOG_INFO);
        av_log_set_callback(&Movira::FFMpegLogCb);
        g_setup.logCallback = true;
        Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "av_register_all avformat_network_init");

        if (SDL_getenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE") == nullptr) SDL_setenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE", "1", 1);

        // Beneath SDL's own X error handler, the guard that keeps the errors
        // about a destroyed window from ending the host.
        if (!platform::StartWithWindowErrorGuard([] {
                SdlVideoLock sdl;
                // SDL's hints are one list that every SDL thread reads without
                // a lock as it starts (its priority): the hints that the
                // displays set, and the one that SDL's renderer watches (its
                // first watch adds it to the list), are put in before SDL's
                // own threads (its audio hot-plug thread starts with the audio
                // subsystem) and any player's thread run, and are only read
                // afterwards.
                SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
                SDL_AddHintCallback(SDL_HINT_RENDER_VSYNC, &IgnoreHint, nullptr);
                SDL_DelHintCallback(SDL_HINT_RENDER_VSYNC, &IgnoreHint, nullptr);
                return SDL_InitSubSystem(kSdlSubsystems) == 0;
            })) {
            Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_ERR, "Could not initialize SDL - %s", SDL_GetError());
            Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_ERR, "(Did you set the DISPLAY variable?)");
            return;
        }
        g_setup.sdl = true;
        Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "SDL_Init OK");
        SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
        SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
        // FFmpeg 5.1 locks internally: no lock manager to register.
        Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "av_lockmgr_register OK");
    }

    g_instance_count += 1;
    Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "Instance number %d", g_instance_count);
    constructed = true;
}

Movira::~Movira()
{
    Shutdown();
    std::lock_guard<std::recursive_mutex> lock(g_instance_mutex);
    Cos_LogPrintf("Movira::~Movira", __LINE__, TAG, COS_LOG_INFO, "Instance %d destructed", g_instance_count);
    // A player whose set-up failed was never counted.
    if (constructed) g_instance_count -= 1;
    if (g_instance_count < 1) {
        g_instance_count = 0;
        Cos_LogPrintf("Movira::~Movira", __LINE__, TAG, COS_LOG_INFO, "SDL_Quit avformat_network_deinit");
        if (g_setup.sdl) {
            platform::QuitKeepingErrorHandler([] {
                SdlVideoLock sdl;
                SDL_QuitSubSystem(kSdlSubsystems);
                // A display's objects still waiting for their thread went with
                // SDL's video, unless the host's own use of it keeps it.
                if (SDL_WasInit(SDL_INIT_VIDEO) == 0) SdlVideoLock::VideoEnded();
                // Nobody else uses SDL: end it wholly, as a host without SDL expects.
                if (SDL_WasInit(0) == 0) SDL_Quit();
            });
        }
        if (g_setup.logCallback) av_log_set_callback(av_log_default_callback);
        if (g_setup.network) avformat_network_deinit();
        if (g_setup.log) Cos_LogClose();
        g_setup = ProcessSetup{};
    }
}

void Movira::FFMpegLogCb(void *context, int level, const char *fmt, va_list args)
{
    const char *name = nullptr;
    char other[32];
    switch (level) {
    case AV_LOG_QUIET: name = "QUIET]"; break;
    case AV_LOG_PANIC: name = "PANIC]"; break;
    case AV_LOG_FATAL: name = "FATAL]"; break;
    case AV_LOG_ERROR: name = "ERROR]"; break;
    case AV_LOG_WARNING: name = "WARNING]"; break;
    case AV_LOG_INFO: name = "INFO]"; break;
    case AV_LOG_VERBOSE: name = "VERBOSE]"; break;
    case AV_LOG_DEBUG: name = "DEBUG]"; break;
    case AV_LOG_TRACE: name = "TRACE]"; break;
    default:
        snprintf(other, sizeof other, "LEVEL %d]", level);
        name = other;
        break;
    }
    const std::string prefix = std::string("[FFMPEG ") + name;
    const size_t prefixLength = prefix.size();
    std::string format = prefix + (fmt ? fmt : "");
    char text[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(text, sizeof text, format.c_str(), args);
#pragma GCC diagnostic pop
    if (n < 0) return;
    // FFmpeg names the input in its own lines: never let a password through.
    // Its lines carry a stream's metadata and the real-time SDK's messages:
    // their control characters are escaped, all but FFmpeg's own line end.
    std::string_view body(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    const bool lineEnd = !body.empty() && body.back() == '\n';
    if (lineEnd) body.remove_suffix(1);
    std::string safe = movira::LogSafeUrlText(std::string(body));
    const size_t limit = sizeof text - 1 - (lineEnd ? 1 : 0);
    if (safe.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut; // whole characters only
        safe.resize(cut);
    }
    if (lineEnd) safe.push_back('\n');

    switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
    case AV_LOG_ERROR:
        Cos_LogPrintf("Movira::FFMpegLogCb", __LINE__, TAG, COS_LOG_ERR, "%s", safe.c_str());
        NoteFfmpegError(context, safe.c_str() + std::min(safe.size(), prefixLength));
        break;
    case AV_LOG_WARNING:
        Cos_LogPrintf("Movira::FFMpegLogCb", __LINE__, TAG, COS_LOG_WARN, "%s", safe.c_str());
        break;
    case AV_LOG_INFO:
    case AV_LOG_VERBOSE:
        Cos_LogPrintf("Movira::FFMpegLogCb", __LINE__, TAG, COS_LOG_INFO, "%s", safe.c_str());
        break;
    case AV_LOG_DEBUG:
    case AV_LOG_TRACE:
        Cos_LogPrintf(nullptr, 0, TAG, COS_LOG_DBG, "%s", safe.c_str());
        break;
    default:
        fprintf(stdout, "%s\n", safe.c_str());
        fflush(stdout);
        break;
    }
}

} // namespace movira
