#pragma once
// Media made for the end-to-end tests and the checks that read it back: frames
// that carry their index, and the frequency of a played tone; live streams fed
// to the loopback nginx.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace movira::e2e {

// Frame index drawn into the clips of IndexedClip: the top half's luma
// encodes index % 16, the bottom half's index / 16 (steps of 16 levels).
int FrameIndexFromI420(const uint8_t *data, int width, int height);

// "ffmpeg ..." arguments for a clip of `seconds` whose every frame carries its
// index (160x120, 25 fps, H.264 with B-frames), with a tone when `audio`.
std::string IndexedClipArgs(double seconds, bool audio, bool video = true, int toneHz = 440);

// Seconds from the first to the last sample louder than the threshold (first
// channel), less the silent stretches of 10 ms or more in between: the device
// plays silence when a loaded machine is late with the sound, and the tone goes
// on after it.
double AudibleSeconds(const std::vector<int16_t> &samples, int channels, int sampleRate, int threshold = 300);

// Zero crossings per second of the first channel of interleaved 16-bit audio,
// over the time the tone sounded (silent stretches as above left out).
double ToneFrequency(const std::vector<int16_t> &samples, int channels, int sampleRate);

// Starts ffmpeg publishing the clip, looped at its own pace, to the loopback
// nginx's live application (MOVIRA_RTMP_PORT) as `stream`, and waits until
// nginx receives it: its HLS playlist of the stream appears with the first
// fragment. Null (the publisher ended) when that has not come within 20 s.
std::unique_ptr<test::ChildProcess> PublishLive(const std::string &clip, const std::string &stream);

} // namespace movira::e2e
