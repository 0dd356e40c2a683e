#include "util/SystemInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/PlatformText.h"
#include "platform/PlatformWindowsVersion.h"
#include "util/CosLog.h"

namespace sys = movira::sysinfo;
namespace platform = movira::platform;

namespace {

std::mutex g_macMutex;
std::string g_macCache;              // guarded by g_macMutex
sys::AdapterSource g_adapterSource; // guarded by g_macMutex

sys::AdapterSource CurrentAdapterSource()
{
    std::lock_guard<std::mutex> lock(g_macMutex);
    return g_adapterSource;
}

bool ListSystemAdapters(std::vector<platform::AdapterInfo> &adapters, int &error, const std::string &sysfsRoot)
{
    return platform::ListAdapters(adapters, error, sysfsRoot);
}

std::string DirectoryOf(const std::string &path)
{
    std::size_t last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(0, last + 1);
}

} // namespace

// ---------------------------------------------------------------------------
// Deciding steps

namespace movira::sysinfo {

std::string VersionText(const std::string &modulePath, const std::string &moduleName,
                        const platform::FileVersion *version)
{
    if (moduleName.empty() || modulePath.find(moduleName) == std::string::npos || !version) return kUnknownVersion;
    char text[64];
    std::snprintf(text, sizeof text, "v%d.%d.%d-linux", version->major, version->minor, version->patch);
    return text;
}

std::string OsVersionName(int versionNumber, bool workstation, std::uint16_t servicePackMajor)
{
    if (versionNumber < 0) return "Unknown OS Version";
    struct Row {
        int number;
        const char *workstation;
        const char *server;
    };
    static const Row kRows[] = {
        {1000, "Windows 10", "Windows Server 2016"},
        {603, "Windows 8.1", "Windows Server 2012 R2"},
        {602, "Windows 8", "Windows Server 2012"},
        {601, "Windows 7", "Windows Server 2008 R2"},
        {600, "Windows Vista", "Windows Server 2008"},
        {502, "Windows XP Professional x64 SP2", "Windows Server 2003 or 2003 R2"},
    };
    for (const Row &row : kRows) {
        if (row.number == versionNumber) return workstation ? row.workstation : row.server;
    }
    if (versionNumber == 501 && workstation) {
        if (servicePackMajor >= 3) return "Windows XP SP3";
        if (servicePackMajor >= 2) return "Windows XP SP2";
        return "Windows XP";
    }
    return std::string(workstation ? "Windows (OS Version " : "Windows Server (OS Version ") +
           std::to_string(versionNumber) + ")";
}

std::string ConnectionTypeFromId(const std::string &id)
{
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
    if (lower.find("pci") != std::string::npos) return "PCI";
    if (lower.find("usb") != std::string::npos) return "USB";
    return "other";
}

std::string AdapterConnectionType(const std::string &adapterName, const std::string &sysfsRoot)
{
    std::string bus;
    switch (platform::LookUpAdapterBus(adapterName, bus, sysfsRoot)) {
    case platform::AdapterBusLookup::NoDevice: return {};
    case platform::AdapterBusLookup::Unreadable: return "Unknown";
    case platform::AdapterBusLookup::Found: break;
    }
    return ConnectionTypeFromId(bus);
}

const platform::AdapterInfo *ChooseAdapter(const std::vector<platform::AdapterInfo> &adapters,
                                           const std::function<std::string(const std::string &)> &typeOf)
{
    const platform::AdapterInfo *first = nullptr;
    const platform::AdapterInfo *firstUsb = nullptr;
    for (const platform::AdapterInfo &adapter : adapters) {
        if (adapter.name.empty() || adapter.address.empty()) continue;
        if (!first) first = &adapter;
        std::string type = typeOf ? typeOf(adapter.name) : std::string();
        if (type == "PCI") return &adapter;
        if (type == "USB" && !firstUsb) firstUsb = &adapter;
    }
    return firstUsb ? firstUsb : first;
}

std::string MacText(const std::vector<std::uint8_t> &address)
{
    std::string text;
    char group[4];
    for (std::size_t i = 0; i < address.size(); ++i) {
        std::snprintf(group, sizeof group, "%X", address[i]);
        if (i > 0) text += '-';
        text += group;
    }
    return text;
}

void SetAdapterSource(AdapterSource source)
{
    std::lock_guard<std::mutex> lock(g_macMutex);
    g_adapterSource = std::move(source);
}

} // namespace movira::sysinfo

