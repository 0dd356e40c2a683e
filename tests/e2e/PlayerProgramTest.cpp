// The movira-player program as a user runs it: exit status, the lines it
// prints, snapshots it writes, keys typed on its standard input.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

// After gtest: Xlib defines macros that clash with its names.
#include "support/TopLevelWindow.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace movira::test;
using namespace std::chrono_literals;

namespace {

std::string Player() { return BinaryDir() + "/tools/player/movira-player"; }

// The environment of every run: in the sanitizer build the program's exit
// status must stay its own (the library's leaks are checked in the in-process
// end-to-end tests), and no sound card is needed.
const std::string kPlayerEnv = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" SDL_AUDIODRIVER=dummy ";

// The shell command of a run whose scratch directory holds the library's log
// and the sample's cache.
std::string PlayerCommand(const std::string &dir, const std::string &arguments)
{
    return kPlayerEnv + "XDG_CACHE_HOME='" + dir + "' '" + Player() + "' --log-dir '" + dir + "' " + arguments;
}

// Where in the output the text appears, from a position on, once it does;
// npos when it has not within the deadline.
size_t WaitForText(const std::string &file, const std::string &text, size_t from = 0,
                   std::chrono::seconds deadline = 60s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        size_t at = ReadFile(file).find(text, from);
        if (at != std::string::npos || std::chrono::steady_clock::now() >= end) return at;
        std::this_thread::sleep_for(20ms);
    }
}

