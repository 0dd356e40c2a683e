#pragma once
// System and device information: the library's version, module paths, the
// Windows version and the adapter whose MAC address serves as device id.
// Lines are logged with the tag "MEMISC".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/PlatformModule.h"
#include "platform/PlatformNetwork.h"

// "v<major>.<minor>.<patch>-linux" of the library's own file, or
// "Unknown version"; computed once per process.
std::string GetSdkVersion();

std::u16string Utf8ToWide(const char *text);
std::u16string Utf8ToWide(const std::string &text);
std::string WideToUtf8(const std::u16string &text);

// Full path of a module's file (an empty name: the host executable; a name
// that is not loaded: the host executable too); empty when unreadable.
std::string GetModuleFilePath(const std::string &moduleName);
std::u16string GetModuleFilePath(const std::u16string &moduleName);

// The directory of GetModuleFilePath with its final separator; empty when the
// path cannot be read.
std::string GetModuleDirectory(const std::string &moduleName);
std::u16string GetModuleDirectory(const std::u16string &moduleName);

bool IsXPServicePackOrGreater(std::uint16_t servicePackMajor);

// Major version times 100 plus minor, or -1 (always on Linux).
int GetOSVersionNumber();
std::string GetOSVersionName();

// "PCI", "USB", "other", "Unknown" (bus unreadable) or empty (no device).
std::string GetAdapterConnectionType(const std::string &adapterName);

// The chosen adapter's MAC text (e.g. "0-1A-2B-C-4D-5E"), or empty; a
// non-empty result is cached for the life of the process.
std::string GetMacAddress();

// The deciding steps, with their inputs handed in.
namespace movira::sysinfo {

inline constexpr const char *kModuleName = "Movira";
inline constexpr const char *kUnknownVersion = "Unknown version";

// The version text of a module file path: the path must contain the module
// name (letter case as written) and a version must have been read.
std::string VersionText(const std::string &modulePath, const std::string &moduleName,
                        const platform::FileVersion *version);

std::string OsVersionName(int versionNumber, bool workstation, std::uint16_t servicePackMajor);

// "PCI", "USB" or "other" for a device id or bus name, in any letter case.
std::string ConnectionTypeFromId(const std::string &id);

std::string AdapterConnectionType(const std::string &adapterName, const std::string &sysfsRoot);

// PCI first, then USB, then the first adapter with a name and an address;
// null when there is none.
const platform::AdapterInfo *ChooseAdapter(const std::vector<platform::AdapterInfo> &adapters,
                                           const std::function<std::string(const std::string &)> &typeOf);

std::string MacText(const std::vector<std::uint8_t> &address);

struct AdapterSource {
    std::function<bool(std::vector<platform::AdapterInfo> &, int &error)> listAdapters;
    std::string sysfsRoot = platform::kSysfsNetRoot;
};

// Replaces where GetMacAddress reads the adapters from (tests).
void SetAdapterSource(AdapterSource source);

} // namespace movira::sysinfo
