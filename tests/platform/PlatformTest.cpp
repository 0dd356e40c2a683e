// The stand-in layer: events, files, text conversion, module paths and the
// version record, the Windows version queries, adapters, threads and time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "MoviraConfig.h"
#include "platform/Event.h"
#include "platform/PlatformFiles.h"
#include "platform/PlatformModule.h"
#include "platform/PlatformNetwork.h"
#include "platform/PlatformSystem.h"
#include "platform/PlatformText.h"
#include "platform/PlatformThread.h"
#include "platform/PlatformWindowsVersion.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
namespace pf = movira::platform;
using namespace std::chrono_literals;

// A default-constructed Event resets itself: the wait that succeeds also consumes the signal, so
// the next one times out. Constructed with true, it stays set through repeated waits until Reset
// is called.
TEST(Event, AutoResetLetsOneWaitThroughAndManualStaysSet)
{
    pf::Event autoReset;
    // A zero timeout polls: the call reports the current state without blocking.
    EXPECT_FALSE(autoReset.Wait(0ms));
    autoReset.Set();
    EXPECT_TRUE(autoReset.Wait(0ms));
    EXPECT_FALSE(autoReset.Wait(10ms));

    pf::Event manual(true);
    manual.Set();
    EXPECT_TRUE(manual.Wait(0ms));
    EXPECT_TRUE(manual.Wait(0ms));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0ms));
}

TEST(Event, SetFromAnotherThreadWakesTheWaiter)
{
    pf::Event event;
    // The lambda holds the event by reference, so the thread has to be joined before the event
    // goes out of scope.
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event.Set();
    });
    // Ten seconds is only the upper bound; the wait normally ends after about 20 ms. EXPECT rather
    // than ASSERT keeps a time-out from returning early, which would destroy a joinable
    // std::thread and terminate the process.
    EXPECT_TRUE(event.Wait(10s));
    setter.join();
    EXPECT_FALSE(event.IsSet());
}

