// The movira-player program as a user runs it: exit status, the lines it
// prints, snapshots it writes, keys typed on its standard input.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace movira::test;
using namespace std::chrono_literals;

namespace {

std::string Player() { return BinaryDir() + "/tools/player/movira-player"; }

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs the player with a shell prefix (environment, a pipe) and its arguments.
ProgramRun RunPlayer(const std::string &name, const std::string &arguments, const std::string &prefix = "",
              std::chrono::seconds limit = 60s)
{
    std::string dir = ScratchDir("player-" + name);
    std::string out = dir + "/output.txt";
    // In the sanitizer build the program's exit status must stay its own: the
    // library's leaks are checked in the in-process end-to-end tests.
    ChildProcess child(prefix + " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" XDG_CACHE_HOME='" + dir +
                           "' SDL_AUDIODRIVER=dummy '" + Player() +
                           "' --log-dir '" + dir + "' " + arguments,
                       out);
    ProgramRun run;
    run.status = child.Wait(limit).value_or(-2);
    run.output = ReadFile(out);
    return run;
}

class PlayerProgram : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    }
};

struct ExitCase {
    const char *name;
    std::string arguments;
    std::string prefix;
    int status;
    std::vector<std::string> lines; // texts the output must contain
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class PlayerProgramExits : public PlayerProgram, public testing::WithParamInterface<ExitCase> {};

} // namespace

