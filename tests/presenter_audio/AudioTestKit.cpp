/*
 * Turns a media file into decoded frames and reference PCM, pushes such frames through a queue
 * from a second thread, and examines the samples that come out. DecodeAudioFile supplies the
 * frames for a FrameFeeder, and its pcm is what captured output can be searched for with
 * FindSamples. FrameCapture gathers callback bytes under a mutex, since the callback and the
 * reading test may be on different threads; AsSamples turns those bytes into the 16-bit samples
 * the measuring helpers take.
 */
#include "AudioTestKit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace movira::test {

// Failure to open the file, find an audio stream or open the decoder returns an empty result with
// sampleRate 0, so callers can test for frames.
DecodedAudio DecodeAudioFile(const std::string &path, int32_t serial)
{
    DecodedAudio out;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(ic, nullptr);
    const int index = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&ic);
        return out;
    }
    AVStream *st = ic->streams[index];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext *cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, st->codecpar);
    cc->pkt_timebase = st->time_base;
    if (avcodec_open2(cc, codec, nullptr) < 0) {
        avcodec_free_context(&cc);
        avformat_close_input(&ic);
        return out;
    }
    out.sampleRate = cc->sample_rate;
    out.channels = cc->ch_layout.nb_channels;
    // Only a native-order layout has a channel mask; in other orders the union holds something
    // else, so 0 is reported.
    out.layout = cc->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? cc->ch_layout.u.mask : 0;

    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Takes frames until the decoder wants more input or is at its end; one packet may yield none
    // or several.
    auto drain = [&]() {
        while (avcodec_receive_frame(cc, frame) == 0) {
            auto zf = std::make_shared<ZoFrame>();
            // Moving the reference leaves the shared frame blank, ready for the next receive.
            av_frame_move_ref(zf->frame, frame);
            const AVFrame *f = zf->frame;
            // Ticks become seconds: 24000 in a 1/48000 time base gives 0.5. NaN marks a frame
            // without a timestamp.
            zf->pts = f->best_effort_timestamp == AV_NOPTS_VALUE
                          ? std::numeric_limits<double>::quiet_NaN()
                          : static_cast<double>(f->best_effort_timestamp) * av_q2d(st->time_base);
            zf->duration = static_cast<double>(f->nb_samples) / f->sample_rate;
            zf->serial = serial;
            // Packed S16 keeps all channels in data[0], so 1024 stereo samples add 2048 values.
            // Frames in other formats are still returned, but add nothing to pcm.
            if (f->format == AV_SAMPLE_FMT_S16) {
                const auto *s = reinterpret_cast<const int16_t *>(f->data[0]);
                out.pcm.insert(out.pcm.end(), s, s + f->nb_samples * f->ch_layout.nb_channels);
            }
            out.frames.push_back(std::move(zf));
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(cc, pkt) == 0) drain();
        av_packet_unref(pkt);
    }
    // A null packet marks the end of input, so the last drain gets the frames the decoder still
    // holds.
    avcodec_send_packet(cc, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&ic);
    return out;
}

std::string ToneFile(double seconds, int frequency, int channels, int sampleRate)
{
    // All four settings are in the name, so different tones do not share one: 0.5, 440, 2, 48000
    // gives tone-0.5-440-2-48000.wav.
    char name[128];
    snprintf(name, sizeof name, "tone-%g-%d-%d-%d.wav", seconds, frequency, channels, sampleRate);
    char args[256];
    snprintf(args, sizeof args, "-f lavfi -i sine=f=%d:r=%d:d=%g -ac %d -c:a pcm_s16le", frequency, sampleRate,
             seconds, channels);
    return MakeMedia(name, args);
}

std::shared_ptr<ZoFrameAccesses> AccessesOf(const std::shared_ptr<ZoFrameQueue> &q)
{
    return ZoFrameAccesses::Of(q);
}

FrameFeeder::FrameFeeder(std::shared_ptr<ZoFrameQueue> queue, std::vector<std::shared_ptr<ZoFrame>> frames)
    : queue_(std::move(queue)), frames_(std::move(frames))
{
    // Started in the body, after queue_, frames_ and allPushed_ are initialised, because the
    // thread uses them at once. A negative WaitWritable ends it with allPushed_ still false.
    thread_ = std::thread([this]() {
        for (const auto &f : frames_) {
            if (queue_->WaitWritable() < 0) return;
            queue_->Push(f);
        }
        allPushed_.store(true);
    });
}

FrameFeeder::~FrameFeeder()
{
    // Abort comes before join, since the thread may be blocked in WaitWritable on a full queue.
    queue_->Abort();
    thread_.join();
}

bool FrameFeeder::Drained() const
{
    // An empty queue alone is not enough: it is also empty before the first push and whenever the
    // reader catches up.
    return allPushed_.load() && queue_->Size() == 0;
}

bool FrameFeeder::WaitDrained(int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Drained()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FrameCapture::Callback(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *frame)
{
    auto *self = static_cast<FrameCapture *>(handle);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->bytes.insert(self->bytes.end(), frame->data, frame->data + frame->size);
    self->calls++;
    self->channels = frame->channels;
    self->sampleRate = frame->sample_rate;
}

std::vector<uint8_t> FrameCapture::Bytes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

int FrameCapture::Calls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

std::vector<int16_t> AsSamples(const std::string &bytes)
{
    // An odd last byte is dropped: 5 bytes give 2 samples. Copying avoids reading int16_t through
    // a possibly unaligned pointer.
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::vector<int16_t> AsSamples(const std::vector<uint8_t> &bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

long FindSamples(const std::vector<int16_t> &haystack, const std::vector<int16_t> &needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    // The index counts single samples, not frames: in stereo, 6 means frame 3.
    return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

bool AllZero(const std::vector<int16_t> &samples)
{
    return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

double MeasureFrequency(const std::vector<int16_t> &samples, int channels, int channel, int sampleRate)
{
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    if (frames < 2) return 0;
    int crossings = 0;
    for (size_t i = 1; i < frames; i++) {
        // Counting only the step from negative to non-negative gives one crossing per cycle. With
        // 220 crossings in 24000 frames at 48000 Hz, the result is 440.
        if (samples[(i - 1) * channels + channel] < 0 && samples[i * channels + channel] >= 0) crossings++;
    }
    return crossings * static_cast<double>(sampleRate) / static_cast<double>(frames);
}

} // namespace movira::test
