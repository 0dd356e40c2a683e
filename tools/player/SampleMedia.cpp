/*
 * Supplies the path of a cached test clip, running ffmpeg in a child process the first time. The
 * clip is written under a temporary name and renamed once complete, so the final name serves as
 * the mark that the work is done.
 */
#include "SampleMedia.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace movira::player {

namespace {

// A variable that is set but empty counts as unset, and the next choice is tried.
fs::path CacheDir()
{
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return fs::path(xdg) / "movira";
    if (const char *home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "movira";
    return fs::temp_directory_path() / "movira";
}

} // namespace

std::string SampleMedia::Path(std::string &error)
{
    std::error_code ec;
    fs::path dir = CacheDir();
    fs::create_directories(dir, ec);
    fs::path sample = dir / "movira-sample-v1.mp4";
    if (fs::exists(sample, ec)) return sample.string();

    std::printf("movira-player: making the sample %s with ffmpeg\n", sample.c_str());
    // Flushed so that the message shows before the wait for ffmpeg.
    std::fflush(stdout);
    // The process id keeps two players that start together from writing the same file.
    fs::path partial = dir / ("movira-sample-" + std::to_string(getpid()) + ".mp4");
    std::string out = partial.string();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
               "5", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac",
               "-b:a", "96k", "-shortest", "-movflags", "+faststart", out.c_str(), static_cast<char *>(nullptr));
        // Reached only if execlp failed. The parent reads 127 as "ffmpeg is missing".
        _exit(127);
    }
    int status = 0;
    // A failed fork is tested first, since waitpid with -1 would wait for any child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fs::remove(partial, ec);
        error = (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
                    ? "no URL given, and the sample cannot be made: the ffmpeg program is missing (apt-get install ffmpeg)"
                    : "no URL given, and ffmpeg could not make the sample";
        return {};
    }
    // Both names are in one directory, so the rename stays within it and replaces an existing
    // sample in one step.
    fs::rename(partial, sample, ec);
    if (ec) {
        error = "cannot store the sample in " + dir.string() + ": " + ec.message();
        return {};
    }
    return sample.string();
}

} // namespace movira::player
