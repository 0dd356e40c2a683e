// System information: version text, module paths, the Windows version name
// table, adapter type and choice, the MAC text and the caches.
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MoviraConfig.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"
#include "util/SystemInfo.h"

namespace fs = std::filesystem;
namespace sys = movira::sysinfo;
using movira::platform::AdapterInfo;
using movira::platform::FileVersion;

TEST(SdkVersion, TextFromPathNameAndVersion)
{
    // The fourth part, 7, never shows: the text is built from the first three.
    const FileVersion v2103 {2, 10, 3, 7};
    struct Case {
        std::string path;
        const FileVersion *version;
        const char *text;
    };
    // The module name is looked for in the whole path and with exact case, so a folder called
    // Movira is enough while libmovira and libMOVIRA are not. A null version stands for a file
    // that has none.
    const Case cases[] = {
        {"/opt/app/libMovira.so.1", &v2103, "v2.10.3-linux"},
        {"/opt/Movira/bin/host", &v2103, "v2.10.3-linux"},
        {"/opt/app/libmovira.so.1", &v2103, "Unknown version"},
        {"/opt/app/libMOVIRA.so", &v2103, "Unknown version"},
        {"/opt/app/libMovira.so.1", nullptr, "Unknown version"},
        {"", &v2103, "Unknown version"},
    };
    for (const Case &c : cases) EXPECT_EQ(sys::VersionText(c.path, "Movira", c.version), c.text) << c.path;
    // An empty name would be found in every path, so it has to be refused on its own.
    EXPECT_EQ(sys::VersionText("/x/libMovira.so", "", &v2103), "Unknown version");
}

namespace {

// Loads a library and asks its ProbeSdkVersion function for the version seen from inside it.
// Failures come back as text, so the comparison in the test prints the reason.
std::string ProbeVersion(const char *library)
{
    // RTLD_LOCAL keeps the library's symbols out of the global scope, and dlsym then looks the
    // function up through this handle.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::string("dlopen failed: ") + dlerror();
    auto probe = reinterpret_cast<const char *(*)()>(dlsym(handle, "ProbeSdkVersion"));
    // The text is copied before dlclose, because the pointer may lead into memory that goes away
    // with the library.
    std::string text = probe ? probe() : "no probe";
    dlclose(handle);
    return text;
}

} // namespace

TEST(SdkVersion, LibraryNamedMoviraReportsTheBuildVersion)
{
    char expected[64];
    std::snprintf(expected, sizeof expected, "v%d.%d.%d-linux", MOVIRA_VERSION_MAJOR, MOVIRA_VERSION_MINOR,
                  MOVIRA_VERSION_PATCH);
    EXPECT_EQ(ProbeVersion(MOVIRA_TEST_NAMED_PROBE), expected);
}

TEST(SdkVersion, LibraryNamedInLowerCaseIsUnknown)
{
    // The whole path is searched, so a build folder with the name in it would make even the
    // lower-case library match.
    if (std::string(MOVIRA_TEST_LOWERCASE_PROBE).find("Movira") != std::string::npos)
        GTEST_SKIP() << "the build tree's own path contains the module name";
    EXPECT_EQ(ProbeVersion(MOVIRA_TEST_LOWERCASE_PROBE), "Unknown version");
}

TEST(SdkVersion, ConcurrentFirstCallsAgree)
{
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Each thread fills its own element, and the vector keeps its size, so the references stay
    // valid and no lock is needed.
    for (auto &text : seen) threads.emplace_back([&text] { text = GetSdkVersion(); });
    for (auto &thread : threads) thread.join();
    for (const auto &text : seen) EXPECT_EQ(text, seen[0]);
    // Which of the two it is depends on the path of the program running the test; rfind with
    // position 0 tests for a leading "v".
    EXPECT_TRUE(seen[0] == "Unknown version" || seen[0].rfind("v", 0) == 0) << seen[0];
}

