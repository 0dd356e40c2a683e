/*
 * Finds the files of loaded modules, by address through the dynamic linker or by name through a
 * walk over the loaded objects, and supplies the library's version numbers. Both lookups fall back
 * on ExecutablePath for the main program, which the linker lists without a name.
 */
#include "platform/PlatformModule.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MOVIRA_VERSION_TEXT
#error "MOVIRA_VERSION_TEXT is set by the build"
#endif

namespace movira::platform {

std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    // The length is needed because readlink writes no terminating zero.
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string ModulePathOfAddress(const void *address)
{
    if (!address) return {};
    Dl_info info {};
    link_map *map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0) return {};
    // The main program's link map has no name.
    if (!map || !map->l_name || !*map->l_name) return ExecutablePath();
    return map->l_name;
}

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "/usr/lib/libMovira.so.1" gives "movira".
std::string ModuleNameOfPath(const std::string &path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole text is kept.
    std::string base = path.substr(path.find_last_of('/') + 1);
    std::size_t so = base.find(".so");
    if (so != std::string::npos) base.resize(so);
    if (base.rfind("lib", 0) == 0) base.erase(0, 3);
    return Lower(base);
}

struct ModuleSearch {
    std::string wanted;
    std::string found;
};

int VisitModule(dl_phdr_info *info, std::size_t, void *data)
{
    auto *search = static_cast<ModuleSearch *>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    // Both sides are lower case here, but only the path loses "lib" and ".so"; the wanted name
    // must come without them.
    if (ModuleNameOfPath(info->dlpi_name) != search->wanted) return 0;
    search->found = info->dlpi_name;
    // A nonzero result ends the walk, so the first match wins.
    return 1;
}

} // namespace

std::string LoadedModulePath(const std::string &moduleName)
{
    if (moduleName.empty()) return ExecutablePath();
    ModuleSearch search {Lower(moduleName), {}};
    ::dl_iterate_phdr(VisitModule, &search);
    return search.found;
}

bool ParseFileVersion(const std::string &text, FileVersion &version)
{
    std::uint16_t parts[4] = {};
    const char *cursor = text.c_str();
    for (int i = 0; i < 4; ++i) {
        // strtoul would also accept leading blanks or a sign, so a digit is demanded first.
        if (!std::isdigit(static_cast<unsigned char>(*cursor))) return false;
        char *end = nullptr;
        unsigned long value = std::strtoul(cursor, &end, 10);
        // "1.2.3.65536" fails here, as does a number too long for strtoul, which then returns its
        // maximum.
        if (value > 0xFFFF) return false;
        parts[i] = static_cast<std::uint16_t>(value);
        cursor = end;
        if (i < 3 && *cursor++ != '.') return false;
    }
    if (*cursor != '\0') return false;
    // Written only after the whole text has passed, so a failure leaves the caller's version
    // untouched.
    version = FileVersion {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

bool ReadFileVersion(const std::string &path, FileVersion &version)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (::access(path.c_str(), R_OK) != 0) return false;
    // The numbers come from the build's text, not from the file: the path only decides whether
    // there is an answer.
    return ParseFileVersion(MOVIRA_VERSION_TEXT, version);
}

} // namespace movira::platform
