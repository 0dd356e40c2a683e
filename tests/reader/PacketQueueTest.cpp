#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ReaderTestKit.h"
#include "reader/ZoPacketQueue.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace movira;
using namespace movira::test;
using namespace std::chrono_literals;

namespace {

struct StartedQueue {
    std::shared_ptr<ZoSerial> serial = std::make_shared<ZoSerial>();
    ZoPacketQueue queue{3, serial};

    explicit StartedQueue(int32_t serialValue = 1)
    {
        serial->Set(serialValue);
        queue.Start();
        queue.PacketQueueFlush();
    }
    int32_t Put(const std::shared_ptr<ZoPacket> &entry)
    {
        queue.Lock();
        int32_t r = queue.PacketQueuePutPrivate(entry);
        queue.Unlock();
        return r;
    }
    std::shared_ptr<ZoPacket> Take()
    {
        std::shared_ptr<ZoPacket> out;
        EXPECT_EQ(queue.PacketQueueGet(out, 0), 1);
        return out;
    }
};

std::shared_ptr<ZoPacket> WithNewExtradata(std::shared_ptr<ZoPacket> entry)
{
    uint8_t *side = av_packet_new_side_data(&entry->pkt, AV_PKT_DATA_NEW_EXTRADATA, 8);
    EXPECT_NE(side, nullptr);
    return entry;
}

} // namespace

TEST(PacketQueue, NewQueueIsAbortedAndRefusesEverything)
{
    auto serial = std::make_shared<ZoSerial>();
    ZoPacketQueue queue(0, serial);
    ASSERT_TRUE(queue.valid);
    queue.Lock();
    EXPECT_EQ(queue.PacketQueuePutPrivate(MakeCountedPacket(1, 1, 10)), -1);
    queue.Unlock();
    EXPECT_EQ(queue.PacketQueuePutNullPacket(), -1);
    std::shared_ptr<ZoPacket> out;
    EXPECT_EQ(queue.PacketQueueGet(out, 1), -1);
    EXPECT_EQ(queue.PacketQueueFlushByPts(100, true), -1);
    queue.PacketQueueFlush();
    EXPECT_EQ(queue.PacketCount(), 0) << "a flush of an aborted queue only empties it";
    EXPECT_EQ(queue.Size(), 0);
    EXPECT_EQ(queue.Duration(), 0);
    EXPECT_EQ(queue.LastInPts(), AV_NOPTS_VALUE);
    EXPECT_EQ(queue.LastOutPts(), AV_NOPTS_VALUE);
}

TEST(PacketQueue, StartLeavesOneFlushEntryWithTheSharedSerial)
{
    StartedQueue q(7);
    EXPECT_EQ(q.queue.PacketCount(), 1);
    EXPECT_EQ(q.queue.Size(), 16);
    EXPECT_EQ(q.queue.LastInPts(), AV_NOPTS_VALUE);
    auto entry = q.Take();
    EXPECT_TRUE(entry->IsFlush());
    EXPECT_EQ(entry->serial, 7);
    EXPECT_EQ(q.queue.Size(), 0);
    std::shared_ptr<ZoPacket> out;
    EXPECT_EQ(q.queue.PacketQueueGet(out, 0), 0) << "empty and not blocking";
}

TEST(PacketQueue, NullEntryMarksTheEndOfInput)
{
    StartedQueue q;
    q.Take();
    ASSERT_EQ(q.queue.PacketQueuePutNullPacket(), 0);
    auto entry = q.Take();
    EXPECT_TRUE(entry->IsNull());
    EXPECT_FALSE(entry->IsFlush());
    EXPECT_EQ(entry->pkt.data, nullptr);
    EXPECT_EQ(entry->pkt.size, 0);
    EXPECT_EQ(entry->pkt.stream_index, 3);
    EXPECT_EQ(entry->pkt.pts, 0);
    EXPECT_EQ(q.queue.LastOutPts(), 0);
}

TEST(PacketQueue, EntriesCarryTheSerialOfTheFlushBeforeThem)
{
    StartedQueue q(1);
    q.Put(MakeCountedPacket(10, 1, 10));
    q.serial->Increment(); // the shared counter moves on before the next flush
    q.Put(MakeCountedPacket(20, 1, 10));
    q.queue.PacketQueueFlush(); // drops both, stamps serial 2 from here on
    q.Put(MakeCountedPacket(30, 1, 10));
    q.serial->Increment();
    q.Put(MakeCountedPacket(40, 1, 10));

    std::vector<std::pair<bool, int32_t>> seen;
    std::shared_ptr<ZoPacket> out;
    while (q.queue.PacketQueueGet(out, 0) == 1) seen.emplace_back(out->IsFlush(), out->serial);
    // The starting flush and packets 10 and 20 were dropped by the second flush.
    const std::vector<std::pair<bool, int32_t>> expected{{true, 2}, {false, 2}, {false, 2}};
    EXPECT_EQ(seen, expected);
}