TEST(OsVersion, NameTable)
{
    struct Case {
        int number;
        bool workstation;
        std::uint16_t servicePack;
        const char *name;
    };
    // The number is major times 100 plus minor, so 603 is version 6.3. The service pack matters
    // only for 501 on a workstation, where 4 counts as 3 and 1 adds nothing to the name. Numbers
    // without a name appear in the text; -1 alone gives the unknown text.
    const Case cases[] = {
        {1000, true, 0, "Windows 10"},
        {1000, false, 0, "Windows Server 2016"},
        {603, true, 0, "Windows 8.1"},
        {603, false, 0, "Windows Server 2012 R2"},
        {602, true, 0, "Windows 8"},
        {602, false, 0, "Windows Server 2012"},
        {601, true, 0, "Windows 7"},
        {601, false, 0, "Windows Server 2008 R2"},
        {600, true, 0, "Windows Vista"},
        {600, false, 0, "Windows Server 2008"},
        {502, true, 0, "Windows XP Professional x64 SP2"},
        {502, false, 0, "Windows Server 2003 or 2003 R2"},
        {501, true, 3, "Windows XP SP3"},
        {501, true, 4, "Windows XP SP3"},
        {501, true, 2, "Windows XP SP2"},
        {501, true, 1, "Windows XP"},
        {501, false, 3, "Windows Server (OS Version 501)"},
        {1100, true, 0, "Windows (OS Version 1100)"},
        {1100, false, 0, "Windows Server (OS Version 1100)"},
        {0, true, 0, "Windows (OS Version 0)"},
        {-1, true, 0, "Unknown OS Version"},
        {-1, false, 0, "Unknown OS Version"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sys::OsVersionName(c.number, c.workstation, c.servicePack), c.name) << c.number << " " << c.workstation;
}

TEST(OsVersion, LinuxHasNoWindowsVersion)
{
    EXPECT_EQ(GetOSVersionNumber(), -1);
    EXPECT_EQ(GetOSVersionName(), "Unknown OS Version");
    // Not even the lowest service pack counts as reached without a Windows version.
    EXPECT_FALSE(IsXPServicePackOrGreater(0));
}

TEST(ModulePaths, HostExecutableAndItsDirectory)
{
    // The kernel's link to the running program gives the expected path without going through the
    // code under test.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(GetModuleFilePath(""), exe);
    EXPECT_EQ(GetModuleFilePath("NoSuchModuleLoaded"), exe) << "a module that is not loaded reads as the host";
    const std::string dir = GetModuleDirectory("");
    // The directory keeps its final slash, hence the + 1: "/a/b" gives "/a/".
    EXPECT_EQ(dir, exe.substr(0, exe.rfind('/') + 1));
    // The u"" argument picks the overload that takes and returns UTF-16 text.
    EXPECT_EQ(GetModuleDirectory(u""), Utf8ToWide(dir));
    EXPECT_EQ(GetModuleFilePath(u""), Utf8ToWide(exe));
}

TEST(TextConversion, Utf8ToWideHandlesAbsentEmptyAndMalformedText)
{
    // The cast picks the pointer overload; a bare nullptr would not say which one is meant.
    EXPECT_EQ(Utf8ToWide(static_cast<const char *>(nullptr)), u"");
    EXPECT_EQ(Utf8ToWide(""), u"");
    EXPECT_EQ(Utf8ToWide("/home/\xC3\xBC/\xE2\x82\xAC"), u"/home/\u00fc/\u20ac");
    // Four bytes become a surrogate pair and must come back as the same four bytes.
    EXPECT_EQ(WideToUtf8(Utf8ToWide(std::string("a\xF0\x9F\x98\x80z"))), "a\xF0\x9F\x98\x80z");
}

// ---------------------------------------------------------------------------
// Adapters

TEST(AdapterType, FromDeviceIdInAnyCase)
{
    // The bus name may stand anywhere in the id, and PCI is tried before USB: the id that holds
    // both gives "PCI" although USB comes first in it.
    const std::pair<const char *, const char *> cases[] = {
        {"PCI\\VEN_8086&DEV_15B8", "PCI"}, {"pci\\ven_10ec", "PCI"}, {"PcI\\x", "PCI"},
        {"USB\\VID_0BDA&PID_8153", "USB"}, {"usb", "USB"},          {"ROOT\\USB_PCI_BOTH", "PCI"},
        {"ROOT\\VMS_MP\\0000", "other"},   {"", "other"},           {"virtio", "other"},
    };
    for (const auto &[id, type] : cases) EXPECT_EQ(sys::ConnectionTypeFromId(id), type) << id;
}

namespace {

// A sysfs tree: <root>/<name>/device/subsystem -> .../bus/<bus>.
class FakeSysfs {
public:
    FakeSysfs() : root(movira::test::ScratchDir("sysfs")) {}

    // The bus argument has three forms: null makes an interface without a device folder, "" a
    // device folder without a subsystem link, and a name the full link. The driver link is added
    // only if one is given, and needs the device folder.
    void Add(const std::string &name, const char *bus, const char *driver = nullptr)
    {
        fs::create_directories(root + "/" + name);
        if (!bus) return; // a virtual interface: no device
        fs::create_directories(root + "/" + name + "/device");
        // The target is relative to the device folder, so three steps up lead out of root. Nothing
        // here creates it; the name at the end of the link is what carries the bus.
        if (*bus) fs::create_directory_symlink("../../../bus/" + std::string(bus), root + "/" + name + "/device/subsystem");
        if (driver) fs::create_directory_symlink("../../../drivers/" + std::string(driver), root + "/" + name + "/device/driver");
    }

    std::string root;
};

// The description is derived from the name; the log line checked further down relies on that form.
AdapterInfo Adapter(const std::string &name, std::vector<std::uint8_t> address)
{
    return AdapterInfo {name, name + " description", std::move(address)};
}

} // namespace

TEST(AdapterType, FromTheSysfsTree)
{
    FakeSysfs sysfs;
    sysfs.Add("eth0", "pci");
    sysfs.Add("usb0", "usb");
    sysfs.Add("veth0", nullptr);
    sysfs.Add("odd0", ""); // a device without a readable bus
    sysfs.Add("sdio0", "sdio");
    // A device without a bus link gives "Unknown", while no device, no such interface and an empty
    // name all give "". Names made of path steps give "" too: "../eth0" must not lead out of the
    // tree.
    const std::pair<const char *, const char *> cases[] = {
        {"eth0", "PCI"}, {"usb0", "USB"}, {"veth0", ""},   {"odd0", "Unknown"}, {"sdio0", "other"},
        {"missing", ""}, {"", ""},        {"../eth0", ""}, {"..", ""},          {".", ""},
    };
    for (const auto &[name, type] : cases) EXPECT_EQ(sys::AdapterConnectionType(name, sysfs.root), type) << name;
    EXPECT_EQ(GetAdapterConnectionType(""), "");
    // The same refusal through the public function, which takes no root.
    EXPECT_EQ(GetAdapterConnectionType("../../../proc"), "");
}

TEST(AdapterChoice, PciBeforeUsbBeforeTheFirstWithAnAddress)
{
    std::map<std::string, std::string> types = {{"pci", "PCI"}, {"pci2", "PCI"}, {"usb", "USB"}, {"usb2", "USB"},
                                                {"virt", "other"}, {"unk", "Unknown"}, {"nokey", ""}};
    // Looks before using [], which would otherwise add an entry for each unlisted name.
    auto typeOf = [&](const std::string &name) { return types.count(name) ? types[name] : std::string(); };
    // All usable adapters share one address, so only type and position can decide.
    const std::vector<std::uint8_t> mac = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char *name;
        std::vector<AdapterInfo> adapters;
        const char *chosen; // null: none
    };
    // An adapter needs a name and an address to count at all: a PCI one without an address loses
    // to a virtual one that has it. If neither PCI nor USB is left, the first usable one wins
    // whatever its type, here "nokey" with an empty type.
    const Case cases[] = {
        {"usb before pci", {Adapter("usb", mac), Adapter("pci", mac), Adapter("pci2", mac)}, "pci"},
        {"virtual and usb", {Adapter("virt", mac), Adapter("usb", mac), Adapter("usb2", mac)}, "usb"},
        {"neither", {Adapter("nokey", mac), Adapter("virt", mac), Adapter("unk", mac)}, "nokey"},
        {"no name or address skipped", {Adapter("", mac), Adapter("pci", {}), Adapter("virt", mac)}, "virt"},
        {"none with an address", {Adapter("pci", {}), Adapter("usb", {})}, nullptr},
        {"empty list", {}, nullptr},
    };
    for (const Case &c : cases) {
        const AdapterInfo *chosen = sys::ChooseAdapter(c.adapters, typeOf);
        if (!c.chosen)
            EXPECT_EQ(chosen, nullptr) << c.name;
        else
            EXPECT_TRUE(chosen && chosen->name == c.chosen) << c.name;
    }
}

