// A host as an application writes one: the example host in tools/example,
// built in the tree and against an installed prefix (pkg-config and CMake).
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// After gtest: Xlib defines macros that clash with its names.
#include "support/TopLevelWindow.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace movira::test;
using namespace std::chrono_literals;

namespace {

// A copy of the tree's example in the test's own directory: the library puts
// its log beside the host's executable.
std::string InTreeExample(const std::string &dir)
{
    std::string copy = dir + "/movira-example";
    std::filesystem::copy_file(BinaryDir() + "/tools/example/movira-example", copy);
    return copy;
}

// The child's environment: a dummy sound device, no leak check of the host
// itself (the library's leaks are checked in the in-process tests), and no
// library path that could hide a missing run path.
const std::string kChildEnv = "env -u LD_LIBRARY_PATH SDL_AUDIODRIVER=dummy ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" ";

// Polls until the predicate holds or the deadline passes.
bool WaitUntil(const std::function<bool()> &done, std::chrono::seconds deadline = 60s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool Contains(const std::string &file, const std::string &text) { return ReadFile(file).find(text) != std::string::npos; }

std::string ShortClip()
{
    return MakeMedia("host-clip.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=f=440 -t 2 "
                                      "-c:v libx264 -c:a aac -shortest");
}

class Host : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    }
};

} // namespace

TEST_F(Host, ExamplePlaysFollowsAResizeAndEndsWhenClosed)
{
    std::string dir = ScratchDir("host-example");
    // A path of this process's own, so that the window's title names this host only.
    std::string clip = dir + "/clip.mp4";
    std::filesystem::copy_file(MakeMedia("host-long.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                                          "sine=f=440 -t 30 -c:v libx264 -c:a aac -shortest"),
                               clip);
    std::string out = dir + "/output.txt";
    ChildProcess child(kChildEnv + "'" + InTreeExample(dir) + "' '" + clip + "'", out);
    ASSERT_TRUE(WaitUntil([&] { return Contains(out, "message 402 (0, 0)"); })) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "message 200 (0, 0)")) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "message 400 (160, 120)")) << ReadFile(out);

    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window window = FindTopLevelWindow(display, "movira-example: " + clip);
    ASSERT_NE(window, 0u);
    XResizeWindow(display, window, 320, 240);
    XFlush(display);
    EXPECT_TRUE(WaitUntil([&] { return Contains(out, "window resized to 320x240"); })) << ReadFile(out);

    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
    EXPECT_EQ(child.Wait(60s).value_or(-2), 0) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "window closed")) << ReadFile(out);
    XCloseDisplay(display);
}

TEST_F(Host, ExampleReportsAnInputThatCannotBeOpened)
{
    std::string dir = ScratchDir("host-missing");
    std::string out = dir + "/output.txt";
    ChildProcess child(kChildEnv + "'" + InTreeExample(dir) + "' '" + dir + "/no-such-file.mp4'", out);
    EXPECT_EQ(child.Wait(60s).value_or(-2), 1) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "message 100 (0, 0)")) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "the input could not be opened")) << ReadFile(out);
}

namespace {

// The example host plays the short clip to its end.
void ExpectPlaysTheClip(const std::string &program)
{
    SCOPED_TRACE(program);
    std::string out = program + ".output.txt";
    ChildProcess child(kChildEnv + "'" + program + "' '" + ShortClip() + "'", out);
    EXPECT_EQ(child.Wait(120s).value_or(-2), 0) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "message 402 (0, 0)")) << ReadFile(out);
    EXPECT_TRUE(Contains(out, "completed")) << ReadFile(out);
}

// Output of a shell command, or nothing when it fails.
std::optional<std::string> Output(const std::string &command, const std::string &scratch)
{
    std::string out = scratch + "/command-output.txt";
    if (RunCommand(command + " > '" + out + "' 2>&1") != 0) {
        ADD_FAILURE() << command << "\n" << ReadFile(out);
        return std::nullopt;
    }
    return ReadFile(out);
}

} // namespace