TEST(PacketQueue, SizeAndDurationFollowTheEntries)
{
    StartedQueue q;
    q.Take();
    q.Put(MakeCountedPacket(10, 40, 100));
    q.Put(MakeCountedPacket(50, 40, 200));
    EXPECT_EQ(q.queue.Size(), 100 + 16 + 200 + 16);
    EXPECT_EQ(q.queue.Duration(), 80);
    EXPECT_EQ(q.queue.LastInPts(), 50);
    q.Take();
    EXPECT_EQ(q.queue.Size(), 216);
    EXPECT_EQ(q.queue.Duration(), 40);
    EXPECT_EQ(q.queue.LastOutPts(), 10);
    q.queue.PacketQueueAbort();
    EXPECT_EQ(q.queue.Size(), 0);
    EXPECT_EQ(q.queue.Duration(), 0);
    EXPECT_EQ(q.queue.LastOutPts(), 10) << "an abort leaves the marks";
    EXPECT_EQ(q.queue.LastInPts(), 50);
}

// One queue content per row: what is queued (front first), the drop's target
// and kind, and what must be left.
struct FlushByPtsCase {
    const char *name;
    std::vector<int64_t> pts;  // AV_NOPTS_VALUE: a flush entry; -2: a null entry
    int extradataAt;           // index of the entry with new codec parameters, -1 none
    int64_t target;
    bool isVideo;
    int32_t dropped;
    int64_t frontPtsAfter;     // pts of the front entry afterwards, or -3 when empty
    int64_t lastOutAfter;
    int keepLines;             // "live pursuit keep video frame with new extradata"
};

void PrintTo(const FlushByPtsCase &c, std::ostream *os) { *os << c.name; }

class PacketQueueFlushByPts : public ::testing::TestWithParam<FlushByPtsCase> {};

TEST_P(PacketQueueFlushByPts, DropsTheOlderFrontEntries)
{
    const FlushByPtsCase &c = GetParam();
    LogCapture log(std::string("flushbypts-") + c.name);
    StartedQueue q;
    q.Take(); // the starting flush entry; marks now NOPTS
    const int64_t lastOutBefore = q.queue.LastOutPts();
    int64_t size = 0, duration = 0;
    for (size_t i = 0; i < c.pts.size(); ++i) {
        std::shared_ptr<ZoPacket> entry;
        if (c.pts[i] == AV_NOPTS_VALUE) {
            entry = ZoPacket::MakeFlush();
        } else if (c.pts[i] == -2) {
            entry = std::make_shared<ZoPacket>();
        } else {
            entry = MakeCountedPacket(c.pts[i], 10, 50);
            if (static_cast<int>(i) == c.extradataAt) entry = WithNewExtradata(entry);
        }
        q.Put(entry);
    }
    const int released = ReleasedBuffers();
    EXPECT_EQ(q.queue.PacketQueueFlushByPts(c.target, c.isVideo), c.dropped);
    EXPECT_EQ(ReleasedBuffers() - released, c.dropped) << "each dropped packet released once";

    q.queue.Lock();
    for (const auto &entry : q.queue.packets) {
        size += entry->pkt.size + 16;
        duration += entry->pkt.duration;
    }
    const size_t left = q.queue.packets.size();
    const int64_t front = left ? q.queue.packets.front()->pkt.pts : -3;
    q.queue.Unlock();
    EXPECT_EQ(left, c.pts.size() - c.dropped);
    EXPECT_EQ(front, c.frontPtsAfter);
    EXPECT_EQ(q.queue.Size(), size);
    EXPECT_EQ(q.queue.Duration(), duration);
    EXPECT_EQ(q.queue.LastOutPts(), c.dropped ? c.lastOutAfter : lastOutBefore);
    EXPECT_EQ(log.Count("live pursuit keep video frame with new extradata"), c.keepLines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketQueueFlushByPts,
    ::testing::Values(
        FlushByPtsCase{"video_stops_at_new_extradata", {10, 20, 30}, 1, 40, true, 1, 20, 10, 1},
        FlushByPtsCase{"audio_ignores_extradata", {10, 20, 30}, 1, 40, false, 3, -3, 30, 0},
        FlushByPtsCase{"target_before_queue", {10, 20, 30}, -1, 10, true, 0, 10, 0, 0},
        FlushByPtsCase{"target_inside_queue", {10, 20, 30}, -1, 25, true, 2, 30, 20, 0},
        FlushByPtsCase{"target_after_queue", {10, 20, 30}, -1, 1000, true, 3, -3, 30, 0},
        FlushByPtsCase{"empty_queue", {}, -1, 1000, true, 0, -3, 0, 0},
        // A flush or null entry is kept: losing one would skip the decoder's
        // codec flush or its drain at the end of the input.
        FlushByPtsCase{"flush_entry_at_front_is_kept", {AV_NOPTS_VALUE, 10, 20}, -1, 1000, false, 0,
                       AV_NOPTS_VALUE, 0, 0},
        FlushByPtsCase{"stops_at_flush_entry", {10, AV_NOPTS_VALUE, 20}, -1, 1000, true, 1, AV_NOPTS_VALUE, 10, 0},
        FlushByPtsCase{"stops_at_null_entry", {10, 20, -2}, -1, 1000, false, 2, 0, 20, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PacketQueue, SharedEntryIsReleasedOnceByItsLastHolder)
{
    const int before = ReleasedBuffers();
    std::shared_ptr<ZoPacket> readerCopy, decoderCopy;
    {
        StartedQueue q;
        readerCopy = MakeCountedPacket(1, 1, 32);
        q.Put(readerCopy);
        q.Take();
        q.queue.PacketQueueGet(decoderCopy, 0);
        ASSERT_EQ(decoderCopy, readerCopy);
        q.Put(MakeCountedPacket(2, 1, 32)); // left in the queue at its end
    }
    EXPECT_EQ(ReleasedBuffers() - before, 1) << "the queue's own entry goes with the queue";
    readerCopy.reset();
    EXPECT_EQ(ReleasedBuffers() - before, 1);
    decoderCopy.reset();
    EXPECT_EQ(ReleasedBuffers() - before, 2);

    // A flush entry's release touches nothing.
    const AVPacket saved = flush_pkt;
    ZoPacket::MakeFlush().reset();
    EXPECT_EQ(std::memcmp(&saved, &flush_pkt, sizeof saved), 0);
}

TEST(PacketQueue, FlushPacketIsReadyBeforeAnyQueueExists)
{
    // Checked in a process that has made no queue yet: a null entry must never
    // look like a flush entry.
    ZoPacket entry;
    EXPECT_NE(flush_pkt.data, nullptr);
    EXPECT_FALSE(entry.IsFlush());
    EXPECT_EQ(flush_pkt.pts, AV_NOPTS_VALUE);
    EXPECT_EQ(flush_pkt.dts, AV_NOPTS_VALUE);
    EXPECT_EQ(flush_pkt.size, 0);
    EXPECT_EQ(flush_pkt.buf, nullptr);
    EXPECT_TRUE(ZoPacket::MakeFlush()->IsFlush());
}

TEST(PacketQueue, BlockingGetWakesForPutAndForAbort)
{
    StartedQueue q;
    q.Take();
    auto waitOne = [&] {
        return std::async(std::launch::async, [&] {
            std::shared_ptr<ZoPacket> out;
            int32_t r = q.queue.PacketQueueGet(out, 1);
            return std::make_pair(r, out ? out->pkt.pts : -1);
        });
    };
    auto first = waitOne();
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "must block on an empty queue";
    q.Put(MakeCountedPacket(77, 1, 8));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), std::make_pair(1, int64_t{77}));

    auto second = waitOne();
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    q.queue.PacketQueueAbort();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get().first, -1);
}

