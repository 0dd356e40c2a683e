// Decode benchmark: reads and decodes a 1080p H.264 + AAC clip through the
// stream reader and both decoders as fast as possible, with presenter stand-ins
// that take every frame at once, and runs `ffmpeg -i CLIP -f null -` on the same
// clip for comparison. Prints frames per second, CPU seconds and peak memory.
//
//   decode_bench [clip] [--runs N]
//
// Without a clip, a 10 s 1080p30 clip is made with ffmpeg under the build tree.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "reader/ZoStreamReader.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    long videoFrames = 0;
    long audioFrames = 0;
};

double CpuSeconds(const rusage &u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Current resident set of this process, from /proc (ru_maxrss never goes down).
double CurrentRssMiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Peak resident set during the run, sampled; ru_maxrss would include the
// process's earlier runs.
class RssSampler {
public:
    RssSampler() : thread_([this] {
        while (!stop_) {
            const double now = CurrentRssMiB();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    double Stop()
    {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

// Takes every frame out of one frame queue as soon as it is there; records
// when the last one came.
class Drain {
public:
    explicit Drain(std::shared_ptr<movira::ZoFrameAccesses> accesses) : accesses_(std::move(accesses)), thread_([this] {
        for (;;) {
            std::shared_ptr<movira::ZoFrame> frame;
            if (accesses_->peekReadable(frame) < 0) return;
            accesses_->next();
            lastFrameAt_ = Clock::now().time_since_epoch().count();
            frames_.fetch_add(1);
        }
    }) {}
    void Join() { thread_.join(); }
    long Frames() const { return frames_; }
    Clock::rep LastFrameAt() const { return lastFrameAt_; }

private:
    std::shared_ptr<movira::ZoFrameAccesses> accesses_;
    std::atomic<long> frames_{0};
    std::atomic<Clock::rep> lastFrameAt_{0};
    std::thread thread_;
};

bool RunMovira(const std::string &clip, Figures &out)
{
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, clip.c_str(), nullptr, nullptr) < 0) return false;
    std::shared_ptr<AVFormatContext> ic(raw, movira::ic_deleter);
    if (avformat_find_stream_info(raw, nullptr) < 0) return false;
    const int videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audioIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);

    movira::ZoStreamReader reader(ic, videoIndex, audioIndex);
    if (!reader.valid) return false;
    auto packets = reader.GetPacketAccesses();
    movira::ZoVideoDecoder video(ic, videoIndex, reader.continueReadCond, reader.serial, packets, false);
    movira::ZoAudioDecoder audio(ic, audioIndex, reader.continueReadCond, reader.serial, packets);
    if (!video.IsValid() || !audio.IsValid() || video.Init() < 0 || audio.Init() < 0) return false;

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    RssSampler rss;
    const auto start = Clock::now();
    Drain videoDrain(video.GetFrameAccesses()), audioDrain(audio.GetFrameAccesses());
    reader.StartRead();
    video.StartDecode();
    audio.StartDecode();

    // The end: the input is read, every queue is empty and nothing came for a while.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool emptied = reader.eof && packets->getPacketCount(videoIndex) == 0 &&
                             packets->getPacketCount(audioIndex) == 0 && video.frameQueue->Size() == 0 &&
                             audio.frameQueue->Size() == 0;
        const auto last = std::max(videoDrain.LastFrameAt(), audioDrain.LastFrameAt());
        if (emptied && Clock::now().time_since_epoch().count() - last > Clock::duration(std::chrono::milliseconds(300)).count())
            break;
    }
    const Clock::rep endedAt = std::max(videoDrain.LastFrameAt(), audioDrain.LastFrameAt());
    getrusage(RUSAGE_SELF, &after);
    out.peakRssMiB = rss.Stop();
    reader.StopRead();
    video.StopDecode();
    audio.StopDecode();
    videoDrain.Join();
    audioDrain.Join();

    out.seconds = std::chrono::duration<double>(Clock::duration(endedAt) - start.time_since_epoch()).count();
    // The idle wait for the end costs next to no CPU.
    out.cpuSeconds = CpuSeconds(after) - CpuSeconds(before);
    out.videoFrames = videoDrain.Frames();
    out.audioFrames = audioDrain.Frames();
    return true;
}

bool RunFfmpeg(const std::string &clip, Figures &out)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", clip.c_str(), "-f", "null",
               "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.cpuSeconds = CpuSeconds(usage);
    out.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return true;
}

std::string DefaultClip(const char *argv0)
{
    std::string dir = argv0;
    dir = dir.substr(0, dir.find_last_of('/') + 1) + "bench-media";
    mkdir(dir.c_str(), 0755);
    const std::string clip = dir + "/decode-1080p.mp4";
    struct stat st{};
    if (stat(clip.c_str(), &st) == 0) return clip;
    std::printf("making %s ...\n", clip.c_str());
    std::fflush(stdout);
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
        "-f lavfi -i sine=f=440:r=48000 -t 10 -c:v libx264 -preset veryfast -bf 2 -g 60 -pix_fmt yuv420p "
        "-c:a aac -b:a 128k '" + clip + ".tmp.mp4' && mv '" + clip + ".tmp.mp4' '" + clip + "'";
    return std::system(cmd.c_str()) == 0 ? clip : std::string();
}

void Print(const char *name, const Figures &f, long frames)
{
    std::printf("%-8s %8.3f s  %8.1f frames/s  %8.2f CPU s  %8.1f MiB peak RSS\n", name, f.seconds,
                static_cast<double>(frames) / f.seconds, f.cpuSeconds, f.peakRssMiB);
}

} // namespace

int main(int argc, char **argv)
{
    std::string clip;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            clip = argv[i];
    }
    if (clip.empty()) clip = DefaultClip(argv[0]);
    if (clip.empty()) {
        std::fprintf(stderr, "no clip\n");
        return 1;
    }
    av_log_set_level(AV_LOG_ERROR);

    Figures best, bestFfmpeg;
    for (int run = 0; run < runs; ++run) {
        Figures m, f;
        const double rssBefore = CurrentRssMiB();
        if (!RunMovira(clip, m)) {
            std::fprintf(stderr, "decoding %s failed\n", clip.c_str());
            return 1;
        }
        m.peakRssMiB -= rssBefore;
        if (!RunFfmpeg(clip, f)) {
            std::fprintf(stderr, "ffmpeg failed on %s\n", clip.c_str());
            return 1;
        }
        if (run == 0 || m.seconds < best.seconds) best = m;
        if (run == 0 || f.seconds < bestFfmpeg.seconds) bestFfmpeg = f;
    }
    std::printf("clip %s: %ld video frames, %ld audio frames; best of %d runs, decoder threads auto in both\n",
                clip.c_str(), best.videoFrames, best.audioFrames, runs);
    Print("movira", best, best.videoFrames);
    Print("ffmpeg", bestFfmpeg, best.videoFrames);
    std::printf("speed ratio movira/ffmpeg: %.3f (video frames/s)\n", bestFfmpeg.seconds / best.seconds);
    std::printf("movira peak RSS is the growth over the process before the run (queues, codecs, frames)\n");
    return 0;
}