TEST_F(Host, InstalledPrefixBuildsAndRunsTheExample)
{
#ifdef MOVIRA_TEST_SANITIZED
    GTEST_SKIP() << "the installed libraries carry the sanitizer runtime, which a plain host cannot load";
#endif
    const std::string dir = ScratchDir("host-install");
    const std::string prefix = dir + "/prefix";
    ASSERT_TRUE(Output("'" MOVIRA_TEST_CMAKE "' --install '" + BinaryDir() + "' --prefix '" + prefix + "'", dir));
    const std::string lib = prefix + "/lib";

    // Versioned libraries that find each other beside themselves.
    for (const char *library : {"libMovira.so.1", "libMoviraPlatform.so.1"}) {
        SCOPED_TRACE(library);
        auto dynamic = Output("readelf -d '" + lib + "/" + library + "'", dir);
        ASSERT_TRUE(dynamic);
        EXPECT_NE(dynamic->find("Library soname: [" + std::string(library) + "]"), std::string::npos) << *dynamic;
        EXPECT_NE(dynamic->find("Library runpath: [$ORIGIN]"), std::string::npos) << *dynamic;
    }
    EXPECT_TRUE(std::filesystem::exists(lib + "/libvexd_sdk.so"));
    EXPECT_TRUE(std::filesystem::exists(prefix + "/include/movira/movira_api.h"));
    EXPECT_TRUE(std::filesystem::exists(prefix + "/include/movira/movira_platform.h"));

    // The platform layer exports its pump and its own interface, nothing of libstdc++.
    auto symbols = Output("nm -DC --defined-only '" + lib + "/libMoviraPlatform.so.1'", dir);
    ASSERT_TRUE(symbols);
    std::istringstream lines(*symbols);
    bool pumpExported = false;
    for (std::string line; std::getline(lines, line);) {
        std::string name = line.substr(line.find(' ', line.find(' ') + 1) + 1);
        pumpExported = pumpExported || name == "MvrPlatform_GetPumpFd";
        for (const char *about : {"typeinfo name for ", "typeinfo for ", "vtable for "})
            if (name.rfind(about, 0) == 0) name.erase(0, std::string(about).size());
        EXPECT_TRUE(name.rfind("MvrPlatform_", 0) == 0 || name.rfind("movira::platform::", 0) == 0) << name;
    }
    EXPECT_TRUE(pumpExported) << *symbols;

    // The example, built from the installed copy alone, both ways.
    const std::string source = prefix + "/share/doc/Movira/examples/movira_example.c";
    const std::string withPkgConfig = dir + "/example-pkg-config";
    ASSERT_TRUE(Output("export PKG_CONFIG_PATH='" + lib + "/pkgconfig'; '" MOVIRA_TEST_CC "' -Wall -Wextra -Werror '" +
                           source + "' $(pkg-config --cflags --libs movira x11) -Wl,-rpath,'" + lib + "' -o '" +
                           withPkgConfig + "'",
                       dir));
    const std::string project = dir + "/cmake-project";
    std::filesystem::create_directories(project);
    std::filesystem::copy_file(source, project + "/movira_example.c");
    {
        std::ofstream lists(project + "/CMakeLists.txt");
        lists << "cmake_minimum_required(VERSION 3.16)\nproject(example C)\nfind_package(Movira 1 REQUIRED)\n"
                 "find_package(X11 REQUIRED)\nadd_executable(movira-example movira_example.c)\n"
                 "target_link_libraries(movira-example PRIVATE Movira::Movira X11::X11)\n";
    }
    ASSERT_TRUE(Output("'" MOVIRA_TEST_CMAKE "' -S '" + project + "' -B '" + project + "/build' -DCMAKE_PREFIX_PATH='" +
                           prefix + "' -DCMAKE_C_COMPILER='" MOVIRA_TEST_CC "' && '" MOVIRA_TEST_CMAKE "' --build '" +
                           project + "/build'",
                       dir));

    for (const std::string &program : {withPkgConfig, project + "/build/movira-example"}) ExpectPlaysTheClip(program);
}

// As a distribution packages it: the library directory given absolute. The
// installed movira.pc still names the directories the files went to.
TEST_F(Host, InstalledWithAnAbsoluteLibdirBuildsTheExampleWithPkgConfig)
{
#ifdef MOVIRA_TEST_SANITIZED
    GTEST_SKIP() << "the installed libraries carry the sanitizer runtime, which a plain host cannot load";
#endif
    const std::string dir = ScratchDir("host-install-absolute");
    const std::string prefix = dir + "/usr";
    const std::string lib = prefix + "/lib/x86_64-linux-gnu";
    const std::string tree = dir + "/tree";
    std::string configure = "'" MOVIRA_TEST_CMAKE "' -S '" + SourceDir() + "' -B '" + tree +
                            "' -DMOVIRA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE='" MOVIRA_TEST_BUILD_TYPE
                            "' -DCMAKE_C_COMPILER='" MOVIRA_TEST_CC "' -DCMAKE_CXX_COMPILER='" MOVIRA_TEST_CXX
                            "' -DCMAKE_INSTALL_PREFIX='" + prefix + "' -DCMAKE_INSTALL_LIBDIR='" + lib + "'";
    const std::string launcher = MOVIRA_TEST_LAUNCHER;
    if (!launcher.empty())
        configure += " -DCMAKE_C_COMPILER_LAUNCHER='" + launcher + "' -DCMAKE_CXX_COMPILER_LAUNCHER='" + launcher + "'";
    ASSERT_TRUE(Output(configure + " && '" MOVIRA_TEST_CMAKE "' --build '" + tree +
                           "' -j8 --target Movira MoviraPlatform vexd_sdk && '" MOVIRA_TEST_CMAKE "' --install '" +
                           tree + "'",
                       dir));
    ASSERT_TRUE(std::filesystem::exists(lib + "/pkgconfig/movira.pc"));
    const std::string pc = "export PKG_CONFIG_PATH='" + lib + "/pkgconfig'; ";
    for (const auto &[variable, expected] : {std::pair<std::string, std::string>{"prefix", prefix},
                                             {"libdir", lib},
                                             {"includedir", prefix + "/include/movira"}}) {
        auto value = Output(pc + "pkg-config --variable=" + variable + " movira", dir);
        ASSERT_TRUE(value);
        std::error_code error;
        EXPECT_TRUE(std::filesystem::equivalent(value->substr(0, value->find_last_not_of('\n') + 1), expected, error))
            << variable << ": " << *value;
    }

    const std::string program = dir + "/example-pkg-config";
    ASSERT_TRUE(Output(pc + "'" MOVIRA_TEST_CC "' -Wall -Wextra -Werror '" + prefix +
                           "/share/doc/Movira/examples/movira_example.c' $(pkg-config --cflags --libs movira x11) "
                           "-Wl,-rpath,'" + lib + "' -o '" + program + "'",
                       dir));
    ExpectPlaysTheClip(program);
}
