// Real-time input benchmark (not a test): plays one generated live stream
// through a "vexa://" URL (the stand-in SDK reading the file and delivering it
// in real time, as the service's SDK would) and through RTMP from the loopback
// nginx fed by `ffmpeg -re`, and prints for each the time from Mvr_Start to the
// first shown frame and the end-to-end delay: from the moment a frame is
// delivered (handed to the SDK's queue; for RTMP, due to be sent by the
// publisher, which puts ffmpeg's own start-up into the RTMP figure) to the
// moment it is shown.
//
//   realtime_bench [--seconds N] [--runs N] [--strategy S]
//
// Needs an X server (DISPLAY) and, for the RTMP row, MOVIRA_RTMP_PORT: run it
// under scripts/test-env.sh, which starts Xvfb, nginx and a PulseAudio null
// sink. Each row is played with SDL's dummy audio driver and, when
// PULSE_SERVER names a PulseAudio server, again on it (a sound device that
// takes its own time to start); SDL_AUDIODRIVER chooses one driver instead.
// Beside the delays it prints when the sound device asked for its first
// block. Every frame of the clip carries its index in its luma, so the frame
// shown is known without any help from the player.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "BenchWindow.h"

extern "C" {
#include <libavutil/time.h>
}

#include "api/movira_api.h"
#include "platform/movira_platform.h"
#include "platform/vexd_sdk/vexd_stub.h"

namespace {

constexpr int kFps = 25;
constexpr int kWidth = 320, kHeight = 240;

struct Shown {
    int index;
    int64_t atUs;
};

std::mutex g_mutex;
std::vector<Shown> g_shown;
std::atomic<int64_t> g_firstFrameUs{0};
std::atomic<int64_t> g_soundStartUs{0};
std::atomic<bool> g_failed{false};

int IndexOf(const uint8_t *y, int width, int height)
{
    auto level = [&](int row) {
        int sum = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) sum += y[(row + dy) * width + width / 2 + dx];
        return sum / 25;
    };
    const int low = std::clamp(level(height / 4) / 16, 0, 15), high = std::clamp(level(3 * height / 4) / 16, 0, 15);
    return low + 16 * high;
}

void OnMessage(MVR_HANDLE, struct_MVR_MESSAGE message)
{
    if (message.what == MVR_MSG_VIDEO_RENDERING_START) g_firstFrameUs = av_gettime_relative();
    if (message.what == MVR_MSG_AUDIO_RENDERING_START) g_soundStartUs = av_gettime_relative();
    if (message.what == MVR_MSG_ERROR) g_failed = true;
}

void OnVideoFrame(MVR_HANDLE, ST_MVR_VIDEO_FRAME *frame)
{
    const int index = IndexOf(frame->data, frame->width, frame->height);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The index counts modulo 256 and only grows.
    int base = g_shown.empty() ? 0 : g_shown.back().index / 256 * 256;
    int unwrapped = base + index;
    if (!g_shown.empty() && unwrapped < g_shown.back().index - 128) unwrapped += 256;
    if (g_shown.empty() || g_shown.back().index != unwrapped) g_shown.push_back({unwrapped, av_gettime_relative()});
}

struct Result {
    bool ok = false;
    double firstFrameMs = 0;
    double soundStartMs = -1; // -1: no sound
    double medianDelayMs = 0;
    double p90DelayMs = 0;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Plays `url` for about `seconds`; deliveredAt(n) tells when frame n was delivered.
template <typename DeliveredAt>
Result PlayOnce(const std::string &url, int strategy, int seconds, DeliveredAt deliveredAt)
{
    Result result;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_shown.clear();
    }
    g_firstFrameUs = 0;
    g_soundStartUs = 0;
    g_failed = false;
    // An X server started just before may not take clients at once.
    Display *display = XOpenDisplay(nullptr);
    for (int i = 0; !display && i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return result;
    }
    const Window window = movira::bench::CreateMappedWindow(display, kWidth, kHeight);

