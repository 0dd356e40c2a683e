// libFuzzer target of the SEI walk and the sync-text decoder: whatever a
// stream sends, nothing is read outside the packet and nothing is thrown.
// The first input byte picks the form: bit 1 set, the rest is the decoded
// sync text itself; else the rest is a packet, Annex B when bit 0 is set.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "decoder/SeiExtraction.h"

namespace {

std::string Base64(const uint8_t *p, size_t n)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? alphabet[v & 63] : '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
    const uint8_t mode = data[0];
    const uint8_t *rest = data + 1;
    const size_t restSize = size - 1;
    movira::SyncItemList items;
    if (mode & 2) {
        movira::DecodeSyncText(Base64(rest, restSize), &items);
        return 0;
    }
    std::vector<movira::SeiPayload> payloads;
    movira::ExtractSeiMessages(rest, static_cast<int32_t>(restSize), payloads, mode & 1);
    for (const movira::SeiPayload &p : payloads) {
        if (p.payloadType == movira::kSeiTypeUserData) movira::DecodeSyncText(p.payload, &items);
        std::vector<uint8_t> out(p.payload.size() * 3 / 4 + 1);
        movira::Base64Decode(out.data(), p.payload.data(), static_cast<int32_t>(p.payload.size()));
    }
    return 0;
}
