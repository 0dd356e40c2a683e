#pragma once
// Sync content carried in H.264 SEI messages: the walk over the NAL units of a
// video packet, the two payload formats (type 5: a 16-byte identifier and
// base64 text holding a JSON array; type 100: raw text) and the base64 decoder
// they share. Packets come from the network: nothing here reads outside the
// bytes it is given, and nothing throws out.
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/SyncItem.h"

namespace movira {

inline constexpr int32_t kSeiTypeUserData = 5;
inline constexpr int32_t kSeiTypeRawText = 100;

// The first SEI message of one SEI NAL unit.
struct SeiPayload {
    std::string payload;     // as the type defines it; empty when the message does not qualify
    int32_t payloadType = 0; // the SEI payload type
};

// Whether the packets of a stream whose codec carries this extradata hold
// start codes (Annex B): without extradata, or with Annex B parameter sets in
// it; otherwise each unit follows a 4-byte length (avcC).
bool PacketsAreAnnexB(const uint8_t *extradata, int extradataSize);

// Appends one entry to out for every SEI NAL unit of the packet, in order.
// annexB: units separated by start codes; otherwise each unit follows its
// 32-bit big-endian length. NAL types are read by the H.264 rule whatever the
// codec. -1 without data or with 4 bytes or fewer, else 0. Walking in place,
// it allocates nothing unless it finds an SEI unit.
int32_t ExtractSeiMessages(const uint8_t *data, int32_t size, std::vector<SeiPayload> &out, bool annexB);

// The first position p in [begin, end) where 0, 0, 1 begins, one byte earlier
// when p is past begin and preceded by a 0 (a four-byte start code); end when
// there is none.
const uint8_t *FindStartCode(const uint8_t *begin, const uint8_t *end);

// Decodes length characters of base64 into out, which holds at least
// length * 3 / 4 bytes. The number of bytes decoded; 0 when refused (no
// buffer, no text, a length below 4 or not a multiple of 4). Characters
// outside the alphabet are not refused: their bits are masked in.
int32_t Base64Decode(uint8_t *out, const char *in, int32_t length);

// Decodes a type-5 payload: the sync timestamp between "=" and "&", and one
// item per usable element of the JSON array, appended to items when given.
// Returns the decoded text (for the log).
std::string DecodeSyncText(const std::string &payload, SyncItemList *items);

} // namespace movira
