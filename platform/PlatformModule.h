#pragma once
// Module file paths and the library's version record.
#include <cstdint>
#include <string>

namespace movira::platform {

// The host executable's full path (/proc/self/exe); empty when unreadable.
std::string ExecutablePath();

// The full path of the loaded file (library or executable) that holds an
// address; empty when none does.
std::string ModulePathOfAddress(const void *address);

// The path of a loaded module by its name, matched as Windows matches module
// names: without "lib", the ".so" suffix and letter case. An empty name is the
// host executable. Empty when no module of that name is loaded.
std::string LoadedModulePath(const std::string &moduleName);

struct FileVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    std::uint16_t build = 0;
};

// The file version of the library's file, fixed when the library was built.
// False when the path names no readable regular file.
bool ReadFileVersion(const std::string &path, FileVersion &version);

// Parses "major.minor.patch.build"; false unless all four numbers fit.
bool ParseFileVersion(const std::string &text, FileVersion &version);

} // namespace movira::platform
