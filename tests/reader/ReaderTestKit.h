#pragma once
// Fixtures of the reader tests: the process log read back, a message recorder,
// counted packet buffers, inputs opened from files, a scripted input format and
// the packets that ffprobe lists.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader/ZoPacket.h"
#include "reader/ZoStreamReader.h"
#include "util/MessageFn.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira::test {

// Opens the process log in a scratch directory; the lines written so far can
// be read back. Closes the log when it goes.
class LogCapture {
public:
    explicit LogCapture(const std::string &name);
    ~LogCapture();
    std::string Text() const;
    int Count(const std::string &needle) const;

private:
    std::string dir_;
};

// Records every message posted through a holder it was bound to.
class MessageRecorder {
public:
    void Bind(MessageFnHolder &holder);
    int Count(int what) const;
    std::vector<int> Codes() const;
    // Waits until at least 'count' messages 'what' have come.
    bool WaitFor(int what, std::chrono::milliseconds timeout, int count = 1) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<int> codes_;
};

// Waits until pred holds, polling; false on time-out.
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

// Packet buffers that count their release.
int ReleasedBuffers();
std::shared_ptr<ZoPacket> MakeCountedPacket(int64_t pts, int64_t duration, int size, int streamIndex = 0);

struct InterruptState;

// An input opened from a file or URL and probed, closed by ic_deleter. With a
// state, the interrupt callback is in place before the opening.
std::shared_ptr<AVFormatContext> OpenFile(const std::string &path, InterruptState *interrupt = nullptr);
int FirstStreamOf(const AVFormatContext *ic, AVMediaType type);

// What one av_read_frame of the scripted input does.
struct ScriptStep {
    enum Kind { Packet, Again, End, IoError, Block } kind = Again;
    int stream = 0;
    int64_t pts = 0;
    int64_t duration = 0;
    int size = 100;
    int flags = 0;
};

struct ScriptStream {
    AVMediaType type = AVMEDIA_TYPE_VIDEO;
    AVRational timeBase{1, 90000};
    bool attachedPicture = false;
};

// The script of the scripted input format. One per process at a time.
struct Script {
    std::vector<ScriptStream> streams;
    std::vector<ScriptStep> steps;
    ScriptStep afterSteps{ScriptStep::Again}; // once the steps have run out
    int seekResult = 0;                       // result of the format's seek
    bool rewindOnSeek = true;                 // a successful seek restarts the steps
    int64_t durationUs = 10'000'000;          // the input's length; 0 for a live input

    // Told to pause, the input delivers nothing until told to play, as a
    // network server does.
    std::atomic<bool> inputPaused{false};
    std::atomic<int> playCalls{0};
    std::atomic<int> seekCalls{0};
    std::atomic<int> reads{0};
    std::atomic<bool> releaseBlock{false};
    std::atomic<int> cutReads{0}; // blocked reads that the interrupt callback ended
    std::mutex mutex; // guards steps and next
    size_t next = 0;
    void Append(const std::vector<ScriptStep> &more);
};

// Opens the scripted input under 'url'. With asVexa the format is named "vexa":
// its header read sets the SDK's sinks, creates and opens a link, as the
// real-time input does, and its close destroys the link.
std::shared_ptr<AVFormatContext> OpenScripted(Script &script, const std::string &url, bool asVexa = false,
                                              InterruptState *interrupt = nullptr);

// The core's interrupt callback as the tests need it: FFmpeg's blocking calls
// end when the reader times out or when 'abort' is set (the read thread's own
// calls only once the reader cuts them, as the core's callback does).
struct InterruptState {
    std::atomic<ZoStreamReader *> reader{nullptr};
    std::atomic<bool> abort{false};
};

// One packet as ffprobe and the reader see it.
struct PacketRecord {
    int stream = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int size = 0;
    bool operator==(const PacketRecord &) const = default;
};
std::vector<PacketRecord> ProbePackets(const std::string &path);
std::string ToString(const PacketRecord &r);

// Takes every entry of a queue without blocking.
std::vector<std::shared_ptr<ZoPacket>> Drain(ZoPacketQueue *queue);
// The packets among entries (no flush or null entries).
std::vector<PacketRecord> Records(const std::vector<std::shared_ptr<ZoPacket>> &entries);
// The shape of a queue's content: "F" flush entry, "N" null entry, "P" one
// packet, "+" several packets in a row.
std::string Shape(const std::vector<std::shared_ptr<ZoPacket>> &entries);

inline ScriptStep PacketStep(int stream, int64_t pts, int64_t duration = 40, int size = 100)
{
    return {ScriptStep::Packet, stream, pts, duration, size, 0};
}

// A reader on a scripted input, with its messages recorded, its time-outs
// shortened to 300 ms and the core's interrupt callback in place. With vexa,
// the input runs over the stand-in SDK (reset first).
struct ScriptedRun {
    LogCapture log;
    Script script;
    InterruptState interrupt;
    MessageRecorder messages;
    std::shared_ptr<AVFormatContext> ic;
    std::unique_ptr<ZoStreamReader> reader;

    ScriptedRun(const std::string &name, std::vector<ScriptStream> streams, const std::string &url = "scripted.x",
                bool vexa = false);
    ~ScriptedRun();

    // Packets keep coming (one per stream every 10 ms) and are taken at once,
    // so reading makes progress and never meets back-pressure.
    void StartFeeding();
    void StopFeeding();

private:
    std::thread feeder_;
    std::atomic<bool> feeding_{false};
};

} // namespace movira::test
