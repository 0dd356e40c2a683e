// The video display's sync content: delivery of the contents of each drawn
// frame to the application, and the periodic sync-timestamp listener.
#include <exception>
#include <limits>

#include <json/json.h>

#include "decoder/SeiExtraction.h"
#include "presenter/ZoVideoDisplay.h"
#include "util/CosLog.h"

namespace movira {

namespace {

// The key of a type-5 content. The timestamp's digits hold no NUL, so the
// last NUL marks where the id ends: ("b1", 42) and ("b14", 2) stay apart.
std::string SyncKey(const std::string &id, int64_t timestamp)
{
    std::string key = id;
    key += '\0';
    key += std::to_string(static_cast<uint64_t>(timestamp));
    return key;
}

// One line, strings escaped by JsonCpp's rules, then a line feed: the text
// the application has always received.
std::string CompactJson(const Json::Value &value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

} // namespace

bool ZoVideoDisplay::RegisterRealTimeListener(MVR_HANDLE handle, int64_t intervalMs,
                                              MVR_SYNC_TIMESTAMP_LISTENER listener)
{
    // Not under the display lock: the stop waits for a listener call in
    // progress. Refused on the listener's own thread, leaving it as it was.
    if (!listenerTimer.Stop()) return false;
    if (listener) callbackHandle = handle;
    realTimeListenerCb = listener;
    if (!listener) return true;
    listenerTimer.SetCallback(RealTimeListenerThunk, this);
    const int64_t maxPeriod = std::numeric_limits<uint32_t>::max();
    const int64_t period = intervalMs < kMinListenerPeriodMs ? kMinListenerPeriodMs
                           : intervalMs > maxPeriod           ? maxPeriod
                                                              : intervalMs;
    return listenerTimer.Start(static_cast<uint32_t>(period));
}

int ZoVideoDisplay::RealTimeListenerThunk(void *arg)
{
    auto *display = static_cast<ZoVideoDisplay *>(arg);
    if (!display) return 0;
    if (MVR_SYNC_TIMESTAMP_LISTENER listener = display->realTimeListenerCb.load())
        listener(display->callbackHandle.load(), display->syncTimestamp.load());
    return 0;
}

bool ZoVideoDisplay::IsDuplicateSyncContent(const std::string &id, int64_t timestamp)
{
    std::string key = SyncKey(id, timestamp);
    if (seenSyncKeys.count(key)) return true;
    // The smallest key goes, not the oldest: a content may come again.
    if (seenSyncKeys.size() >= kMaxSyncKeys) seenSyncKeys.erase(seenSyncKeys.begin());
    seenSyncKeys.insert(std::move(key));
    return false;
}

void ZoVideoDisplay::CollectSyncContent(const std::shared_ptr<ZoFrame> &frame, std::vector<std::string> &contents)
{
    if (!frame) return;
    const SyncItemList &items = frame->syncItems;
    // A frame led by a type-5 content of another id starts a new batch.
    if (!items.empty() && items.front().type == kSeiTypeUserData && items.front().id != lastSyncBatchId) {
        seenSyncKeys.clear();
        lastSyncBatchId = items.front().id;
    }
    if (!syncContentCb.load()) return;
    try {
        Json::Value fresh(Json::arrayValue);
        for (const SyncItem &item : items) {
            if (item.type == kSeiTypeRawText)
                contents.push_back(item.content);
            else if (item.type == kSeiTypeUserData && !IsDuplicateSyncContent(item.id, item.timestamp))
                fresh.append(Json::Value(item.content));
        }
        if (!fresh.empty()) contents.push_back(CompactJson(fresh));
    } catch (const std::exception &) {
        // Out of memory: this draw's contents are lost, the refresh goes on.
        contents.clear();
        Cos_LogPrintf("ZoVideoDisplay::CollectSyncContent", __LINE__, "ZOPRESENTER", COS_LOG_ERR,
                      "Sync content dropped");
    }
}

void ZoVideoDisplay::DispatchSyncContent(const std::shared_ptr<ZoFrame> &frame)
{
    CallOuts out;
    CollectSyncContent(frame, out.syncContents);
    Deliver(out);
}

} // namespace movira
