// Threads benchmark (not a test): N players (8 unless told), each with an X11
// window of its own and a 320x240 25 fps H.264/AAC clip, played for a number
// of seconds in two ways, each in a child process of its own: every player
// created, started and pumped on a thread of its own, and all of them on one
// thread. For each way it prints the share of due frames shown (frames handed
// to the frame callback, which comes once per new frame drawn, against 25 per
// second from each player's first frame to its stop) and the CPU seconds of
// the whole process, with the ratio of the two ways' CPU.
//
//   threads_bench [--seconds N] [--players N] [clip]
//
// Needs an X server (DISPLAY; scripts/test-env.sh starts Xvfb). Audio goes to
// SDL's dummy driver and drawing to SDL's software renderer unless
// SDL_AUDIODRIVER or SDL_RENDER_DRIVER say otherwise.
#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "BenchWindow.h"

#include "api/movira_api.h"
#include "platform/movira_platform.h"

namespace {

constexpr int kMaxPlayers = 32;
constexpr double kFps = 25.0;
const char *const kLogDir = "/tmp/movira-threads-bench-log";

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Options {
    int seconds = 10;
    int players = 8;
    std::string clip;
};

// Per player, found by handle in the frame callback.
std::array<std::atomic<MVR_HANDLE>, kMaxPlayers> g_handles{};
std::array<std::atomic<int>, kMaxPlayers> g_frames{};
std::array<std::atomic<double>, kMaxPlayers> g_firstFrameAt{};
Clock::time_point g_t0;

void OnFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *)
{
    for (int i = 0; i < kMaxPlayers; ++i) {
        if (g_handles[i].load() != handle) continue;
        if (g_frames[i].fetch_add(1) == 0) g_firstFrameAt[i] = Since(g_t0);
        return;
    }
}

struct Player {
    Display *x = nullptr;
    Window window = 0;
    MVR_HANDLE handle = nullptr;
    double stoppedAt = 0;
};

bool Open(Player &p, int slot, const std::string &clip)
{
    p.x = XOpenDisplay(nullptr);
    if (!p.x) return false;
    p.window = movira::bench::CreateMappedWindow(p.x, 320, 240);
    if (Mvr_Create(kLogDir, &p.handle) != 0) return false;
    g_handles[slot] = p.handle;
    Mvr_RegisterGetVideoFrameCB(p.handle, MVR_VIDEO_FORMAT_I420, &OnFrame);
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    const ST_MVR_RECT rect{0, 0, 320, 240};
    return Mvr_InitParam(p.handle, &param) == 0 &&
           Mvr_SetDisplay(p.handle, reinterpret_cast<HWND>(static_cast<uintptr_t>(p.window)), &rect) == 0 &&
           Mvr_PrepareToPlay(p.handle) == 0;
}

void PumpFor(double seconds)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) MvrPlatform_PumpMessages(5);
}

// Frames are due until the pumping ends, not while other players stop.
void Close(Player &p, int slot, double pumpedUntil)
{
    p.stoppedAt = pumpedUntil;
    Mvr_Stop(p.handle);
    Mvr_Shutdown(p.handle);
    g_handles[slot] = nullptr;
    if (p.window) XDestroyWindow(p.x, p.window);
    if (p.x) XCloseDisplay(p.x);
}

// The child: plays, then prints one line per player: frames, due frames.
int RunPlayers(const Options &o, bool ownThreads)
{
    g_t0 = Clock::now();
    std::vector<Player> players(static_cast<size_t>(o.players));
    // One player lives throughout, so that all share one set-up of the library.
    MVR_HANDLE keeper = nullptr;
    if (Mvr_Create(kLogDir, &keeper) != 0) return 2;
    std::atomic<bool> failed{false};
    if (ownThreads) {
        std::vector<std::thread> threads;
        for (int i = 0; i < o.players; ++i)
            threads.emplace_back([&, i] {
                Player &p = players[static_cast<size_t>(i)];
                if (!Open(p, i, o.clip) || Mvr_Start(p.handle) != 0) failed = true;
                PumpFor(o.seconds);
                Close(p, i, Since(g_t0));
            });
        for (std::thread &t : threads) t.join();
    } else {
        for (int i = 0; i < o.players; ++i)
            if (!Open(players[static_cast<size_t>(i)], i, o.clip)) failed = true;
        for (Player &p : players)
            if (!failed && Mvr_Start(p.handle) != 0) failed = true;
        PumpFor(o.seconds);
        const double pumpedUntil = Since(g_t0);
        for (int i = 0; i < o.players; ++i) Close(players[static_cast<size_t>(i)], i, pumpedUntil);
    }
    Mvr_Shutdown(keeper);
    if (failed) return 3;
    for (int i = 0; i < o.players; ++i) {
        const double first = g_firstFrameAt[i].load();
        const int frames = g_frames[i].load();
        const double due = frames > 0 ? std::floor((players[static_cast<size_t>(i)].stoppedAt - first) * kFps) + 1 : 0;
        std::printf("%d %.0f\n", frames, due);
    }
    return 0;
}