TEST(Files, KindsStatusAndDirectoryCreation)
{
    std::string dir = movira::test::ScratchDir("files");
    std::string file = dir + "/plain";
    FILE *out = pf::OpenFile(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    // Entry 0 is the access time, entry 1 the modification time. The expected status value is
    // 1600000123 * 1000000000 + 456789 = 1600000123000456789, which a double could not hold
    // exactly, so any detour through floating point would show.
    struct timespec times[2] = {{1600000123, 456789}, {1600000123, 456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    EXPECT_EQ(pf::GetPathKind(dir.c_str()), pf::PathKind::Directory);
    EXPECT_EQ(pf::GetPathKind(file.c_str()), pf::PathKind::Other);
    EXPECT_EQ(pf::GetPathKind((dir + "/missing").c_str()), pf::PathKind::Missing);
    EXPECT_EQ(pf::GetPathKind(nullptr), pf::PathKind::Missing);
    EXPECT_EQ(pf::GetPathKind(""), pf::PathKind::Missing);
    pf::FileStatus status;
    ASSERT_TRUE(pf::StatPath(file.c_str(), status));
    EXPECT_FALSE(status.isDirectory);
    EXPECT_EQ(status.modifiedNanoseconds, 1600000123000456789);

    EXPECT_TRUE(pf::MakeDirectory((dir + "/one").c_str()));
    // The single-level call reports success only when it creates the directory itself. The tree
    // call differs: repeated on an existing path it still succeeds, but it fails where a plain
    // file stands in the way.
    EXPECT_FALSE(pf::MakeDirectory((dir + "/one").c_str())) << "exists already";
    EXPECT_FALSE(pf::MakeDirectory((dir + "/a/b").c_str())) << "one level only";
    EXPECT_FALSE(pf::MakeDirectory((file + "/sub").c_str()));
    EXPECT_FALSE(pf::MakeDirectory(nullptr));
    EXPECT_TRUE(pf::MakeDirectoryTree((dir + "/a/b/c").c_str()));
    EXPECT_TRUE(pf::MakeDirectoryTree((dir + "/a/b/c").c_str()));
    EXPECT_FALSE(pf::MakeDirectoryTree((file + "/sub").c_str()));
    EXPECT_FALSE(pf::MakeDirectoryTree(""));
    EXPECT_EQ(pf::OpenFile(nullptr, "rb"), nullptr);
    EXPECT_EQ(pf::OpenFile(file.c_str(), nullptr), nullptr);
}

TEST(Text, Utf8ToUtf16)
{
    // Each malformed sequence here yields one U+FFFD, not one per byte: C0 AF gives a single
    // replacement. Decoding resumes at the next good byte, so the z after a cut sequence survives.
    // In the well-formed case, sequences of 2, 3 and 4 bytes become 1, 1 and 2 UTF-16 units, the
    // last being a surrogate pair. The explicit length 3 keeps the embedded NUL, where a plain
    // literal would end at the a.
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", u"\u00e9\u20ac\U0001F3AC"},
        {"a\x80z", u"a\uFFFDz"},                 // lone continuation byte
        {"a\xE2\x82", u"a\uFFFD"},               // cut at the end
        {"a\xE2\x82z", u"a\uFFFDz"},             // cut in the middle
        {"\xC0\xAF", u"\uFFFD"},                 // overlong
        {"\xED\xA0\x80", u"\uFFFD"},             // surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},         // past U+10FFFF
        {"\xFF", u"\uFFFD"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto &[utf8, utf16] : cases) EXPECT_EQ(pf::Utf8ToUtf16(utf8), utf16) << utf8;
}

TEST(Text, Utf16ToUtf8)
{
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"\u00e9\u20ac\U0001F3AC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string {char16_t(0xDC00), u'x'}, "\xEF\xBF\xBDx"},
    };
    for (const auto &[utf16, utf8] : cases) EXPECT_EQ(pf::Utf16ToUtf8(utf16), utf8);
}

TEST(Modules, ExecutableLibrariesAndNames)
{
    // The kernel's own link gives the expected path independently of the layer under test.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(pf::ExecutablePath(), exe);
    // The function's address lies in the shared library that defines it, so the lookup must name
    // that library and not the test program.
    const std::string ofLayer = pf::ModulePathOfAddress(reinterpret_cast<const void *>(&pf::ExecutablePath));
    EXPECT_NE(ofLayer.find("/libMoviraPlatform.so"), std::string::npos) << ofLayer;
    // Static storage places the variable inside the executable's image; an ordinary local would be
    // on the stack, which belongs to no module.
    static int inTheExecutable = 0;
    EXPECT_EQ(pf::ModulePathOfAddress(&inTheExecutable), exe);
    EXPECT_EQ(pf::ModulePathOfAddress(nullptr), "");

    // The name is given without the lib prefix and the .so suffix, yet the result is the full path
    // of the loaded file.
    const std::string platformLib = pf::LoadedModulePath("MoviraPlatform");
    EXPECT_NE(platformLib.find("/libMoviraPlatform.so"), std::string::npos) << platformLib;
    EXPECT_EQ(pf::LoadedModulePath("moviraplatform"), platformLib) << "module names ignore letter case";
    EXPECT_EQ(pf::LoadedModulePath(""), exe);
    EXPECT_EQ(pf::LoadedModulePath("NoSuchModule"), "");
}

TEST(Modules, VersionRecordOfTheBuild)
{
    const std::string exe = pf::ExecutablePath();
    pf::FileVersion version;
    ASSERT_TRUE(pf::ReadFileVersion(exe, version));
    EXPECT_EQ(version.major, MOVIRA_VERSION_MAJOR);
    EXPECT_EQ(version.minor, MOVIRA_VERSION_MINOR);
    EXPECT_EQ(version.patch, MOVIRA_VERSION_PATCH);
    EXPECT_EQ(version.build, MOVIRA_VERSION_BUILD);
    EXPECT_FALSE(pf::ReadFileVersion("", version));
    EXPECT_FALSE(pf::ReadFileVersion("/nonexistent/libMovira.so", version));
    EXPECT_FALSE(pf::ReadFileVersion("/tmp", version)) << "a directory has no version";

    struct Case {
        const char *text;
        bool ok;
        pf::FileVersion version;
    };
    // Exactly four dot-separated numbers are accepted, each at most 65535: 65535 passes and 65536
    // fails. "1..2.3" has the right number of dots but an empty second part, and a minus sign is
    // refused as well.
    const Case cases[] = {
        {"2.10.3.7", true, {2, 10, 3, 7}}, {"65535.0.0.1", true, {65535, 0, 0, 1}}, {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},          {"65536.0.0.0", false, {}},              {"1..2.3", false, {}},
        {"a.b.c.d", false, {}},            {"", false, {}},                         {"-1.0.0.0", false, {}},
    };
    for (const Case &c : cases) {
        pf::FileVersion parsed;
        EXPECT_EQ(pf::ParseFileVersion(c.text, parsed), c.ok) << c.text;
        // After a refused text only the return value is checked, so callers should not rely on the
        // fields.
        if (c.ok) {
            EXPECT_EQ(parsed.major, c.version.major);
            EXPECT_EQ(parsed.minor, c.version.minor);
            EXPECT_EQ(parsed.patch, c.version.patch);
            EXPECT_EQ(parsed.build, c.version.build);
        }
    }
}

TEST(WindowsVersion, EveryQueryFailsOnLinux)
{
    std::uint32_t major = 7, minor = 7, build = 7;
    EXPECT_FALSE(pf::QueryNtVersionNumbers(major, minor, build));
    EXPECT_FALSE(pf::QueryVersionEx(major, minor));
    EXPECT_FALSE(pf::VerifyXpServicePackOrGreater(0));
    EXPECT_FALSE(pf::VerifyWorkstationProduct());
    EXPECT_FALSE(pf::IsWow64Process());
}

TEST(Network, SystemAdaptersSkipLoopbackInIndexOrder)
{
    std::vector<pf::AdapterInfo> adapters;
    // Starting at -1 proves that a successful call writes 0 itself.
    int error = -1;
    ASSERT_TRUE(pf::ListAdapters(adapters, error));
    EXPECT_EQ(error, 0);
    // Interface indexes start at 1, so 0 lets the first adapter pass. if_nametoindex returns 0 for
    // an unknown name, so the strict comparison catches that too, along with duplicates and wrong
    // order.
    unsigned previous = 0;
    for (const auto &adapter : adapters) {
        EXPECT_NE(adapter.name, "lo");
        unsigned index = if_nametoindex(adapter.name.c_str());
        EXPECT_GT(index, previous) << adapter.name;
        previous = index;
        EXPECT_FALSE(adapter.description.empty());
    }

    // The description is the driver's name where the device has one.
    std::string root = movira::test::ScratchDir("sysfs-list");
    // Adapter names still come from the system; the scratch tree supplies only the device entries.
    // Both listings must therefore find the same adapters.
    for (const auto &adapter : adapters) {
        fs::create_directories(root + "/" + adapter.name + "/device");
        // The link's target is never created: the description is the last component of the link
        // text, so for an adapter eth0 it is drv_eth0.
        fs::create_directory_symlink("../../../drivers/drv_" + adapter.name, root + "/" + adapter.name + "/device/driver");
    }
    std::vector<pf::AdapterInfo> described;
    ASSERT_TRUE(pf::ListAdapters(described, error, root));
    ASSERT_EQ(described.size(), adapters.size());
    for (const auto &adapter : described) EXPECT_EQ(adapter.description, "drv_" + adapter.name);
}

TEST(Network, BusOfTheDeviceBehindAnInterface)
{
    // The bus is the last component of the device's subsystem link. br0 has no device directory,
    // which counts as NoDevice, while odd0 has one without the link, which counts as Unreadable.
    std::string root = movira::test::ScratchDir("sysfs-bus");
    fs::create_directories(root + "/eth0/device");
    fs::create_directory_symlink("../../../bus/pci", root + "/eth0/device/subsystem");
    fs::create_directories(root + "/wlan0/device");
    fs::create_directory_symlink("../../../bus/usb", root + "/wlan0/device/subsystem");
    fs::create_directories(root + "/br0");
    fs::create_directories(root + "/odd0/device");
    struct Case {
        const char *name;
        pf::AdapterBusLookup lookup;
        const char *bus;
    };
    const Case cases[] = {
        {"eth0", pf::AdapterBusLookup::Found, "pci"},     {"wlan0", pf::AdapterBusLookup::Found, "usb"},
        {"br0", pf::AdapterBusLookup::NoDevice, ""},      {"odd0", pf::AdapterBusLookup::Unreadable, ""},
        {"nothere", pf::AdapterBusLookup::NoDevice, ""},  {"", pf::AdapterBusLookup::NoDevice, ""},
        {"../eth0", pf::AdapterBusLookup::NoDevice, ""},  {"..", pf::AdapterBusLookup::NoDevice, ""},
    };
    for (const Case &c : cases) {
        // The old text shows that a failed lookup clears the output instead of leaving it alone.
        std::string bus = "stale";
        EXPECT_EQ(pf::LookUpAdapterBus(c.name, bus, root), c.lookup) << c.name;
        EXPECT_EQ(bus, c.bus) << c.name;
    }
}

TEST(Threads, StartIdsAndNames)
{
    std::atomic<int> workerId {0};
    std::thread worker;
    ASSERT_TRUE(pf::StartThread([&] {
        // Linux keeps at most 15 characters of a thread name and this one has 25. The test checks
        // only that the call copes, not which name results.
        pf::SetCurrentThreadName("a rather long thread name");
        workerId = pf::CurrentThreadId();
    }, worker));
    // A std::thread stays joinable until joined, even if its function has ended, and assigning
    // over it would terminate the process. The refusal leaves the first thread in place for the
    // join below.
    EXPECT_FALSE(pf::StartThread([] {}, worker)) << "the thread object still holds a thread";
    worker.join();
    EXPECT_NE(workerId.load(), 0);
    EXPECT_NE(workerId.load(), pf::CurrentThreadId());
    // The id is the kernel's thread id, not the pthread handle.
    EXPECT_EQ(pf::CurrentThreadId(), gettid());
    std::thread none;
    EXPECT_FALSE(pf::StartThread(nullptr, none));
    pf::SetCurrentThreadName(nullptr);
}

TEST(LocalTime, FieldsOfAKnownTimeAndTheCurrentMilliseconds)
{
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the changed TZ; localtime_r is not required to look at it
    // by itself.
    tzset();
    pf::LocalTime t = pf::LocalTimeOf(1654178589); // 2022-06-02 14:03:09 UTC
    EXPECT_EQ(t.year, 2022);
    // Months count from 1 and years are complete, unlike the fields of struct tm.
    EXPECT_EQ(t.month, 6);
    EXPECT_EQ(t.day, 2);
    EXPECT_EQ(t.hour, 14);
    EXPECT_EQ(t.minute, 3);
    EXPECT_EQ(t.second, 9);
    // POSIX offsets are what is added to local time to reach UTC, so -5:30 lies east of it: 14:03
    // UTC becomes 19:33.
    setenv("TZ", "IST-5:30", 1); // POSIX form: needs no zone files
    tzset();
    EXPECT_EQ(pf::LocalTimeOf(1654178589).hour, 19);
    EXPECT_EQ(pf::LocalTimeOf(1654178589).minute, 33);

    pf::LocalTime now = pf::LocalTimeNow();
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LT(now.millisecond, 1000);
    // A year still counted from 1900, such as 124 for 2024, would fail here.
    EXPECT_GE(now.year, 2024);
}
