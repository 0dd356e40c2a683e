/*
 * Puts SEI units into the H.264 video of a clip and builds the bytes of such units. SpliceSei
 * reads the video packets, numbers their pictures in display order and writes an MPEG-TS file in
 * which the units that the callback returns for a picture stand right before its first slice.
 * MakeSplicedMedia wraps this in a cached build: a base clip, the splice, then a remux with the
 * caller's arguments. SeiUnit and SyncTextPayload make units and payloads that a callback can
 * return.
 */
#include "support/SeiClip.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "support/TestSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;

namespace movira::test {

std::string SyncItemsText(const SyncItemList &items)
{
    std::string s;
    for (const SyncItem &i : items)
        s += "{" + std::to_string(i.type) + "," + std::to_string(i.syncTimestamp) + "," + i.id + "," +
             std::to_string(i.timestamp) + "," + i.content + "}";
    return s;
}

std::string Base64Encode(const std::string &bytes)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than 2
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left over. "Ma" gives v = 0x4D6100 and so the indexes 19, 22 and 4,
    // which is "TWE" plus one '='; a single byte gets two.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string SeiUnit(int payloadType, const std::string &payload)
{
    std::string unit(1, '\x06');
    // Type and size are coded as one 0xFF for each full 255, then the remainder: 300 becomes ff
    // 2d, and 255 becomes ff 00, since the last byte has to be below 255.
    auto number = [&unit](size_t v) {
        for (; v >= 255; v -= 255) unit += '\xff';
        unit += static_cast<char>(v);
    };
    number(static_cast<size_t>(payloadType));
    number(payload.size());
    // Copied as it is, without emulation prevention bytes, so the caller must keep start code
    // patterns out of the payload. The start code itself is added by SpliceSei.
    unit += payload;
    unit += '\x80'; // the stop bit
    return unit;
}

std::string SyncTextPayload(const std::string &text)
{
    // No two zero bytes in a row anywhere, so no emulation prevention is due.
    const std::string uuid = "\x4d\x6f\x76\x69\x72\x61\x53\x79\x6e\x63\x54\x65\x73\x74\x30\x31";
    // Base64 keeps zero bytes of the text out of the payload, so the closing zero is the only one,
    // and SeiUnit puts the stop byte right after it.
    return uuid + Base64Encode(text) + std::string(1, '\0');
}

namespace {

// Start of each NAL unit's header byte and the end of the unit, in an Annex B stream.
std::vector<std::pair<size_t, size_t>> Units(const std::string &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // The next unit's start lies 3 bytes past the beginning of its start code. Trimming zeros
        // loses no data, because a NAL unit never ends in a zero byte.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end; // the leading zero of a 4-byte code
        units.emplace_back(starts[k], end);
    }
    return units;
}

} // namespace

