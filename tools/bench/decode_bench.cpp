// Decode benchmark: reads and decodes a 1080p H.264 + AAC clip through the
// stream reader and both decoders as fast as possible, with presenter stand-ins
// that take every frame at once, and runs `ffmpeg -i CLIP -f null -` on the same
// clip for comparison. Prints frames per second, CPU seconds and peak memory.
//
//   decode_bench [clip] [--runs N]
//   decode_bench --sync-sei [--runs N]
//
// Without a clip, a 10 s 1080p30 clip is made with ffmpeg under the build tree.
// With --sync-sei it decodes two MPEG-TS clips of the same pictures, one with a
// sync SEI message (type 5, a JSON content) before every picture, and prints
// their speeds, then the cost of the SEI extraction alone per packet and the
// heap allocations it makes per packet, with and without SEI.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <new>
#include <sstream>

#include "decoder/SeiExtraction.h"
#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "reader/ZoStreamReader.h"
#include "util/CosLog.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

// Heap allocations of the calling thread, counted by the replaced operator new.
thread_local long t_allocations = 0;

// Replaces the global allocator for the whole program. The standard array form forwards here too,
// so strings and vectors are counted whichever form they use. Direct malloc calls, such as those
// inside C libraries, are not.
void *operator new(std::size_t n)
{
    // The counter is thread_local, so decoder, reader and sampler threads can allocate at the same
    // time without a lock and without showing up in the figures of the thread that measures.
    ++t_allocations;
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes asks for one.
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// These go with the operator new above: memory from malloc must go back through free. Replace or
// remove the three operators together.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Result of one run. RunMovira fills every field; RunFfmpeg leaves both frame counts at 0. The
// peak is absolute when the run returns, and main then turns its movira figure into a growth,
// while SyncSeiBench prints it as it is.
struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    long videoFrames = 0;
    long audioFrames = 0;
};