TEST(AdapterChoice, MacTextIsHexWithoutLeadingZerosJoinedByHyphens)
{
    // Each byte is written in upper-case hex without padding, so 0x0C becomes "C" and 0x00 becomes
    // "0". The number of bytes is free, and no bytes give an empty text.
    const std::pair<std::vector<std::uint8_t>, const char *> cases[] = {
        {{0x00, 0x1A, 0x2B, 0x0C, 0x4D, 0x5E}, "0-1A-2B-C-4D-5E"},
        {{0xFF, 0xab, 0x10, 0x0f, 0x01, 0xe0}, "FF-AB-10-F-1-E0"},
        {{0x7}, "7"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1-2-3-4-5-6-7-8"},
        {{}, ""},
    };
    for (const auto &[address, text] : cases) EXPECT_EQ(sys::MacText(address), text);
}

namespace {

// Stands in for the system's adapter list and counts how often it is asked, which is how the tests
// below see whether a result was cached. The count is atomic because several threads may ask at
// once.
struct CountingSource {
    std::atomic<int> calls {0};
    std::vector<std::vector<AdapterInfo>> answers; // one per call, the last repeats
    bool fail = false;

    sys::AdapterSource Make(const std::string &sysfsRoot)
    {
        // The function keeps a pointer to this object, so it may be called only while the object
        // lives.
        return sys::AdapterSource {[this](std::vector<AdapterInfo> &out, int &error) {
                                       // fetch_add returns the count before the call, so the first
                                       // call gets answer 0.
                                       int n = calls.fetch_add(1);
                                       if (fail) {
                                           error = 97;
                                           return false;
                                       }
                                       // Calls beyond the end get the last answer again. There
                                       // must be at least one answer unless fail is set, since
                                       // size() - 1 wraps round for an empty vector.
                                       out = answers[std::min<std::size_t>(n, answers.size() - 1)];
                                       return true;
                                   },
                                   sysfsRoot};
    }
};

} // namespace

TEST(MacAddress, EmptyResultIsAskedAgainAndAFoundOneNever)
{
    std::string logDir = movira::test::ScratchDir("mac-log");
    ASSERT_EQ(Cos_LogInit(logDir.c_str()), 0);
    FakeSysfs sysfs;
    sysfs.Add("wlan0", "usb", "rtl8xxxu");
    sysfs.Add("eth0", "pci", "e1000e");
    CountingSource source;
    // The first call finds no adapter. The second finds both, and eth0 must win as the PCI one
    // although wlan0 comes first.
    source.answers = {{}, {Adapter("wlan0", {0, 0x1A, 0x2B, 0x0C, 0x4D, 0x5E}), Adapter("eth0", {0xA, 0, 0, 0, 0, 1})}};
    sys::SetAdapterSource(source.Make(sysfs.root));

    EXPECT_EQ(GetMacAddress(), "");
    EXPECT_EQ(GetMacAddress(), "A-0-0-0-0-1");
    EXPECT_EQ(GetMacAddress(), "A-0-0-0-0-1");
    // Three calls but two queries: the empty result was not kept, while the address found second
    // answered the third call.
    EXPECT_EQ(source.calls.load(), 2);
    Cos_LogClose();
    std::string log = movira::test::ReadFile(logDir + "/log/mvr_run_0.log");
    EXPECT_NE(log.find("MEMISC INFO: [GetMacAddress:"), std::string::npos) << log;
    // The line names the adapter that was chosen, with the address in the same text form as the
    // result.
    EXPECT_NE(log.find("]Picked network adapter: Name: eth0; Desc: eth0 description; Addr: A-0-0-0-0-1\n"), std::string::npos)
        << log;
}

TEST(MacAddress, FailedListIsLoggedAndGivesEmptyText)
{
    std::string logDir = movira::test::ScratchDir("mac-fail");
    ASSERT_EQ(Cos_LogInit(logDir.c_str()), 0);
    CountingSource source;
    source.fail = true;
    sys::SetAdapterSource(source.Make(movira::test::ScratchDir("empty-sysfs")));
    EXPECT_EQ(GetMacAddress(), "");
    EXPECT_EQ(GetMacAddress(), "");
    // A failed query is not kept either, so the second call asks again.
    EXPECT_EQ(source.calls.load(), 2);
    Cos_LogClose();
    std::string log = movira::test::ReadFile(logDir + "/log/mvr_run_0.log");
    EXPECT_NE(log.find("MEMISC ERR: [GetMacAddress:"), std::string::npos) << log;
    // The error number set by the source has to reach the log unchanged.
    EXPECT_NE(log.find("]GetAdaptersInfo failed with error: 97\n"), std::string::npos) << log;
}

TEST(MacAddress, ConcurrentFirstCallsQueryOnceAndAgree)
{
    FakeSysfs sysfs;
    CountingSource source;
    // The tree has no entry for this adapter, so its type is empty; it is still chosen as the
    // first with an address.
    source.answers = {{Adapter("veth0", {0xDE, 0xAD, 0xBE, 0xEF, 0, 1})}};
    sys::SetAdapterSource(source.Make(sysfs.root));
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (auto &text : seen) threads.emplace_back([&text] { text = GetMacAddress(); });
    for (auto &thread : threads) thread.join();
    for (const auto &text : seen) EXPECT_EQ(text, "DE-AD-BE-EF-0-1");
    // Threads that arrive during the first query must wait for its result instead of starting
    // their own.
    EXPECT_EQ(source.calls.load(), 1);
}

TEST(MacAddress, SystemAdaptersGiveATextOfTheirFormat)
{
    // The machine's own adapters: whatever they are, loopback is never chosen
    // and a result has the MAC text form.
    std::string text = GetMacAddress();
    // This is the text that six zero bytes, the loopback address, would give.
    EXPECT_NE(text, "0-0-0-0-0-0");
    // A machine without a usable adapter gives an empty text, which is a valid result here.
    if (!text.empty()) {
        EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{1,2}(-[0-9A-F]{1,2})*"))) << text;
    }
}
