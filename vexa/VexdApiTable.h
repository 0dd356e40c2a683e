#pragma once
// The SDK's operation table, one per process, and the SDK link of a vexa input.
#include "vexa/VexdSdk.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira {

// Fetches the table on the first call (thread-safe, once per process; a null
// answer is kept too) and returns it.
const VexdApiFuncs *VexdApiObtain();

// The table if it has been obtained, else null. Does not fetch.
const VexdApiFuncs *VexdApiIfObtained();

// The name of the vexa input format.
inline constexpr const char kVexaFormatName[] = "vexa";

// The SDK link of an input opened with the vexa format, else null.
void *VexaInputLink(const AVFormatContext *input);

} // namespace movira
