// Presentation benchmark (not a test): plays a 1080p30 H.264/AAC clip through
// the library (reader, both decoders, the audio render and the video display)
// into an X11 window, and ffplay on the same clip in a window of the same
// size, each in a child process of its own, and prints CPU seconds per second
// of playback and peak memory of both, with their ratio, the renderer the
// library chose and, beside each CPU figure, the frames of that same run: the
// library's video display logs the new frames it drew and those it dropped as
// late when the presentation stops, and ffplay's status line counts the frames
// it dropped. Unless SDL_RENDER_DRIVER names a
// renderer, the library also runs with OpenGL kept (SDL_RENDER_DRIVER=opengl):
// where GL is rasterised in software (Mesa's llvmpipe: no GPU, a VM, Xvfb) the
// library itself draws with SDL's software renderer instead.
//
//   presentation_bench [--seconds N] [--size WxH] [clip]
//
// Needs an X server (DISPLAY; scripts/test-env.sh starts Xvfb). Audio goes to
// SDL's dummy driver unless SDL_AUDIODRIVER says otherwise; the renderer is
// SDL's choice for both players unless SDL_RENDER_DRIVER names one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "BenchWindow.h"

#include "api/movira_api.h"
#include "platform/movira_platform.h"

namespace {

// Each run of the library logs into a folder of its own below this one.
const char *const kLogDir = "/tmp/movira-bench-log";

struct Options {
    int seconds = 10;
    int width = 1280;
    int height = 720;
    std::string clip;
    std::string logDir = kLogDir;
};

struct Usage {
    double wallSeconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    long peakKiB = 0;
    int exitStatus = -1;
    double Cpu() const { return userSeconds + systemSeconds; }
};

double Seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Runs argv as a child with the extra environment settings ("NAME=value") and
// measures it with wait4; its standard error goes to errorFile when given.
Usage RunChild(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               const std::string &errorFile = {})
{
    Usage usage;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return usage;
    if (pid == 0) {
        for (const std::string &setting : env) putenv(const_cast<char *>(setting.c_str()));
        if (!errorFile.empty()) {
            if (FILE *f = std::fopen(errorFile.c_str(), "w")) dup2(fileno(f), 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return usage;
    usage.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.userSeconds = Seconds(ru.ru_utime);
    usage.systemSeconds = Seconds(ru.ru_stime);
    usage.peakKiB = ru.ru_maxrss;
    usage.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage;
}

// --- The library's side, in the child ---------------------------------------

std::atomic<bool> g_completed{false};
std::atomic<bool> g_failed{false};

void OnMessage(MVR_HANDLE, struct_MVR_MESSAGE message)
{
    if (message.what == MVR_MSG_COMPLETED) g_completed = true;
    if (message.what == MVR_MSG_ERROR) g_failed = true;
}

// Plays the clip to its end, logging into options.logDir. No frame callback:
// its copy of each frame would be measured too.
int PlayWithMovira(const Options &options)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X server\n");
        return 2;
    }
    const Window window = movira::bench::CreateMappedWindow(display, options.width, options.height);

    MVR_HANDLE player = nullptr;
    if (Mvr_Create(options.logDir.c_str(), &player) != 0) return 3;
    Mvr_RegisterMessageCB(player, OnMessage);
    ST_MVR_PARAM param{options.clip.c_str(), MVR_BUFFER_VOD};
    ST_MVR_RECT rect{0, 0, options.width, options.height};
    if (Mvr_InitParam(player, &param) != 0 ||
        Mvr_SetDisplay(player, reinterpret_cast<HWND>(static_cast<uintptr_t>(window)), &rect) != 0 ||
        Mvr_PrepareToPlay(player) != 0 || Mvr_Start(player) != 0) {
        Mvr_Shutdown(player);
        return 4;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds * 3 + 10);
    while (!g_completed && !g_failed && std::chrono::steady_clock::now() < limit) MvrPlatform_PumpMessages(10);
    Mvr_Stop(player);
    Mvr_Shutdown(player);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return g_completed ? 0 : 5;
}

std::string Capture(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

void PrintUsage(const char *name, const Usage &u, double playSeconds, const std::string &frames)
{
    std::printf("%-10s exit %d, wall %6.2f s, cpu %6.2f s (user %.2f, sys %.2f), %.3f cpu-s per s of playback, "
                "peak memory %.1f MiB; %s\n",
                name, u.exitStatus, u.wallSeconds, u.Cpu(), u.userSeconds, u.systemSeconds, u.Cpu() / playSeconds,
                u.peakKiB / 1024.0, frames.c_str());
}

// The first group of the last match of a sed pattern in the log of one run.
std::string FromRunLog(const std::string &runLogDir, const std::string &pattern)
{
    return Capture("cat '" + runLogDir + "'/log/*.log 2>/dev/null | sed -n 's/" + pattern + "/\\1/p' | tail -1 | "
                   "tr -d '\\n'");
}

// The renderer named by the run's last "Initialized ... renderer." line.
std::string RunRenderer(const std::string &runLogDir)
{
    return FromRunLog(runLogDir, ".*Initialized \\(.*\\) renderer\\..*");
}

// The display's count when the run's presentation stopped, against the
// clip's frames, for the usage line.
std::string RunFrames(const std::string &runLogDir, int clipFrames)
{
    const std::string drawn = FromRunLog(runLogDir, ".*Presentation ended: new frames drawn \\([0-9]*\\),.*");
    const std::string late = FromRunLog(runLogDir, ".*Presentation ended: .*, dropped as late \\([0-9]*\\).*");
    if (drawn.empty() || late.empty()) return "frames: none logged";
    return "frames drawn " + drawn + " of " + std::to_string(clipFrames) + ", dropped as late " + late;
}

// The frames that ffplay dropped, from the last status line it wrote.
int FfplayDroppedFrames(const std::string &errorFile)
{
    const std::string out = Capture("tr '\\r' '\\n' < '" + errorFile + "' | sed -n 's/.*fd= *\\([0-9]*\\).*/\\1/p' | tail -1");
    return out.empty() ? -1 : std::atoi(out.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    bool child = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) options.seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &options.width, &options.height);
        else if (a == "--child") child = true;
        else if (a == "--log-dir" && i + 1 < argc) options.logDir = argv[++i];
        else if (a == "-h" || a == "--help") {
            std::printf("usage: %s [--seconds N] [--size WxH] [clip]\n", argv[0]);
            return 0;
        } else options.clip = a;
    }
    if (child) return PlayWithMovira(options);

    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "%s: needs an X server (DISPLAY); source scripts/test-env.sh first\n", argv[0]);
        return 2;
    }
    setenv("SDL_AUDIODRIVER", std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "dummy", 1);
    if (options.clip.empty()) {
        options.clip = "/tmp/movira-bench-1080p30-" + std::to_string(options.seconds) + "s.mp4";
        struct stat st{};
        if (stat(options.clip.c_str(), &st) != 0) {
            std::printf("making %s ...\n", options.clip.c_str());
            const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                    "testsrc2=s=1920x1080:r=30 -f lavfi -i sine=f=440:sample_rate=48000 -t " +
                                    std::to_string(options.seconds) +
                                    " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -ac 2 '" +
                                    options.clip + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "ffmpeg could not make the clip\n");
                return 1;
            }
        }
    }
    const std::string duration =
        Capture("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + options.clip + "'");
    const std::string frames = Capture("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                       "stream=nb_read_packets -of default=nw=1:nk=1 '" + options.clip + "'");
    const double playSeconds = std::max(0.001, std::atof(duration.c_str()));
    const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
    const char *renderDriver = std::getenv("SDL_RENDER_DRIVER");
    std::printf("clip %s: %.2f s, %d video frames; window %s; renderer %s; audio driver %s\n", options.clip.c_str(),
                playSeconds, std::atoi(frames.c_str()), size.c_str(), renderDriver ? renderDriver : "(SDL's choice)",
                std::getenv("SDL_AUDIODRIVER"));

    const std::string self = argv[0];
    const std::string seconds = std::to_string(options.seconds);
    const int clipFrames = std::atoi(frames.c_str());
    struct Run {
        const char *name;
        std::vector<std::string> env;
        Usage usage;
        std::string renderer;
        std::string frames; // the run's own count, for the usage line
    };
    // The library's own choice; and, unless a renderer was named, OpenGL kept
    // whatever rasterises it, as a machine with a GPU gets it.
    std::filesystem::create_directories(kLogDir);
    std::vector<Run> runs = {{"movira", {}, {}, {}, {}}};
    if (!renderDriver) runs.push_back({"movira-gl", {"SDL_RENDER_DRIVER=opengl"}, {}, {}, {}});
    for (Run &run : runs) {
        // A fresh folder: nothing of an earlier run can be read as this one's.
        const std::string runLogDir = std::string(kLogDir) + "/" + run.name;
        std::error_code ignored;
        std::filesystem::remove_all(runLogDir, ignored);
        std::filesystem::create_directories(runLogDir);
        run.usage = RunChild({self, "--child", "--seconds", seconds, "--size", size, "--log-dir", runLogDir, options.clip},
                             run.env);
        run.renderer = RunRenderer(runLogDir);
        run.frames = RunFrames(runLogDir, clipFrames);
    }
    const std::string ffplayErrors = std::string(kLogDir) + "/ffplay-stderr.txt";
    const Usage ffplay = RunChild({"ffplay", "-hide_banner", "-loglevel", "error", "-stats", "-autoexit", "-x",
                                   std::to_string(options.width), "-y", std::to_string(options.height), "-left", "0",
                                   "-top", "0", options.clip},
                                  {}, ffplayErrors);

    const int ffplayDropped = FfplayDroppedFrames(ffplayErrors);
    for (const Run &run : runs) PrintUsage(run.name, run.usage, playSeconds, run.frames);
    PrintUsage("ffplay", ffplay, playSeconds,
               ffplayDropped < 0 ? std::string("frames dropped: no status line")
                                 : "frames dropped " + std::to_string(ffplayDropped) + " (its status line)");
    for (const Run &run : runs) {
        if (ffplay.Cpu() > 0 && ffplay.peakKiB > 0)
            std::printf("ratio %s/ffplay: cpu %.2f, peak memory %.2f; renderer %s; %s\n", run.name,
                        run.usage.Cpu() / ffplay.Cpu(), static_cast<double>(run.usage.peakKiB) / ffplay.peakKiB,
                        run.renderer.empty() ? "?" : run.renderer.c_str(), run.frames.c_str());
    }
    bool ok = true;
    for (const Run &run : runs) ok = ok && run.usage.exitStatus == 0;
    return ok ? 0 : 1;
}
