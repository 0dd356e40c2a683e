#pragma once
// Real frames for the audio render: a file made by ffmpeg, decoded with
// libavcodec into ZoFrames, fed through a real ZoFrameQueue by a thread of its
// own, and what the audio-frame callback saw.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/movira_api.h"
#include "decoder/ZoFrame.h"
#include "decoder/ZoFrameAccesses.h"
#include "decoder/ZoFrameQueue.h"

namespace movira::test {

struct DecodedAudio {
    std::vector<std::shared_ptr<ZoFrame>> frames;
    std::vector<int16_t> pcm; // every frame's samples in order (interleaved S16 sources only)
    int sampleRate = 0;
    int channels = 0;
    uint64_t layout = 0;
};

// Every frame of the file's audio stream, stamped in seconds and given serial.
DecodedAudio DecodeAudioFile(const std::string &path, int32_t serial);

// A WAV tone made once per build tree: S16, sine of the given frequency.
std::string ToneFile(double seconds, int frequency, int channels, int sampleRate);

std::shared_ptr<ZoFrameAccesses> AccessesOf(const std::shared_ptr<ZoFrameQueue> &queue);

// Pushes frames into the queue as a decode thread does, blocking while it is full.
class FrameFeeder {
public:
    FrameFeeder(std::shared_ptr<ZoFrameQueue> queue, std::vector<std::shared_ptr<ZoFrame>> frames);
    ~FrameFeeder();
    FrameFeeder(const FrameFeeder &) = delete;
    FrameFeeder &operator=(const FrameFeeder &) = delete;
    // True once every frame is queued and the render has taken them all.
    bool Drained() const;
    // Waits (up to the time-out) until drained; false when it did not happen.
    bool WaitDrained(int timeoutMs) const;

private:
    std::shared_ptr<ZoFrameQueue> queue_;
    std::vector<std::shared_ptr<ZoFrame>> frames_;
    std::atomic<bool> allPushed_{false};
    std::thread thread_;
};

// What the audio-frame callback received; the handle given is the capture.
struct FrameCapture {
    static void Callback(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *frame);
    std::vector<uint8_t> Bytes();
    int Calls();

    std::mutex mutex;
    std::vector<uint8_t> bytes;
    int calls = 0;
    int channels = 0;
    int sampleRate = 0;
};

std::vector<int16_t> AsSamples(const std::string &bytes);
std::vector<int16_t> AsSamples(const std::vector<uint8_t> &bytes);
// Index of the first sample where needle occurs in haystack, or -1.
long FindSamples(const std::vector<int16_t> &haystack, const std::vector<int16_t> &needle);
bool AllZero(const std::vector<int16_t> &samples);
// Upward zero crossings per second of one channel of interleaved samples.
double MeasureFrequency(const std::vector<int16_t> &samples, int channels, int channel, int sampleRate);

} // namespace movira::test