namespace {

struct InputCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct OutputCloser {
    void operator()(AVFormatContext *c) const
    {
        // The context does not own its file handle, so that is closed first. It is null if
        // SpliceSei returned before avio_open succeeded.
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// True when the Annex B data holds the first slice of a picture: a slice whose
// first_mb_in_slice is 0 (its first bit 1).
bool IsFirstSlice(const std::string &s, size_t begin, size_t end)
{
    // The low five bits are the unit type: 0x41 gives 1 and 0x65 gives 5, the IDR slice. If a
    // start code ends the data, s[begin] is the string's terminating zero and the type is 0.
    const int type = s[begin] & 0x1F;
    return (type == 1 || type == 5) && end > begin + 1 && (s[begin + 1] & 0x80);
}

} // namespace

bool SpliceSei(const std::string &in, const std::string &out,
               const std::function<std::vector<std::string>(int picture)> &unitsFor)
{
    AVFormatContext *opened = nullptr;
    // On failure this call frees the context itself, so the owning pointer is set up only after it
    // succeeds.
    if (avformat_open_input(&opened, in.c_str(), nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, InputCloser> ic(opened);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0) return false;
    const int video = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return false;
    std::vector<PacketPtr> packets;
    for (;;) {
        PacketPtr p(av_packet_alloc());
        if (!p || av_read_frame(ic.get(), p.get()) < 0) break;
        // Packets of other streams are dropped here, so the spliced file holds video alone.
        if (p->stream_index == video) packets.push_back(std::move(p));
    }

    // The pictures' numbers follow their time stamps (the display order), not
    // the packet order, which B-frames make differ.
    std::vector<std::pair<int64_t, size_t>> stamps; // (pts, packet) of each packet with a picture
    for (size_t k = 0; k < packets.size(); ++k) {
        const std::string data(reinterpret_cast<const char *>(packets[k]->data), packets[k]->size);
        for (auto [begin, end] : Units(data))
            if (IsFirstSlice(data, begin, end)) {
                stamps.emplace_back(packets[k]->pts, k);
                break;
            }
    }
    if (stamps.empty()) return false;
    std::stable_sort(stamps.begin(), stamps.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // Packets with pts 0, 3 and 1 become pictures 0, 2 and 1. The value -1 marks a packet in which
    // no first slice was found.
    std::vector<int> pictureOf(packets.size(), -1);
    for (size_t n = 0; n < stamps.size(); ++n) pictureOf[stamps[n].second] = static_cast<int>(n);

    AVFormatContext *made = nullptr;
    if (avformat_alloc_output_context2(&made, nullptr, "mpegts", out.c_str()) < 0) return false;
    std::unique_ptr<AVFormatContext, OutputCloser> oc(made);
    AVStream *os = avformat_new_stream(oc.get(), nullptr);
    if (!os || avcodec_parameters_copy(os->codecpar, ic->streams[video]->codecpar) < 0) return false;
    // A tag from the input's container may not suit MPEG-TS; 0 lets the muxer choose.
    os->codecpar->codec_tag = 0;
    os->time_base = ic->streams[video]->time_base;
    if (avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc.get(), nullptr) < 0)
        return false;
    for (size_t k = 0; k < packets.size(); ++k) {
        const std::string data(reinterpret_cast<const char *>(packets[k]->data), packets[k]->size);
        std::string result;
        for (auto [begin, end] : Units(data)) {
            // The callback runs in packet order, so the picture numbers it gets may go down as
            // well as up. The explicit length 4 is needed because the literal begins with a zero
            // byte.
            if (pictureOf[k] >= 0 && IsFirstSlice(data, begin, end))
                for (const std::string &unit : unitsFor(pictureOf[k])) result += std::string("\0\0\0\1", 4) + unit;
            result += std::string("\0\0\0\1", 4) + data.substr(begin, end - begin);
        }
        PacketPtr p(av_packet_alloc());
        if (!p || av_new_packet(p.get(), static_cast<int>(result.size())) < 0 ||
            av_packet_copy_props(p.get(), packets[k].get()) < 0)
            return false;
        std::memcpy(p->data, result.data(), result.size());
        // Set after av_packet_copy_props, which brings the input's stream index along with the
        // time stamps.
        p->stream_index = os->index;
        // avformat_write_header may have replaced the time base asked for above, so the stamps are
        // converted to the one now in force.
        av_packet_rescale_ts(p.get(), ic->streams[video]->time_base, os->time_base);
        if (av_interleaved_write_frame(oc.get(), p.get()) < 0) return false;
    }
    return av_write_trailer(oc.get()) >= 0;
}

std::string MakeSplicedMedia(const std::string &fileName, const std::string &baseArgs, const std::string &remuxArgs,
                             const std::function<std::vector<std::string>(int picture)> &unitsFor)
{
    const fs::path dir = fs::path(BinaryDir()) / "test-media";
    const fs::path done = dir / fileName;
    // An existing file is returned whatever the arguments are, so a clip made with other arguments
    // needs a name of its own.
    if (fs::exists(done)) return done.string();
    const std::string base = MakeMedia("splice-base-" + fileName + ".ts", baseArgs);
    if (base.empty()) return {};
    // The process id keeps test processes that run at the same time from writing to the same
    // intermediate file.
    const fs::path spliced = dir / ("tmp-" + std::to_string(getpid()) + "-spliced-" + fileName + ".ts");
    if (!SpliceSei(base, spliced.string(), unitsFor)) return {};
    const std::string made = MakeMedia(fileName, "-i '" + spliced.string() + "' " + remuxArgs);
    fs::remove(spliced);
    return made;
}

} // namespace movira::test
