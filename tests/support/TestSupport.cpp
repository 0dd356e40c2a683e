/*
 * Supplies the tests with paths, per-process scratch directories, shell commands and cached media
 * files. The directories hang off BinaryDir(), which falls back to the current directory.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace movira::test {

static std::string EnvOr(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value && *value ? value : fallback;
}

std::string SourceDir() { return EnvOr("MOVIRA_TEST_SOURCE_DIR", fs::current_path().string()); }
std::string BinaryDir() { return EnvOr("MOVIRA_TEST_BINARY_DIR", fs::current_path().string()); }

std::string ScratchDir(const std::string &name)
{
    // The process id keeps parallel test processes apart, but a second call with the same name in
    // one process wipes the first directory.
    fs::path dir = fs::path(BinaryDir()) / "test-scratch" / (name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

int RunCommand(const std::string &command)
{
    int status = std::system(command.c_str());
    // A command ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeMedia(const std::string &fileName, const std::string &ffmpegArgs)
{
    fs::path dir = fs::path(BinaryDir()) / "test-media";
    fs::create_directories(dir);
    fs::path out = dir / fileName;
    // An existing file is returned whatever ffmpegArgs says, so changed arguments need a new
    // fileName.
    if (fs::exists(out)) return out.string();
    // Write under a process-unique name first: test processes run in parallel.
    fs::path tmp = dir / ("tmp-" + std::to_string(getpid()) + "-" + fileName);
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " '" + tmp.string() + "'";
    if (RunCommand(cmd) != 0) return {};
    // The rename shows other processes either no file or a finished one; if two made it, the later
    // one replaces the earlier.
    fs::rename(tmp, out);
    return out.string();
}

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace movira::test