    mkdir("/tmp/movira-realtime-bench-log", 0755);
    MVR_HANDLE player = nullptr;
    if (Mvr_Create("/tmp/movira-realtime-bench-log", &player) == 0) {
        Mvr_RegisterMessageCB(player, OnMessage);
        Mvr_RegisterGetVideoFrameCB(player, MVR_VIDEO_FORMAT_I420, OnVideoFrame);
        ST_MVR_PARAM param{url.c_str(), strategy};
        ST_MVR_RECT rect{0, 0, kWidth, kHeight};
        if (Mvr_InitParam(player, &param) == 0 &&
            Mvr_SetDisplay(player, reinterpret_cast<HWND>(static_cast<uintptr_t>(window)), &rect) == 0 &&
            Mvr_PrepareToPlay(player) == 0) {
            const int64_t startUs = av_gettime_relative();
            if (Mvr_Start(player) == 0) {
                const int64_t endUs = startUs + static_cast<int64_t>(seconds) * 1000000;
                while (!g_failed && av_gettime_relative() < endUs) MvrPlatform_PumpMessages(10);
                std::vector<Shown> shown;
                {
                    std::lock_guard<std::mutex> lock(g_mutex);
                    shown = g_shown;
                }
                std::vector<double> delays;
                // The steady state: the second half of what was shown.
                for (size_t i = shown.size() / 2; i < shown.size(); ++i) {
                    const int64_t delivered = deliveredAt(shown[i].index);
                    if (delivered > 0) delays.push_back((shown[i].atUs - delivered) / 1000.0);
                }
                if (g_firstFrameUs == 0 || delays.empty())
                    std::fprintf(stderr, "%s: %s, %zu frames shown, %zu with a delivery time\n", url.c_str(),
                                 g_failed ? "error" : "no error", shown.size(), delays.size());
                if (g_firstFrameUs > 0 && !delays.empty()) {
                    result.ok = true;
                    result.firstFrameMs = (g_firstFrameUs - startUs) / 1000.0;
                    if (g_soundStartUs > 0) result.soundStartMs = (g_soundStartUs - startUs) / 1000.0;
                    result.medianDelayMs = Percentile(delays, 0.5);
                    result.p90DelayMs = Percentile(delays, 0.9);
                }
            } else {
                std::fprintf(stderr, "%s: Mvr_Start failed\n", url.c_str());
            }
            Mvr_Stop(player);
        } else {
            std::fprintf(stderr, "%s: could not be prepared\n", url.c_str());
        }
        Mvr_Shutdown(player);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return result;
}

pid_t Spawn(const std::string &command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void Report(const char *name, const std::string &driver, const std::vector<Result> &runs)
{
    std::vector<double> first, median, p90, sound;
    std::string each;
    for (const Result &r : runs)
        if (r.ok) {
            first.push_back(r.firstFrameMs);
            median.push_back(r.medianDelayMs);
            p90.push_back(r.p90DelayMs);
            if (r.soundStartMs >= 0) sound.push_back(r.soundStartMs);
            each += (each.empty() ? "" : " ") + std::to_string(static_cast<int>(r.medianDelayMs + 0.5));
        }
    if (first.empty()) {
        std::printf("%-6s %-10s no run succeeded\n", name, driver.c_str());
        return;
    }
    std::printf("%-6s %-10s first frame %6.0f ms, steady delay median %5.0f ms, 90th percentile %5.0f ms, sound "
                "device's first block %5.0f ms (medians of %zu runs; each run's delay: %s ms)\n",
                name, driver.c_str(), Percentile(first, 0.5), Percentile(median, 0.5), Percentile(p90, 0.5),
                sound.empty() ? -1.0 : Percentile(sound, 0.5), first.size(), each.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 8, runs = 3, strategy = MVR_BUFFER_VOD;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::max(4, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--strategy" && i + 1 < argc) strategy = std::atoi(argv[++i]);
        else {
            std::printf("usage: %s [--seconds N] [--runs N] [--strategy S]\n", argv[0]);
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "%s: needs an X server (DISPLAY); source scripts/test-env.sh first\n", argv[0]);
        return 2;
    }
    std::vector<std::string> drivers;
    if (const char *chosen = std::getenv("SDL_AUDIODRIVER")) {
        drivers.push_back(chosen);
    } else {
        drivers.push_back("dummy");
        if (std::getenv("PULSE_SERVER")) drivers.push_back("pulseaudio");
    }
    signal(SIGPIPE, SIG_IGN);

    // A live stream as a real-time service sends it: no B-frames, a key frame a second.
    const int clipSeconds = seconds + 4;
    const std::string clip = "/tmp/movira-realtime-bench-" + std::to_string(clipSeconds) + "s.ts";
    struct stat st{};
    if (stat(clip.c_str(), &st) != 0) {
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"color=c=black:s=" + std::to_string(kWidth) +
            "x" + std::to_string(kHeight) + ":r=" + std::to_string(kFps) +
            ",format=yuv420p,geq=lum='if(lt(Y\\,H/2)\\,mod(N\\,16)*16+8\\,floor(N/16)*16+8)':cb=128:cr=128\" "
            "-f lavfi -i sine=f=440:sample_rate=48000 -t " + std::to_string(clipSeconds) +
            " -c:v libx264 -pix_fmt yuv420p -g 25 -bf 0 -x264-params repeat-headers=1 -c:a aac -ac 2 -f mpegts '" +
            clip + ".tmp' && mv '" + clip + ".tmp' '" + clip + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
    }
    std::printf("clip %s: %d s, %dx%d at %d fps, H.264 without B-frames + AAC; buffer strategy %d; %d s per run\n",
                clip.c_str(), clipSeconds, kWidth, kHeight, kFps, strategy, seconds);

    const char *rtmpPort = std::getenv("MOVIRA_RTMP_PORT");
    for (const std::string &driver : drivers) {
        // SDL reads it at each initialisation: every run's first player initialises SDL anew.
        setenv("SDL_AUDIODRIVER", driver.c_str(), 1);
        std::vector<Result> vexa, rtmp;
        for (int run = 0; run < runs; ++run) {
            vexa.push_back(PlayOnce("vexa://stub/bench?media=" + clip, strategy, seconds, [](int index) {
                return vexd_stub_video_delivered_at(static_cast<int64_t>(index) * 90000 / kFps);
            }));
        }
        if (rtmpPort) {
            for (int run = 0; run < runs; ++run) {
                const std::string url = "rtmp://127.0.0.1:" + std::string(rtmpPort) + "/live/rtbench-" +
                                        std::to_string(getpid()) + "-" + driver + "-" + std::to_string(run);
                const int64_t publishUs = av_gettime_relative();
                const pid_t publisher =
                    Spawn("exec ffmpeg -nostdin -loglevel error -re -i '" + clip + "' -c copy -f flv '" + url + "'");
                // The stream must exist on the server before a player can join it.
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                rtmp.push_back(PlayOnce(url, strategy, seconds, [publishUs](int index) {
                    return publishUs + static_cast<int64_t>(index) * 1000000 / kFps;
                }));
                kill(publisher, SIGTERM);
                waitpid(publisher, nullptr, 0);
            }
        }
        Report("vexa", driver, vexa);
        if (rtmpPort)
            Report("rtmp", driver, rtmp);
        else
            std::printf("rtmp   skipped: no MOVIRA_RTMP_PORT (run under scripts/test-env.sh)\n");
        std::fflush(stdout);
    }
    return 0;
}