TEST_P(PlayerProgramExits, StatusAndLines)
{
    const ExitCase &c = GetParam();
    std::string arguments = c.arguments;
    if (arguments.find("@CLIP@") != std::string::npos) {
        std::string clip = MakeMedia("player-clip.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                                        "sine=f=440 -t 2 -c:v libx264 -c:a aac -shortest");
        arguments.replace(arguments.find("@CLIP@"), 6, clip);
    }
    ProgramRun run = RunPlayer(c.name, arguments, c.prefix);
    EXPECT_EQ(run.status, c.status) << run.output;
    for (const auto &line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerProgramExits,
    testing::Values(
        ExitCase{"SampleForAWhile", "--duration 2", "", 0,
                 {"MVR_MSG_PREPARED (200)", "MVR_MSG_VIDEO_SIZE_CHANGED (400) 640x360",
                  "MVR_MSG_VIDEO_RENDERING_START (402)", "MVR_MSG_AUDIO_RENDERING_START (403)",
                  "MVR_MSG_PLAYBACK_STATE_CHANGED (700) PLAYING", "quit after the given duration"}},
        ExitCase{"FileToTheEnd", "@CLIP@", "", 0, {"MVR_MSG_COMPLETED (300)", "movira-player: completed"}},
        ExitCase{"MissingFile", "/no/such/file.mp4", "", 1,
                 {"MVR_MSG_ERROR (100)", "movira-player: error: MVR_MSG_ERROR"}},
        ExitCase{"NoDisplay", "--duration 1", "env -u DISPLAY", 2, {"DISPLAY is not set", "xvfb-run -a movira-player"}},
        ExitCase{"BadDisplay", "--duration 1", "DISPLAY=:9999", 2, {"cannot open the X display", "xvfb-run"}},
        ExitCase{"BadStrategy", "--strategy 7 x.mp4", "", 2, {"--strategy needs a number from 0 to 4"}},
        ExitCase{"UnknownOption", "--frobnicate", "", 2, {"unknown option --frobnicate"}},
        ExitCase{"Help", "--help", "", 0, {"usage:", "buffer strategy", "--snapshot FILE"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct SnapshotCase {
    const char *file;
    const char *magic;
};

TEST_F(PlayerProgram, WritesSnapshotsOfTheShownPicture)
{
    // A solid red picture: the snapshot's pixels must be red, in the file's own channel order.
    std::string clip = MakeMedia("player-red.mp4", "-f lavfi -i color=c=red:s=96x64:r=25 -t 3 -c:v libx264 -pix_fmt yuv420p");
    for (const SnapshotCase &c : {SnapshotCase{"shot.png", "\x89PNG"}, SnapshotCase{"shot.bmp", "BM"}}) {
        SCOPED_TRACE(c.file);
        std::string dir = ScratchDir(std::string("snapshot-") + c.file);
        std::string path = dir + "/" + c.file;
        ProgramRun run = RunPlayer(std::string("snap-") + c.file, "--snapshot '" + path + "' --snapshot-at 1 '" + clip + "'");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("snapshot 96x64 written to " + path), std::string::npos) << run.output;
        std::string bytes = ReadFile(path);
        ASSERT_GT(bytes.size(), 96u * 64 * 3);
        EXPECT_EQ(bytes.compare(0, std::string(c.magic).size(), c.magic), 0);
        // A pixel from the middle of the data: PNG stores R,G,B after a filter byte per row, BMP B,G,R.
        uint8_t r, g, b;
        if (std::string(c.file).ends_with(".bmp")) {
            size_t at = 54 + 32 * 96 * 3 + 48 * 3;
            b = bytes[at], g = bytes[at + 1], r = bytes[at + 2];
        } else {
            size_t at = 8 + 25 + 8 + 2 + 5 + 32 * (1 + 96 * 3) + 1 + 48 * 3; // signature, IHDR, IDAT head, zlib, stored block
            r = bytes[at], g = bytes[at + 1], b = bytes[at + 2];
        }
        EXPECT_GT(r, 200);
        EXPECT_LT(g, 40);
        EXPECT_LT(b, 40);
    }
}

TEST_F(PlayerProgram, KeysOnStandardInputPauseResumeAndQuit)
{
    std::string clip = MakeMedia("player-long.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                                    "sine=f=440 -t 20 -c:v libx264 -c:a aac -shortest");
    ProgramRun run = RunPlayer("keys", "'" + clip + "'", "(sleep 1.5; echo p; sleep 1; echo ' '; sleep 1; echo q) |");
    EXPECT_EQ(run.status, 0) << run.output;
    auto paused = run.output.find("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED");
    auto resumed = run.output.find("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PLAYING", paused);
    EXPECT_NE(paused, std::string::npos) << run.output;
    EXPECT_NE(resumed, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("movira-player: quit", resumed), std::string::npos) << run.output;
}

namespace {

// The top-level window whose name starts with the given text, or 0.
Window FindWindow(Display *display, const std::string &prefix)
{
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name).rfind(prefix, 0) == 0) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

void PressKey(Display *display, Window window, KeySym key)
{
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = display;
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow(display);
    event.xkey.keycode = XKeysymToKeycode(display, key);
    event.xkey.same_screen = True;
    XSendEvent(display, window, True, KeyPressMask, &event);
    XFlush(display);
}

} // namespace

TEST_F(PlayerProgram, KeysInItsWindowPauseAndQuit)
{
    std::string clip = MakeMedia("player-long.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                                    "sine=f=440 -t 20 -c:v libx264 -c:a aac -shortest");
    std::string dir = ScratchDir("player-xkeys");
    std::string out = dir + "/output.txt";
    // A path of this process's own, so that the window's title finds this player only.
    std::string own = dir + "/clip.mp4";
    std::filesystem::copy_file(clip, own);
    clip = own;
    ChildProcess child("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" SDL_AUDIODRIVER=dummy '" + Player() +
                           "' --log-dir '" + dir + "' '" + clip + "'",
                       out);
    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window window = 0;
    for (int i = 0; i < 200 && !window; ++i) {
        window = FindWindow(display, "Movira player - " + clip);
        if (!window) usleep(50000);
    }
    ASSERT_NE(window, 0u) << "the player's window did not appear";
    auto waitFor = [&](const std::string &text, size_t from = 0) {
        for (int i = 0; i < 200; ++i) {
            auto at = ReadFile(out).find(text, from);
            if (at != std::string::npos) return at;
            usleep(50000);
        }
        return std::string::npos;
    };
    ASSERT_NE(waitFor("MVR_MSG_VIDEO_RENDERING_START"), std::string::npos) << ReadFile(out);
    PressKey(display, window, XK_space);
    EXPECT_NE(waitFor("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED"), std::string::npos) << ReadFile(out);
    PressKey(display, window, XK_q);
    EXPECT_EQ(child.Wait(10s).value_or(-2), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("movira-player: quit"), std::string::npos) << ReadFile(out);
    XCloseDisplay(display);
}
