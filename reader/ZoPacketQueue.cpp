/*
 * Passes packets from the read thread to one decoder, first in first out, while keeping a running
 * byte size, a duration and the timestamps last queued and last taken. Additions go through one
 * private put, which stamps each entry with a generation number; removals either subtract an
 * entry's share from the totals or empty the queue and zero them. A queue begins aborted and
 * refuses puts until it is started. A flush leaves a marker entry behind, so the decoder meets the
 * new generation in order with the packets.
 */
#include "reader/ZoPacketQueue.h"

#include <utility>

#include "util/CosLog.h"

namespace movira {

namespace {
constexpr const char *kTag = "ZOSTREAMREADER";
}

ZoPacketQueue::ZoPacketQueue(int32_t streamIndexIn, std::shared_ptr<ZoSerial> sharedSerialIn)
    : mutex(SDL_CreateMutex()), cond(SDL_CreateCond()), streamIndex(streamIndexIn),
      sharedSerial(std::move(sharedSerialIn))
{
    if (!mutex) {
        Cos_LogPrintf("ZoPacketQueue::ZoPacketQueue", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateMutex() error");
        return;
    }
    if (!cond) {
        Cos_LogPrintf("ZoPacketQueue::ZoPacketQueue", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateCond() error");
        return;
    }
    // flush_pkt is set up at load time, so there is nothing to do for it here.
    valid = 1;
}

ZoPacketQueue::~ZoPacketQueue()
{
    // Flushing takes the lock, so it runs only when both the mutex and the condition were created.
    if (valid) PacketQueueFlush();
    // The mutex and condition go with their holders; remaining entries after them.
    std::deque<std::shared_ptr<ZoPacket>> rest;
    rest.swap(packets);
    cond.reset();
    mutex.reset();
    sharedSerial.reset();
}

void ZoPacketQueue::RemoveEntryAccounting(const ZoPacket &entry)
{
    // Must mirror the additions in PacketQueuePutPrivate: a 1000-byte packet adds 1016 there and
    // takes off 1016 here.
    size -= entry.pkt.size + kEntryCharge;
    duration -= entry.pkt.duration;
}

int32_t ZoPacketQueue::PacketQueuePutPrivate(const std::shared_ptr<ZoPacket> &entry)
{
    if (abortRequest || !entry) return -1;
    // The shared counter is read only at a flush entry. If it rises from 1 to 2, entries queued
    // before the flush still carry 1; the flush entry and those after it carry 2.
    if (entry->IsFlush()) serial = sharedSerial ? sharedSerial->Get() : 0;
    entry->serial = serial;
    packets.push_back(entry);
    size += entry->pkt.size + kEntryCharge;
    duration += entry->pkt.duration;
    // A flush entry sets this to AV_NOPTS_VALUE, which makes the reader's cached duration 0 until
    // a timed packet follows.
    lastInPts = entry->pkt.pts;
    SDL_CondSignal(cond.get());
    return 0;
}

int32_t ZoPacketQueue::PacketQueuePutNullPacket()
{
    auto entry = std::make_shared<ZoPacket>();
    entry->pkt.data = nullptr;
    entry->pkt.size = 0;
    entry->pkt.stream_index = streamIndex;
    Lock();
    int32_t ret = PacketQueuePutPrivate(entry);
    Unlock();
    return ret;
}

int32_t ZoPacketQueue::PacketQueueGet(std::shared_ptr<ZoPacket> &out, int32_t block)
{
    Lock();
    if (abortRequest) {
        Unlock();
        return -1;
    }
    // A wake-up does not promise an entry: Start also signals, and SDL may wake spuriously, so
    // emptiness is tested again.
    while (packets.empty()) {
        if (!block) {
            Unlock();
            return 0;
        }
        SDL_CondWait(cond.get(), mutex.get());
        if (abortRequest) {
            Unlock();
            return -1;
        }
    }
    std::shared_ptr<ZoPacket> entry = std::move(packets.front());
    packets.pop_front();
    RemoveEntryAccounting(*entry);
    lastOutPts = entry->pkt.pts;
    out = std::move(entry);
    Unlock();
    return 1;
}

void ZoPacketQueue::PacketQueueFlush()
{
    std::deque<std::shared_ptr<ZoPacket>> removed;
    Lock();
    removed.swap(packets);
    size = 0;
    duration = 0;
    // Queued under the same lock as the swap, so no other put can slip in ahead of the marker;
    // size is then 16.
    PacketQueuePutPrivate(ZoPacket::MakeFlush());
    Unlock();
    // 'removed' releases its packets here, outside the lock.
}

void ZoPacketQueue::PacketQueueAbort()
{
    std::deque<std::shared_ptr<ZoPacket>> removed;
    Lock();
    // Set under the mutex, so a getter cannot miss it between its test and its wait.
    abortRequest = 1;
    removed.swap(packets);
    size = 0;
    duration = 0;
    SDL_CondSignal(cond.get());
    Unlock();
}

int32_t ZoPacketQueue::PacketQueueFlushByPts(int64_t targetPts, bool isVideo)
{
    std::deque<std::shared_ptr<ZoPacket>> dropped;
    Lock();
    if (abortRequest) {
        Unlock();
        return -1;
    }
    while (!packets.empty()) {
        const ZoPacket &front = *packets.front();
        // With a target of 1000, fronts at 900 and 960 go and one at 1000 stops the loop, even if
        // older entries lie behind it. AV_NOPTS_VALUE is the lowest 64-bit value, so untimed
        // packets count as older.
        if (front.pkt.pts >= targetPts) break;
        // A flush or end-of-input entry is never dropped: losing one would skip
        // the decoder's codec flush or its drain at the end of the input.
        if (front.IsFlush() || front.IsNull()) break;
        if (isVideo && av_packet_get_side_data(&front.pkt, AV_PKT_DATA_NEW_EXTRADATA, nullptr)) {
            Cos_LogPrintf("ZoPacketQueue::PacketQueueFlushByPts", __LINE__, kTag, COS_LOG_INFO,
                          "live pursuit keep video frame with new extradata");
            break;
        }
        RemoveEntryAccounting(front);
        // Counts the dropped packet as taken, so the buffered span shrinks with it.
        lastOutPts = front.pkt.pts;
        dropped.push_back(std::move(packets.front()));
        packets.pop_front();
    }
    int32_t count = static_cast<int32_t>(dropped.size());
    Unlock();
    return count;
}

void ZoPacketQueue::Start()
{
    Lock();
    abortRequest = 0;
    SDL_CondSignal(cond.get());
    Unlock();
}

int32_t ZoPacketQueue::PacketCount() const
{
    // Each getter locks separately; values that must agree need one Lock around both reads.
    return ReadLocked([this] { return static_cast<int32_t>(packets.size()); });
}

int32_t ZoPacketQueue::Size() const { return ReadLocked([this] { return size; }); }
int64_t ZoPacketQueue::Duration() const { return ReadLocked([this] { return duration; }); }
bool ZoPacketQueue::IsAborted() const { return ReadLocked([this] { return abortRequest != 0; }); }
int64_t ZoPacketQueue::LastOutPts() const { return ReadLocked([this] { return lastOutPts; }); }
int64_t ZoPacketQueue::LastInPts() const { return ReadLocked([this] { return lastInPts; }); }

} // namespace movira