double CpuSeconds(const rusage &u)
{
    // User and system time are added, over all threads of the process, so the result can exceed
    // the wall time when several cores decode at once.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Current resident set of this process, from /proc (ru_maxrss never goes down).
double CurrentRssMiB()
{
    // The second field of statm is the resident size in pages: 25600 pages of 4096 bytes give 100
    // MiB. If the file can't be opened or parsed, the result is 0.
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
    // The thread starts inside the constructor and uses stop_ and peak_ at once. It samples every
    // 5 ms, so a shorter spike can be missed. The separate compare and store on peak_ are enough
    // because no other thread writes it.
    RssSampler() : thread_([this] {
        while (!stop_) {
            const double now = CurrentRssMiB();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    // Must be called once before the object is destroyed, since destroying a std::thread that is
    // still joinable ends the program. Joining before reading peak_ makes the last sample count.
    double Stop()
    {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    // Declared last on purpose: members are initialised in declaration order, so the flag and the
    // peak exist before the thread that reads them starts.
    std::thread thread_;
};

// Takes every frame out of one frame queue as soon as it is there; records
// when the last one came.
class Drain {
public:
    // The thread blocks in peekReadable and leaves only when that returns a negative value. The
    // frame is released at the end of each turn, so a drain holds no more than one frame and the
    // queue does not stay full.
    explicit Drain(std::shared_ptr<movira::ZoFrameAccesses> accesses) : accesses_(std::move(accesses)), thread_([this] {
        for (;;) {
            std::shared_ptr<movira::ZoFrame> frame;
            if (accesses_->peekReadable(frame) < 0) return;
            accesses_->next();
            // The time is kept as a bare tick count so that it fits in an atomic. RunMovira turns
            // it back into a duration on the same steady clock.
            lastFrameAt_ = Clock::now().time_since_epoch().count();
            frames_.fetch_add(1);
        }
    }) {}
    // Returns only after peekReadable has failed, so the decoder that feeds the queue has to be
    // stopped first. Like the sampler, a Drain must be joined before it is destroyed.
    void Join() { thread_.join(); }
    long Frames() const { return frames_; }
    Clock::rep LastFrameAt() const { return lastFrameAt_; }

private:
    std::shared_ptr<movira::ZoFrameAccesses> accesses_;
    std::atomic<long> frames_{0};
    std::atomic<Clock::rep> lastFrameAt_{0};
    // Last member, because its thread uses the three above as soon as it is created.
    std::thread thread_;
};

// Opens the clip, decodes it to the end and fills out. Opening, probing and decoder set-up come
// before the clock starts and are not in the figures. All failure returns come before the sampler
// and drain threads exist, so none of them leaves a joinable thread behind.
bool RunMovira(const std::string &clip, Figures &out)
{
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, clip.c_str(), nullptr, nullptr) < 0) return false;
    // From here the shared pointer owns the context; raw is only a shorthand, valid as long as ic
    // lives.
    std::shared_ptr<AVFormatContext> ic(raw, movira::ic_deleter);
    if (avformat_find_stream_info(raw, nullptr) < 0) return false;
    const int videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audioIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);

    movira::ZoStreamReader reader(ic, videoIndex, audioIndex);
    if (!reader.valid) return false;
    // The reader and both decoders work on the same packet queues, condition and serial, so the
    // reader is built first and, being declared earlier, is destroyed after the decoders.
    auto packets = reader.GetPacketAccesses();
    movira::ZoVideoDecoder video(ic, videoIndex, reader.continueReadCond, reader.serial, packets, false);
    movira::ZoAudioDecoder audio(ic, audioIndex, reader.continueReadCond, reader.serial, packets);
    if (!video.IsValid() || !audio.IsValid() || video.Init() < 0 || audio.Init() < 0) return false;

    // RUSAGE_SELF counts from the start of the process, so this run's share is the difference of
    // two readings.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    RssSampler rss;
    const auto start = Clock::now();
    // The drains run before anything is produced, so a full frame queue never becomes the limit on
    // decoding speed.
    Drain videoDrain(video.GetFrameAccesses()), audioDrain(audio.GetFrameAccesses());
    reader.StartRead();
    video.StartDecode();
    audio.StartDecode();

    // The end: the input is read, every queue is empty and nothing came for a while.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Empty queues alone don't prove the end: a packet already taken may still be inside a
        // decoder, in no queue at all. That is why the loop also wants 300 ms without a new frame.
        const bool emptied = reader.eof && packets->getPacketCount(videoIndex) == 0 &&
                             packets->getPacketCount(audioIndex) == 0 && video.frameQueue->Size() == 0 &&
                             audio.frameQueue->Size() == 0;
        const auto last = std::max(videoDrain.LastFrameAt(), audioDrain.LastFrameAt());
        if (emptied && Clock::now().time_since_epoch().count() - last > Clock::duration(std::chrono::milliseconds(300)).count())
            break;
    }
    // The run ends at the last frame, not when the loop notices it. With the last frame at 4.00 s
    // the loop leaves a little after 4.30 s, but 4.00 s is reported.
    const Clock::rep endedAt = std::max(videoDrain.LastFrameAt(), audioDrain.LastFrameAt());
    // Read before the stop calls, so tearing the pipeline down is not charged to decoding.
    getrusage(RUSAGE_SELF, &after);
    out.peakRssMiB = rss.Stop();
    // Order matters: reader and decoders are stopped first, then the drains are joined, as they
    // wait on the decoders' frame queues.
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

// Times a whole ffmpeg process, so its start, its probing and its exit are included in the seconds
// and the CPU time.
bool RunFfmpeg(const std::string &clip, Figures &out)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", clip.c_str(), "-f", "null",
               "-", static_cast<char *>(nullptr));
        // Reached only if exec failed. _exit, unlike exit, does not flush the stdio buffers copied
        // from the parent, which would print pending text twice. The parent sees status 127 and
        // returns false.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up all earlier
    // runs.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.cpuSeconds = CpuSeconds(usage);
    // Linux reports ru_maxrss in KiB, hence one division by 1024.
    out.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return true;
}

