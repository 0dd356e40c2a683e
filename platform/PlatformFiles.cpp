/*
 * Wraps the system's file calls so that null or empty paths and failures come back as plain
 * results, never as exceptions from the filesystem calls.
 */
#include "platform/PlatformFiles.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace movira::platform {

PathKind GetPathKind(const char *path)
{
    FileStatus status;
    if (!StatPath(path, status)) return PathKind::Missing;
    return status.isDirectory ? PathKind::Directory : PathKind::Other;
}

bool StatPath(const char *path, FileStatus &status)
{
    if (!path || !*path) return false;
    struct stat info {};
    if (::stat(path, &info) != 0) return false;
    status.isDirectory = S_ISDIR(info.st_mode);
    // Seconds and remainder become one number: 2 s and 5 ns give 2000000005.
    status.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool MakeDirectory(const char *path)
{
    if (!path || !*path) return false;
    return ::mkdir(path, 0777) == 0;
}

bool MakeDirectoryTree(const char *path)
{
    if (!path || !*path) return false;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // The path itself is examined because create_directories also returns false when the directory
    // already existed.
    return GetPathKind(path) == PathKind::Directory;
}

std::FILE *OpenFile(const char *path, const char *mode)
{
    if (!path || !*path || !mode) return nullptr;
    return std::fopen(path, mode);
}

} // namespace movira::platform
