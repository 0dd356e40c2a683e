/*
 * Fetches the SDK's function table once for the process and keeps it in atomics, so later reads
 * need no lock.
 */
#include "vexa/VexdApiTable.h"

#include "vexa/VexaContext.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace movira {

namespace {
std::once_flag apiOnce;
std::atomic<bool> apiObtained{false};
std::atomic<const VexdApiFuncs *> apiTable{nullptr};
} // namespace

const VexdApiFuncs *VexdApiObtain()
{
    std::call_once(apiOnce, [] {
        apiTable.store(getVexdApiFuncs(0), std::memory_order_release);
        // Stored after the table: a reader that sees true also sees the final answer, null
        // included.
        apiObtained.store(true, std::memory_order_release);
    });
    return apiTable.load(std::memory_order_acquire);
}

const VexdApiFuncs *VexdApiIfObtained()
{
    if (!apiObtained.load(std::memory_order_acquire)) return nullptr;
    return apiTable.load(std::memory_order_acquire);
}

void *VexaInputLink(const AVFormatContext *input)
{
    if (!input || !input->iformat || !input->iformat->name || !input->priv_data) return nullptr;
    // Another demuxer's private data has a different layout and must not be read as a VexaContext.
    if (std::strcmp(input->iformat->name, kVexaFormatName) != 0) return nullptr;
    return static_cast<const VexaContext *>(input->priv_data)->link;
}

} // namespace movira