// The player with keys typed on its standard input, one at a time, each after
// the output showed what the test waits for.
class KeyedPlayer {
public:
    KeyedPlayer(const std::string &name, const std::string &arguments)
        : dir_(ScratchDir("player-" + name)), out_(dir_ + "/output.txt"), keys_(dir_ + "/keys")
    {
        mkfifo(keys_.c_str(), 0600);
        // Read and write: opening does not wait for the reader, and the player
        // never sees the end of its input while the test holds it.
        fd_ = open(keys_.c_str(), O_RDWR);
        child_ = std::make_unique<ChildProcess>(PlayerCommand(dir_, arguments + " < '" + keys_ + "'"), out_);
    }
    ~KeyedPlayer()
    {
        child_.reset();
        if (fd_ >= 0) close(fd_);
    }
    void Type(const std::string &key)
    {
        std::string line = key + "\n";
        ASSERT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The position of the text from a position on; fails the test when it does not come.
    size_t Await(const std::string &text, size_t from = 0)
    {
        size_t at = WaitForText(out_, text, from);
        EXPECT_NE(at, std::string::npos) << "waited for: " << text << "\n" << Output();
        return at;
    }
    std::string Output() const { return ReadFile(out_); }
    int Wait() { return child_->Wait(60s).value_or(-2); }

private:
    std::string dir_, out_, keys_;
    int fd_ = -1;
    std::unique_ptr<ChildProcess> child_;
};

struct ProgramRun {
    int status = -1;
    std::string output;
    std::string dir; // its scratch directory, also the library's log directory
};

// Runs the player with a shell prefix (environment, a pipe) and its arguments.
ProgramRun RunPlayer(const std::string &name, const std::string &arguments, const std::string &prefix = "",
              std::chrono::seconds limit = 60s)
{
    std::string dir = ScratchDir("player-" + name);
    std::string out = dir + "/output.txt";
    ChildProcess child(prefix + " " + PlayerCommand(dir, arguments), out);
    ProgramRun run;
    run.dir = dir;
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
    for (std::string line : c.lines) {
        if (line.find("@DIR@") != std::string::npos) line.replace(line.find("@DIR@"), 5, run.dir);
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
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
                 {"MVR_MSG_ERROR (100)", "movira-player: error: MVR_MSG_ERROR",
                  "see the library's log in @DIR@/log/"}},
        ExitCase{"UnknownProtocol", "nosuchprotocol://clip.mp4", "", 1,
                 {"MVR_MSG_ERROR (100)",
                  "movira-player: error: MVR_MSG_ERROR: the input could not be played (see the library's log in "
                  "@DIR@/log/)"}},
        ExitCase{"SnapshotNotWritable", "--snapshot /no/such/dir/shot.png @CLIP@", "", 1,
                 {"snapshot could not be written to /no/such/dir/shot.png",
                  "movira-player: error: the snapshot was not written (see the library's log in @DIR@/log/)"}},
        ExitCase{"SnapshotTimeAfterTheEnd", "--snapshot-at 30 --snapshot shot.png @CLIP@", "", 1,
                 {"MVR_MSG_COMPLETED (300)",
                  "movira-player: error: the playback ended before the snapshot time; no snapshot (see the "
                  "library's log in @DIR@/log/)"}},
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

TEST_F(PlayerProgram, DurationCountsFromTheFirstFrame)
{
    // Without a URL the program first makes its sample, which takes longer than this.
    ProgramRun run = RunPlayer("duration", "--duration 0.2");
    EXPECT_EQ(run.status, 0) << run.output;
    auto shown = run.output.find("MVR_MSG_VIDEO_RENDERING_START (402)");
    ASSERT_NE(shown, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("quit after the given duration", shown), std::string::npos) << run.output;
}

std::string LongClip()
{
    // Key frames every 4 s: a seek lands on a multiple of 4 s.
    return MakeMedia("player-long-gop4.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                             "sine=f=440 -t 20 -c:v libx264 -g 100 -c:a aac -shortest");
}

TEST_F(PlayerProgram, KeysOnStandardInputPauseResumeAndQuit)
{
    KeyedPlayer player("keys", "'" + LongClip() + "'");
    player.Await("MVR_MSG_VIDEO_RENDERING_START");
    player.Type("p");
    size_t paused = player.Await("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED");
    player.Type(" ");
    size_t resumed = player.Await("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PLAYING", paused);
    player.Type("q");
    EXPECT_EQ(player.Wait(), 0) << player.Output();
    EXPECT_NE(player.Output().find("movira-player: quit", resumed), std::string::npos) << player.Output();
}

std::string SingleKeyFrameClip()
{
    // Its only key frame is the first: every seek lands at 0 s.
    return MakeMedia("player-long-one-key.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                                "sine=f=440 -t 20 -c:v libx264 -g 1000 -c:a aac -shortest");
}

struct SeekCase {
    const char *name;
    std::function<std::string()> clip;
    std::vector<int> keyFrames; // seconds
    bool pausedFirst;
};

void PrintTo(const SeekCase &c, std::ostream *os) { *os << c.name; }

class PlayerProgramSeeks : public PlayerProgram, public testing::WithParamInterface<SeekCase> {};

TEST_P(PlayerProgramSeeks, SayWhereTheyLanded)
{
    const SeekCase &c = GetParam();
    KeyedPlayer player(std::string("seek-") + c.name, "'" + c.clip() + "'");
    size_t from = player.Await("MVR_MSG_VIDEO_RENDERING_START");
    if (c.pausedFirst) {
        player.Type("p");
        from = player.Await("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED", from);
    }
    player.Type("l");
    // The target is 10 s past wherever the playback had got to when the key
    // was read; the landing is the key frame at or before it.
    size_t landed = player.Await("movira-player: seek landed at ", from);
    if (landed == std::string::npos) return; // the wait has failed the test
    int at = -1, target = -1;
    ASSERT_EQ(std::sscanf(player.Output().c_str() + landed, "movira-player: seek landed at %d s (asked for %d s)", &at,
                          &target),
              2)
        << player.Output();
    EXPECT_GE(target, 10) << player.Output();
    int keyFrame = 0;
    for (int k : c.keyFrames)
        if (k <= target) keyFrame = k;
    EXPECT_EQ(at, keyFrame) << player.Output();
    // The landing comes with the new position's first frame, after the completion.
    EXPECT_LT(player.Output().find("MVR_MSG_SEEK_COMPLETED", from), landed) << player.Output();
    player.Type("q");
    EXPECT_EQ(player.Wait(), 0) << player.Output();
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerProgramSeeks,
                         testing::Values(SeekCase{"KeyFramesEvery4sPlaying", LongClip, {0, 4, 8, 12, 16}, false},
                                         SeekCase{"KeyFramesEvery4sPaused", LongClip, {0, 4, 8, 12, 16}, true},
                                         SeekCase{"OnlyKeyFrameFirstPlaying", SingleKeyFrameClip, {0}, false},
                                         SeekCase{"OnlyKeyFrameFirstPaused", SingleKeyFrameClip, {0}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlayerProgram, PauseKeyAfterASeekWhilePausedResumesAnAudioOnlyFile)
{
    std::string clip = MakeMedia("player-tone.m4a", "-f lavfi -i sine=f=440 -t 20 -c:a aac");
    KeyedPlayer player("audio-seek", "'" + clip + "'");
    player.Await("MVR_MSG_AUDIO_RENDERING_START");
    player.Type("p");
    size_t paused = player.Await("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED");
    player.Type("l");
    size_t seeking = player.Await("MVR_MSG_PLAYBACK_STATE_CHANGED (700) SEEKING", paused);
    player.Type("p");
    player.Await("MVR_MSG_PLAYBACK_STATE_CHANGED (700) PLAYING", seeking);
    player.Type("q");
    EXPECT_EQ(player.Wait(), 0) << player.Output();
}

namespace {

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
    std::string clip = LongClip();
    std::string dir = ScratchDir("player-xkeys");
    std::string out = dir + "/output.txt";
    // A path of this process's own, so that the window's title finds this player only.
    std::string own = dir + "/clip.mp4";
    std::filesystem::copy_file(clip, own);
    clip = own;
    ChildProcess child(PlayerCommand(dir, "'" + clip + "'"), out);
    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The window exists once the program says what it plays.
    ASSERT_NE(WaitForText(out, "playing " + clip), std::string::npos) << ReadFile(out);
    Window window = FindTopLevelWindow(display, "Movira player - " + clip, true);
    ASSERT_NE(window, 0u) << "the player's window did not appear";
    ASSERT_NE(WaitForText(out, "MVR_MSG_VIDEO_RENDERING_START"), std::string::npos) << ReadFile(out);
    PressKey(display, window, XK_space);
    EXPECT_NE(WaitForText(out, "MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED"), std::string::npos) << ReadFile(out);
    PressKey(display, window, XK_q);
    EXPECT_EQ(child.Wait(60s).value_or(-2), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("movira-player: quit"), std::string::npos) << ReadFile(out);
    XCloseDisplay(display);
}
