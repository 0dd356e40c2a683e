#pragma once
// Queue of compressed packets from the read thread to one decoder. Every
// operation runs under the queue's own mutex; entries removed in bulk are
// released after the lock is given up.
#include <cstdint>
#include <deque>
#include <memory>

#include "reader/SdlDeleters.h"
#include "reader/ZoPacket.h"
#include "reader/ZoSerial.h"

namespace movira {

class ZoPacketQueue {
public:
    ZoPacketQueue(int32_t streamIndex, std::shared_ptr<ZoSerial> sharedSerial);
    ~ZoPacketQueue();
    ZoPacketQueue(const ZoPacketQueue &) = delete;
    ZoPacketQueue &operator=(const ZoPacketQueue &) = delete;

    // Caller holds mutex. 0 queued, -1 refused (aborted or null entry).
    int32_t PacketQueuePutPrivate(const std::shared_ptr<ZoPacket> &entry);
    // Queues an end-of-input entry (null data, size 0, pts 0).
    int32_t PacketQueuePutNullPacket();
    // 1 taken, 0 empty and not blocking, -1 aborted.
    int32_t PacketQueueGet(std::shared_ptr<ZoPacket> &out, int32_t block);
    // Empties the queue and queues one flush entry (refused when aborted).
    void PacketQueueFlush();
    // Refuses further puts, empties the queue and wakes a blocked get.
    void PacketQueueAbort();
    // Drops front entries older than targetPts; -1 when aborted.
    int32_t PacketQueueFlushByPts(int64_t targetPts, bool isVideo);

    // Clears abortRequest and wakes waiters; the reader then calls PacketQueueFlush.
    void Start();

    // Locked reads of the counters, for other threads.
    int32_t PacketCount() const;
    int32_t Size() const;
    int64_t Duration() const;
    bool IsAborted() const;
    int64_t LastOutPts() const;
    int64_t LastInPts() const;

    void Lock() const { SDL_LockMutex(mutex.get()); }
    void Unlock() const { SDL_UnlockMutex(mutex.get()); }

    static constexpr int32_t kEntryCharge = 16; // fixed bytes counted per entry

    std::deque<std::shared_ptr<ZoPacket>> packets;
    SdlMutexPtr mutex;
    SdlCondPtr cond;
    int32_t streamIndex = -1;
    uint8_t valid = 0;
    int32_t size = 0;
    int64_t duration = 0;
    uint8_t abortRequest = 1;
    int32_t serial = 0;
    std::shared_ptr<ZoSerial> sharedSerial;
    int64_t lastOutPts = AV_NOPTS_VALUE;
    int64_t lastInPts = AV_NOPTS_VALUE;

private:
    // One value read under the queue's lock.
    template <typename Read>
    auto ReadLocked(Read read) const
    {
        Lock();
        auto value = read();
        Unlock();
        return value;
    }
    void RemoveEntryAccounting(const ZoPacket &entry);
};

} // namespace movira
