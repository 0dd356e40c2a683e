#include "support/SeiClip.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace movira::test {

std::string Base64Encode(const std::string &bytes)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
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
    auto number = [&unit](size_t v) {
        for (; v >= 255; v -= 255) unit += '\xff';
        unit += static_cast<char>(v);
    };
    number(static_cast<size_t>(payloadType));
    number(payload.size());
    unit += payload;
    unit += '\x80'; // the stop bit
    return unit;
}

std::string SyncTextPayload(const std::string &text)
{
    // No two zero bytes in a row anywhere, so no emulation prevention is due.
    const std::string uuid = "\x4d\x6f\x76\x69\x72\x61\x53\x79\x6e\x63\x54\x65\x73\x74\x30\x31";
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
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end; // the leading zero of a 4-byte code
        units.emplace_back(starts[k], end);
    }
    return units;
}

} // namespace

bool SpliceSei(const std::string &in, const std::string &out,
               const std::function<std::vector<std::string>(int picture)> &unitsFor)
{
    const std::string s = ReadFile(in);
    std::string result;
    int picture = 0;
    for (auto [begin, end] : Units(s)) {
        const int type = s[begin] & 0x1F;
        // A slice whose first_mb_in_slice is 0 (its first bit 1) begins a picture.
        const bool firstSlice = (type == 1 || type == 5) && end > begin + 1 && (s[begin + 1] & 0x80);
        if (firstSlice) {
            for (const std::string &unit : unitsFor(picture)) result += std::string("\0\0\0\1", 4) + unit;
            ++picture;
        }
        result += std::string("\0\0\0\1", 4) + s.substr(begin, end - begin);
    }
    if (picture == 0) return false;
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o << result;
    return static_cast<bool>(o);
}

std::string MakeSplicedMedia(const std::string &fileName, const std::string &baseArgs, const std::string &remuxArgs,
                             const std::function<std::vector<std::string>(int picture)> &unitsFor)
{
    const fs::path dir = fs::path(BinaryDir()) / "test-media";
    const fs::path done = dir / fileName;
    if (fs::exists(done)) return done.string();
    const std::string base = MakeMedia("splice-base-" + fileName + ".h264", baseArgs);
    if (base.empty()) return {};
    const fs::path spliced = dir / ("tmp-" + std::to_string(getpid()) + "-spliced-" + fileName + ".h264");
    if (!SpliceSei(base, spliced.string(), unitsFor)) return {};
    const std::string made = MakeMedia(fileName, "-framerate 25 -i '" + spliced.string() + "' " + remuxArgs);
    fs::remove(spliced);
    return made;
}

} // namespace movira::test