TEST(PacketQueue, ConcurrentPutAndGetKeepOrderAndReleaseEveryPacketOnce)
{
    constexpr int kPackets = 3000;
    const int before = ReleasedBuffers();
    {
        StartedQueue q;
        q.Take();
        std::thread producer([&] {
            for (int i = 0; i < kPackets; ++i) {
                q.Put(MakeCountedPacket(i, 1, 16));
                if (i == kPackets / 2) q.queue.PacketQueueFlush();
            }
            q.queue.PacketQueuePutNullPacket();
        });
        int64_t lastPts = -1;
        int taken = 0;
        bool ordered = true;
        for (;;) {
            std::shared_ptr<ZoPacket> out;
            ASSERT_EQ(q.queue.PacketQueueGet(out, 1), 1);
            if (out->IsNull()) break;
            if (out->IsFlush()) continue;
            ordered = ordered && out->pkt.pts > lastPts;
            lastPts = out->pkt.pts;
            ++taken;
        }
        producer.join();
        EXPECT_TRUE(ordered);
        EXPECT_LE(taken, kPackets);
        // At least the packets put after the flush (it may drop every earlier one).
        EXPECT_GE(taken, kPackets - kPackets / 2 - 1);
    }
    EXPECT_EQ(ReleasedBuffers() - before, kPackets);
}

TEST(PacketQueue, AbortDuringTrafficReleasesEverything)
{
    const int before = ReleasedBuffers();
    int produced = 0;
    {
        StartedQueue q;
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            while (!stop) {
                q.Put(MakeCountedPacket(produced, 1, 16));
                ++produced;
            }
        });
        std::thread consumer([&] {
            std::shared_ptr<ZoPacket> out;
            while (q.queue.PacketQueueGet(out, 1) == 1) out.reset();
        });
        std::this_thread::sleep_for(20ms);
        q.queue.PacketQueueAbort(); // ends the consumer
        consumer.join();
        stop = true;
        producer.join();
    }
    EXPECT_EQ(ReleasedBuffers() - before, produced);
}