// ---------------------------------------------------------------------------
// The functions

std::string GetSdkVersion()
{
    // Built once; concurrent first callers wait for the one that builds it.
    static const std::string version = [] {
        std::string path = platform::ModulePathOfAddress(reinterpret_cast<const void *>(&GetSdkVersion));
        platform::FileVersion fileVersion;
        bool haveVersion = path.find(sys::kModuleName) != std::string::npos &&
                           platform::ReadFileVersion(path, fileVersion);
        return sys::VersionText(path, sys::kModuleName, haveVersion ? &fileVersion : nullptr);
    }();
    return version;
}

std::u16string Utf8ToWide(const char *text) { return text ? platform::Utf8ToUtf16(text) : std::u16string(); }
std::u16string Utf8ToWide(const std::string &text) { return platform::Utf8ToUtf16(text); }
std::string WideToUtf8(const std::u16string &text) { return platform::Utf16ToUtf8(text); }

std::string GetModuleFilePath(const std::string &moduleName)
{
    std::string path = platform::LoadedModulePath(moduleName);
    // As on Windows, a module that is not loaded reads as the host executable.
    if (path.empty() && !moduleName.empty()) path = platform::ExecutablePath();
    return path;
}

std::u16string GetModuleFilePath(const std::u16string &moduleName)
{
    return Utf8ToWide(GetModuleFilePath(WideToUtf8(moduleName)));
}

std::string GetModuleDirectory(const std::string &moduleName)
{
    std::string path = GetModuleFilePath(moduleName);
    return path.empty() ? path : DirectoryOf(path);
}

std::u16string GetModuleDirectory(const std::u16string &moduleName)
{
    return Utf8ToWide(GetModuleDirectory(WideToUtf8(moduleName)));
}

bool IsXPServicePackOrGreater(std::uint16_t servicePackMajor)
{
    return platform::VerifyXpServicePackOrGreater(servicePackMajor);
}

int GetOSVersionNumber()
{
    std::uint32_t major = 0, minor = 0, build = 0;
    if (!platform::QueryNtVersionNumbers(major, minor, build) && !platform::QueryVersionEx(major, minor)) return -1;
    return static_cast<int>(major * 100 + minor);
}

std::string GetOSVersionName()
{
    int number = GetOSVersionNumber();
    if (number < 0) return "Unknown OS Version";
    bool workstation = platform::VerifyWorkstationProduct();
    std::uint16_t servicePack = IsXPServicePackOrGreater(3) ? 3 : IsXPServicePackOrGreater(2) ? 2 : 0;
    return sys::OsVersionName(number, workstation, servicePack);
}

std::string GetAdapterConnectionType(const std::string &adapterName)
{
    return sys::AdapterConnectionType(adapterName, CurrentAdapterSource().sysfsRoot);
}

std::string GetMacAddress()
{
    std::lock_guard<std::mutex> lock(g_macMutex);
    if (!g_macCache.empty()) return g_macCache;

    const sys::AdapterSource &source = g_adapterSource;
    std::vector<platform::AdapterInfo> adapters;
    int error = 0;
    bool listed = source.listAdapters ? source.listAdapters(adapters, error)
                                      : ListSystemAdapters(adapters, error, source.sysfsRoot);
    if (!listed) {
        Cos_LogPrintf("GetMacAddress", __LINE__, "MEMISC", COS_LOG_ERR, "GetAdaptersInfo failed with error: %d", error);
        return {};
    }
    const platform::AdapterInfo *chosen = sys::ChooseAdapter(
        adapters, [&](const std::string &name) { return sys::AdapterConnectionType(name, source.sysfsRoot); });
    if (!chosen) return {};
    g_macCache = sys::MacText(chosen->address);
    Cos_LogPrintf("GetMacAddress", __LINE__, "MEMISC", COS_LOG_INFO, "Picked network adapter: Name: %s; Desc: %s; Addr: %s",
                  chosen->name.c_str(), chosen->description.c_str(), g_macCache.c_str());
    return g_macCache;
}
