#include "decoder/SeiExtraction.h"

#include <array>
#include <cstring>
#include <exception>
#include <limits>

#include <json/json.h>

#include "util/ParseU64.h"

namespace movira {

namespace {

constexpr uint8_t kNalTypeSei = 6;
constexpr size_t kUuidBytes = 16;

// A run of 255 bytes, then one byte below 255, summed (SEI type and size).
// False when the run does not end inside [pos, len).
bool ReadSeiNumber(const uint8_t *unit, size_t len, size_t &pos, int64_t &value)
{
    value = 0;
    while (pos < len) {
        const uint8_t b = unit[pos++];
        value += b;
        if (b != 255) return true;
    }
    return false;
}

int32_t ClampToInt32(int64_t v)
{
    return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

// One NAL unit of len bytes (header byte included).
void ReadUnit(const uint8_t *unit, size_t len, std::vector<SeiPayload> &out)
{
    if (len < 1 || (unit[0] & 0x1F) != kNalTypeSei) return;
    size_t pos = 1;
    int64_t type = 0;
    int64_t size = 0;
    const bool typeRead = ReadSeiNumber(unit, len, pos, type);
    const bool sizeRead = typeRead && ReadSeiNumber(unit, len, pos, size);
    SeiPayload &entry = out.emplace_back();
    entry.payloadType = ClampToInt32(type);
    if (!sizeRead) return; // header cut off: an entry without payload
    const size_t left = len - pos;
    const auto usize = static_cast<uint64_t>(size);
    if (type == kSeiTypeUserData && usize >= kUuidBytes && usize <= left)
        entry.payload.assign(reinterpret_cast<const char *>(unit + pos + kUuidBytes), usize - kUuidBytes);
    else if (type == kSeiTypeRawText && usize != 0 && usize <= left)
        entry.payload.assign(reinterpret_cast<const char *>(unit + pos), usize);
}

constexpr std::array<uint8_t, 256> MakeBase64Table()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t) v = 255;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<uint8_t>(i);
        t['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = 0;
    return t;
}

constexpr std::array<uint8_t, 256> kBase64Table = MakeBase64Table();

std::string Base64DecodeText(const std::string &text)
{
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return {};
    std::string decoded(text.size() * 3 / 4, '\0');
    const int32_t n = Base64Decode(reinterpret_cast<uint8_t *>(decoded.data()), text.data(),
                                   static_cast<int32_t>(text.size()));
    decoded.resize(static_cast<size_t>(n));
    return decoded;
}

// The element's "u" as JsonCpp converts it; false where it cannot (text,
// arrays, objects, numbers out of range: a double is range-checked here,
// since its conversion at exactly 2^63 would not be defined).
bool ReadTimestamp(const Json::Value &u, int64_t &out)
{
    if (u.isDouble()) {
        const double d = u.asDouble();
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    }
    out = u.asInt64(); // throws for the other kinds it cannot convert
    return true;
}

} // namespace

bool PacketsAreAnnexB(const uint8_t *extradata, int extradataSize)
{
    return !extradata || extradataSize <= 0 || extradata[0] == 0;
}

const uint8_t *FindStartCode(const uint8_t *begin, const uint8_t *end)
{
    if (!begin || end - begin < 3) return end;
    const uint8_t *found = end;
    // The 1 that ends the code, found fast, then the two zeros before it.
    for (const uint8_t *q = begin + 2; q < end;) {
        const void *hit = std::memchr(q, 1, static_cast<size_t>(end - q));
        if (!hit) break;
        q = static_cast<const uint8_t *>(hit);
        if (q[-1] == 0 && q[-2] == 0) {
            found = q - 2;
            break;
        }
        ++q;
    }
    if (begin < found && found < end && found[-1] == 0) --found;
    return found;
}

int32_t ExtractSeiMessages(const uint8_t *data, int32_t size, std::vector<SeiPayload> &out, bool annexB)
{
    // A negative size would read as a huge unsigned one.
    if (!data || size <= 4) return -1;
    const auto total = static_cast<size_t>(size);
    if (annexB) {
        // The units between start codes, read where they lie.
        const uint8_t *end = data + total;
        const uint8_t *nalStart = FindStartCode(data, end);
        for (;;) {
            // The zeros and the 1 of the start code.
            while (nalStart < end && !*(nalStart++)) {
            }
            if (nalStart == end) break;
            const uint8_t *nalEnd = FindStartCode(nalStart, end);
            ReadUnit(nalStart, static_cast<size_t>(nalEnd - nalStart), out);
            nalStart = nalEnd;
        }
        return 0;
    }
    size_t offset = 0;
    while (offset < total && total - offset >= 4) {
        const uint8_t *p = data + offset;
        const uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        offset += 4;
        // A unit running past the end ends the walk.
        if (len > total - offset) break;
        ReadUnit(data + offset, len, out);
        offset += len;
    }
    return 0;
}

int32_t Base64Decode(uint8_t *out, const char *in, int32_t length)
{
    if (!out || !in || length < 4 || length % 4 != 0) return 0;
    const auto *src = reinterpret_cast<const uint8_t *>(in);
    for (int32_t i = 0; i < length; i += 4) {
        const uint32_t a = kBase64Table[src[i]];
        const uint32_t b = kBase64Table[src[i + 1]];
        const uint32_t c = kBase64Table[src[i + 2]];
        const uint32_t d = kBase64Table[src[i + 3]];
        *out++ = static_cast<uint8_t>(((a & 63) << 2) | ((b >> 4) & 3));
        *out++ = static_cast<uint8_t>(((b & 15) << 4) | ((c >> 2) & 15));
        *out++ = static_cast<uint8_t>((c << 6) | (d & 63));
    }
    int32_t n = length / 4 * 3;
    if (in[length - 1] == '=') {
        --n;
        if (in[length - 2] == '=') --n;
    }
    return n;
}

std::string DecodeSyncText(const std::string &payload, SyncItemList *items)
{
    std::string text = payload;
    if (text.size() % 4 != 0) text.append(4 - text.size() % 4, '0');
    std::string decoded = Base64DecodeText(text);

    uint64_t syncTimestamp = 0;
    const size_t eq = decoded.find('=');
    const size_t amp = decoded.find('&');
    if (eq != std::string::npos && amp != std::string::npos) {
        const char *first = decoded.data() + eq + 1;
        const char *last = amp > eq ? decoded.data() + amp : decoded.data() + decoded.size();
        ParseU64(first, last, syncTimestamp); // its value counts even when it reports a bad digit
    }

    const size_t open = decoded.find('[');
    const size_t close = decoded.rfind(']');
    if (open == std::string::npos || close == std::string::npos) return decoded;
    const size_t jsonEnd = close > open ? close + 1 : decoded.size();

    // JsonCpp throws on content it refuses (nesting too deep, values that do
    // not convert): a sender must not be able to end the decode thread.
    Json::Value root;
    try {
        Json::Reader reader;
        if (!reader.parse(decoded.data() + open, decoded.data() + jsonEnd, root, true)) return decoded;
    } catch (const std::exception &) {
        return decoded;
    }
    if (!root.isArray() || root.empty()) return decoded;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value &element = root[i];
        // A null element reads as an object without members.
        if (!element.isNull() && !element.isObject()) continue;
        try {
            SyncItem item;
            item.type = kSeiTypeUserData;
            item.syncTimestamp = syncTimestamp;
            item.id = element["s"].asString();
            const std::string content = element["c"].asString();
            if (!ReadTimestamp(element["u"], item.timestamp)) continue;
            // No "0" padding here: content of a length that is not a multiple
            // of 4 decodes to nothing.
            item.content = Base64DecodeText(content);
            if (items) items->push_back(std::move(item));
        } catch (const std::exception &) {
            continue;
        }
    }
    return decoded;
}

} // namespace movira