std::string BenchDir(const char *argv0)
{
    std::string dir = argv0;
    // Keeps the path up to and including the last slash: "build/decode_bench" gives
    // "build/bench-media". Without a slash find_last_of returns npos, npos + 1 wraps to 0, and the
    // directory is relative to the current one.
    dir = dir.substr(0, dir.find_last_of('/') + 1) + "bench-media";
    // The result is ignored because the directory normally exists from the second run on.
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool Exists(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::string DefaultClip(const char *argv0)
{
    const std::string clip = BenchDir(argv0) + "/decode-1080p.mp4";
    if (Exists(clip)) return clip;
    std::printf("making %s ...\n", clip.c_str());
    std::fflush(stdout);
    // ffmpeg writes under a temporary name and mv renames it only after success, so an interrupted
    // run leaves no half-made clip that Exists would accept next time. The temporary name still
    // ends in .mp4, from which ffmpeg picks the container.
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

std::string Base64(const std::string &in)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Three bytes are packed into 24 bits and cut into four 6-bit indexes; missing bytes count
        // as zero and become '='. "Ma" gives 0x4D6100, indexes 19, 22 and 4, so "TWE=". The
        // uint8_t casts keep bytes above 0x7F from being sign-extended over their neighbours.
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// A type-5 SEI unit as a live encoder sends it: an identifier, then the
// base64 of a sync text with one JSON content.
std::string SyncSeiUnit(int picture)
{
    const std::string text = "t=" + std::to_string(1700000000000LL + picture * 33) +
                             "&[{\"s\":\"bench\",\"u\":" + std::to_string(picture) + ",\"c\":\"" +
                             Base64("question " + std::to_string(picture) + ": which answer is right?") + "\"}]";
    // A type-5 payload must begin with a 16-byte identifier, and this literal is exactly 16
    // characters long. The rest is base64, so the payload holds no zero bytes and the unit needs
    // no emulation prevention bytes.
    const std::string payload = "MoviraBenchSei01" + Base64(text);
    // NAL header byte with unit type 6 (SEI), then payload type 5 (unregistered user data).
    std::string unit = "\x06\x05";
    // SEI sizes are written as a run of 0xFF bytes, each worth 255, and a last byte below 255. 140
    // is one byte 0x8C, 300 is FF 2D, and 255 needs FF 00, which is why the test is v < 255.
    for (size_t v = payload.size(); ; v -= 255) {
        if (v < 255) {
            unit += static_cast<char>(v);
            break;
        }
        unit += '\xff';
    }
    // 0x80 is the stop bit and its alignment zeros, which close the unit.
    return unit + payload + "\x80";
}

// Copies an Annex B stream, putting the sync SEI unit before the first slice
// of every picture.
bool SpliceSyncSei(const std::string &in, const std::string &out)
{
    std::ifstream f(in, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    std::vector<size_t> starts;
    // Collects the offset just after each 00 00 01 start code, where the NAL header byte lies.
    // Writing the bound as i + 2 < size avoids the unsigned underflow of size - 2 on a tiny input.
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::string result;
    int picture = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins. Zeros before that point are the extra byte
        // of a four-byte start code or padding, never part of the unit, so they are trimmed.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end;
        // The low five bits are the unit type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a
        // non-IDR slice.
        const int type = s[starts[k]] & 0x1F;
        // The slice header opens with first_mb_in_slice in Exp-Golomb code, where 0 is the single
        // bit 1. A set top bit therefore marks the first slice of a picture, and further slices of
        // that picture get no second SEI unit.
        if ((type == 1 || type == 5) && end > starts[k] + 1 && (s[starts[k] + 1] & 0x80))
            result += std::string("\0\0\0\1", 4) + SyncSeiUnit(picture++);
        // The length 4 is needed because the literal starts with a NUL, which would otherwise make
        // an empty string. Every unit gets a four-byte start code, whatever length it had in the
        // input.
        result += std::string("\0\0\0\1", 4) + s.substr(starts[k], end - starts[k]);
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o << result;
    // An input without any picture counts as a failure, so no clip without SEI is taken for the
    // spliced one.
    return picture > 0 && static_cast<bool>(o);
}

bool Run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// The same 10 s of 1080p30 pictures and AAC in MPEG-TS, without and with sync SEI.
bool SyncSeiClips(const char *argv0, std::string &plain, std::string &withSei)
{
    const std::string dir = BenchDir(argv0);
    plain = dir + "/sei-plain-1080p.ts";
    withSei = dir + "/sei-every-packet-1080p.ts";
    if (Exists(plain) && Exists(withSei)) return true;
    std::printf("making %s and %s ...\n", plain.c_str(), withSei.c_str());
    std::fflush(stdout);
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string video = dir + "/sei-base.h264", audio = dir + "/sei-base.m4a", spliced = dir + "/sei-spliced.h264";
    // -bf 0 matters: a raw H.264 file carries no timestamps, and without B-frames decoding order
    // is display order, so the copy into MPEG-TS can number the pictures at a steady 30 fps. Both
    // clips are muxed from this one encode and so differ only in the SEI units. The chain stops at
    // the first step that fails.
    return Run(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 -preset veryfast -bf 0 -g 60 "
                    "-pix_fmt yuv420p '" + video + "'") &&
           Run(ff + "-f lavfi -i sine=f=440:r=48000 -t 10 -c:a aac -b:a 128k '" + audio + "'") &&
           SpliceSyncSei(video, spliced) &&
           Run(ff + "-framerate 30 -i '" + video + "' -i '" + audio + "' -map 0:v -map 1:a -c copy '" + plain + "'") &&
           Run(ff + "-framerate 30 -i '" + spliced + "' -i '" + audio + "' -map 0:v -map 1:a -c copy '" + withSei + "'");
}

struct ExtractionFigures {
    long packets = 0;
    long seiPackets = 0;
    double nsPerPacket = 0;
    double allocationsPerSeiPacket = 0;
    double allocationsPerOtherPacket = 0;
};

// The extraction alone, as the video decoder runs it before every packet
// (one reused list), over every video packet of the clip held in memory.
bool MeasureExtraction(const std::string &clip, ExtractionFigures &out)
{
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, clip.c_str(), nullptr, nullptr) < 0) return false;
    std::vector<std::string> packets;
    const int video = avformat_find_stream_info(ic, nullptr) < 0
                          ? -1
                          : av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // Packets are copied into strings first, so neither demuxing nor disk reads fall into the
    // timed loop. If probing failed, video is -1, the loop is skipped and the empty list makes the
    // function return false.
    AVPacket *pkt = av_packet_alloc();
    while (video >= 0 && av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == video) packets.emplace_back(reinterpret_cast<const char *>(pkt->data), pkt->size);
        av_packet_unref(pkt);
    }
    // The codec parameters belong to the context, so the packet format is determined before the
    // input is closed.
    const AVCodecParameters *par = video >= 0 ? ic->streams[video]->codecpar : nullptr;
    const bool annexB = par && movira::PacketsAreAnnexB(par->extradata, par->extradata_size);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    if (packets.empty()) return false;

    // Both lists live across all packets: clear() on the vector keeps its capacity, so after the
    // first packets its own growth no longer shows up in the allocation counts.
    std::vector<movira::SeiPayload> payloads;
    movira::SyncItemList items;
    constexpr int kRounds = 20;
    long seiAllocations = 0, otherAllocations = 0, seiCalls = 0, otherCalls = 0;
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (const std::string &p : packets) {
            // Extraction runs on this thread, so the difference of the thread's counter is what
            // this one packet allocated.
            const long before = t_allocations;
            payloads.clear();
            movira::ExtractSeiMessages(reinterpret_cast<const uint8_t *>(p.data()), static_cast<int32_t>(p.size()),
                                       payloads, annexB);
            for (const movira::SeiPayload &sei : payloads)
                if (sei.payloadType == movira::kSeiTypeUserData) movira::DecodeSyncText(sei.payload, &items);
            // Counted in the first round only, to give packets of the clip; seiCalls counts calls
            // over all rounds. With 300 SEI packets that is 300 against 6000. The caller must pass
            // a fresh out, as this adds to it.
            if (round == 0 && !payloads.empty()) ++out.seiPackets;
            items.clear();
            (payloads.empty() ? otherAllocations : seiAllocations) += t_allocations - before;
            ++(payloads.empty() ? otherCalls : seiCalls);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.packets = static_cast<long>(packets.size());
    // The time includes decoding the sync text, not just finding the SEI units.
    out.nsPerPacket = seconds * 1e9 / (static_cast<double>(packets.size()) * kRounds);
    out.allocationsPerSeiPacket = seiCalls ? static_cast<double>(seiAllocations) / static_cast<double>(seiCalls) : 0;
    out.allocationsPerOtherPacket =
        otherCalls ? static_cast<double>(otherAllocations) / static_cast<double>(otherCalls) : 0;
    return true;
}

// Needs runs of at least 1, which main enforces; with 0 the median below would read from an empty
// vector.
int SyncSeiBench(const char *argv0, int runs)
{
    std::string plain, withSei;
    if (!SyncSeiClips(argv0, plain, withSei)) {
        std::fprintf(stderr, "making the clips failed\n");
        return 1;
    }
    av_log_set_level(AV_LOG_ERROR);
    // The decoder logs every sync content it finds, as in a player.
    const std::string logDir = BenchDir(argv0) + "/sei-log";
    mkdir(logDir.c_str(), 0755);
    mkdir((logDir + "/log").c_str(), 0755);
    Cos_LogInit(logDir.c_str());
    // Back-to-back pairs, the order swapped every run, so that a shared
    // machine's load weighs on both clips alike.
    Figures bestPlain, bestSei;
    std::vector<double> pairRatios;
    for (int run = 0; run < runs; ++run) {
        Figures p, w;
        // Even runs decode the plain clip first, odd runs the one with SEI. && stops the pair at
        // the first failure.
        const bool ok = run % 2 ? RunMovira(withSei, w) && RunMovira(plain, p) : RunMovira(plain, p) && RunMovira(withSei, w);
        if (!ok) {
            std::fprintf(stderr, "decoding failed\n");
            return 1;
        }
        // Plain time over SEI time: 2.0 s against 2.1 s gives 0.952, so a value below 1 means that
        // SEI slows decoding. Each ratio uses two runs made next to each other, while the best
        // figures may come from different pairs.
        pairRatios.push_back(p.seconds / w.seconds);
        // The whole record is replaced, so CPU time and memory belong to the same run as the best
        // wall time.
        if (run == 0 || p.seconds < bestPlain.seconds) bestPlain = p;
        if (run == 0 || w.seconds < bestSei.seconds) bestSei = w;
    }
    std::sort(pairRatios.begin(), pairRatios.end());
    Cos_LogClose();
    std::printf("%ld video frames; best of %d runs each, decoder threads auto\n", bestPlain.videoFrames, runs);
    Print("no SEI", bestPlain, bestPlain.videoFrames);
    Print("SEI", bestSei, bestSei.videoFrames);
    std::printf("decode speed with sync SEI on every packet / without: %.3f (best runs), %.3f (median of %d pairs)\n",
                bestPlain.seconds / bestSei.seconds, pairRatios[pairRatios.size() / 2], runs);

    for (const std::string &clip : {plain, withSei}) {
        ExtractionFigures f;
        if (!MeasureExtraction(clip, f)) {
            std::fprintf(stderr, "reading %s failed\n", clip.c_str());
            return 1;
        }
        const Figures &decoded = clip == plain ? bestPlain : bestSei;
        // Puts the extraction in proportion: 500 ns against 5 ms of decoding CPU per frame prints
        // as 0.010 %. The lower bound of 1 avoids a division by zero.
        const double cpuNsPerFrame = decoded.cpuSeconds * 1e9 / static_cast<double>(std::max(1L, decoded.videoFrames));
        std::printf("%s: extraction %.0f ns per packet (%.3f %% of the decoding CPU per frame); heap allocations "
                    "per packet %.2f with SEI (%ld packets), %.2f without (%ld packets)\n",
                    clip == plain ? "no SEI" : "SEI", f.nsPerPacket, 100.0 * f.nsPerPacket / cpuNsPerFrame,
                    f.allocationsPerSeiPacket, f.seiPackets, f.allocationsPerOtherPacket, f.packets - f.seiPackets);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string clip;
    int runs = 3;
    bool syncSei = false;
    for (int i = 1; i < argc; ++i) {
        // atoi gives 0 for text that is not a number, and max raises that to one run. Any other
        // argument is taken as the clip, the last one winning; --sync-sei makes its own clips and
        // ignores it.
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--sync-sei") == 0)
            syncSei = true;
        else
            clip = argv[i];
    }
    if (syncSei) return SyncSeiBench(argv[0], runs);
    if (clip.empty()) clip = DefaultClip(argv[0]);
    if (clip.empty()) {
        std::fprintf(stderr, "no clip\n");
        return 1;
    }
    av_log_set_level(AV_LOG_ERROR);

    Figures best, bestFfmpeg;
    for (int run = 0; run < runs; ++run) {
        Figures m, f;
        // Taken anew before each run, because memory kept from earlier runs would otherwise count
        // as this run's growth: a peak of 180 MiB over 60 MiB at the start becomes 120.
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
    // RunFfmpeg counts no frames, so the movira count stands in for the same clip.
    Print("ffmpeg", bestFfmpeg, best.videoFrames);
    // With equal frame counts the ratio of speeds is the inverse ratio of times: ffmpeg 4.0 s and
    // movira 5.0 s give 0.800, so above 1 movira is the faster.
    std::printf("speed ratio movira/ffmpeg: %.3f (video frames/s)\n", bestFfmpeg.seconds / best.seconds);
    std::printf("movira peak RSS is the growth over the process before the run (queues, codecs, frames)\n");
    return 0;
}
