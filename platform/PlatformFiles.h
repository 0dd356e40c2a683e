#pragma once
// Files and directories, as the library's Windows calls expect them. Paths are
// UTF-8 texts.
#include <cstdint>
#include <cstdio>
#include <string>

namespace movira::platform {

enum class PathKind { Missing, Directory, Other };

struct FileStatus {
    bool isDirectory = false;
    // Time of the last change in nanoseconds since the epoch, as the file
    // system keeps it: files written within one second still differ.
    std::int64_t modifiedNanoseconds = 0;
};

// The kind of what a path names; Missing also when it cannot be examined.
PathKind GetPathKind(const char *path);

// Status of a path; false when it does not exist or cannot be examined.
bool StatPath(const char *path, FileStatus &status);

// Creates one directory level; the parent must exist. False on failure,
// also when the path exists already.
bool MakeDirectory(const char *path);

// Creates a directory with all missing parents. True when it exists afterwards.
bool MakeDirectoryTree(const char *path);

// Opens a file with an fopen mode; null on failure or a null argument.
std::FILE *OpenFile(const char *path, const char *mode);

} // namespace movira::platform