struct Run {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    std::vector<std::pair<int, double>> frames; // shown, due
    bool ok = false;
};

Run RunChild(const std::string &self, const Options &o, bool ownThreads)
{
    Run run;
    int out[2];
    if (pipe(out) != 0) return run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(self.c_str(), self.c_str(), "--child", ownThreads ? "threads" : "one", std::to_string(o.seconds).c_str(),
              std::to_string(o.players).c_str(), o.clip.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wallSeconds = Since(start);
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
    int frames = 0;
    double due = 0;
    for (const char *p = text.c_str(); std::sscanf(p, "%d %lf", &frames, &due) == 2;) {
        run.frames.emplace_back(frames, due);
        p = std::strchr(p, '\n');
        if (!p) break;
        ++p;
    }
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && static_cast<int>(run.frames.size()) == o.players;
    return run;
}

void Print(const char *name, const Run &run)
{
    if (!run.ok) {
        std::printf("%-22s failed\n", name);
        return;
    }
    int shown = 0;
    double due = 0, lowest = 1e9;
    for (const auto &[f, d] : run.frames) {
        shown += f;
        due += d;
        if (d > 0) lowest = std::min(lowest, std::min(1.0, f / d));
    }
    std::printf("%-22s shown %5d of %6.0f due frames = %5.1f %% (lowest player %5.1f %%), CPU %6.2f s, wall %5.1f s\n",
                name, shown, due, due > 0 ? 100.0 * std::min(1.0, shown / due) : 0.0, 100.0 * lowest,
                run.cpuSeconds, run.wallSeconds);
}

std::string MakeClip()
{
    const std::string path = "/tmp/movira-threads-bench-320x240.mp4";
    const std::string command = "ffmpeg -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 "
                                "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 60 -c:v libx264 -preset "
                                "ultrafast -pix_fmt yuv420p -g 25 -c:a aac " + path;
    return std::system(command.c_str()) == 0 ? path : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
        o.seconds = std::atoi(argv[3]);
        o.players = std::clamp(std::atoi(argv[4]), 1, kMaxPlayers);
        o.clip = argv[5];
        return RunPlayers(o, std::strcmp(argv[2], "threads") == 0);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--players") == 0 && i + 1 < argc) o.players = std::atoi(argv[++i]);
        else o.clip = argv[i];
    }
    o.players = std::clamp(o.players, 1, kMaxPlayers);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "threads_bench: no DISPLAY (run under scripts/test-env.sh)\n");
        return 1;
    }
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    if (o.clip.empty()) o.clip = MakeClip();
    if (o.clip.empty()) {
        std::fprintf(stderr, "threads_bench: could not make the clip (ffmpeg)\n");
        return 1;
    }
    const std::string self = "/proc/self/exe";
    char resolved[4096];
    const ssize_t n = readlink(self.c_str(), resolved, sizeof resolved - 1);
    if (n <= 0) return 1;
    resolved[n] = '\0';
    std::printf("%d players, 320x240 at 25 fps with AAC, %d s each, renderer %s, %u CPUs\n", o.players, o.seconds,
                std::getenv("SDL_RENDER_DRIVER"), std::thread::hardware_concurrency());
    const Run threads = RunChild(resolved, o, true);
    const Run one = RunChild(resolved, o, false);
    Print("each on its own thread", threads);
    Print("all on one thread", one);
    if (threads.ok && one.ok && one.cpuSeconds > 0)
        std::printf("CPU ratio, own threads to one thread: %.2f\n", threads.cpuSeconds / one.cpuSeconds);
    return threads.ok && one.ok ? 0 : 1;
}
