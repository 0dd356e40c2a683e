/*
 * Checks the queue that hands decoded frames to a presenter, first its return codes state by
 * state, then its behaviour under abort, restart and two threads. In the calls that return a code,
 * 1 means success, 0 that there is nothing to give and -1 that the queue was aborted. Test frames
 * can carry a buffer whose free callback raises a global counter, which lets the ownership tests
 * see when the last reference goes. Blocking calls run on threads of their own while the test
 * thread pushes, takes or aborts.
 */
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "decoder/ZoFrameQueue.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace movira {
namespace {

using namespace std::chrono_literals;
using FramePtr = std::shared_ptr<ZoFrame>;

// A frame whose picture buffer counts its release.
std::atomic<int> g_released{0};
// Replaces FFmpeg's default free function for the buffer, so it has to free the data itself. It
// runs once the last reference to the buffer is gone.
void CountRelease(void *, uint8_t *data)
{
    g_released.fetch_add(1);
    av_free(data);
}
FramePtr CountedFrame(int32_t serial = 1)
{
    auto f = std::make_shared<ZoFrame>();
    f->serial = serial;
    uint8_t *data = static_cast<uint8_t *>(av_malloc(64));
    f->frame->buf[0] = av_buffer_create(data, 64, CountRelease, nullptr, 0);
    f->frame->data[0] = data;
    return f;
}

TEST(FrameQueue, CapacityIsClampedToSixteen)
{
    const struct {
        int32_t capacity, expected;
    } cases[] = {{3, 3}, {9, 9}, {16, 16}, {17, 16}, {INT_MAX, 16}};
    for (const auto &c : cases) {
        ZoFrameQueue q(c.capacity, true);
        EXPECT_TRUE(q.initialized);
        EXPECT_EQ(q.maxSize, c.expected) << "capacity " << c.capacity;
    }
}

TEST(FrameQueue, PeekResultsByState)
{
    enum State { Empty, One, Two, AbortedWithLast };
    const struct {
        State state;
        int32_t peek, peekNext, peekLast;
    } cases[] = {
        {Empty, 0, 0, 0},
        {One, 1, 0, 0},
        {Two, 1, 1, 0},
        {AbortedWithLast, -1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        ZoFrameQueue q(3, true);
        FramePtr a = CountedFrame(), b = CountedFrame(), kept = CountedFrame();
        if (c.state == One) q.Push(a);
        if (c.state == Two) {
            q.Push(a);
            q.Push(b);
        }
        // One frame has gone through Next and is kept as last, yet PeekLast still returns -1: the
        // aborted state comes before what the queue holds.
        if (c.state == AbortedWithLast) {
            q.Push(kept);
            q.Next();
            q.Abort();
        }
        // A frame that is never queued, so an out still equal to it proves that the call left its
        // argument alone.
        const FramePtr sentinel = CountedFrame();
        FramePtr out = sentinel;
        EXPECT_EQ(q.Peek(out), c.peek);
        EXPECT_EQ(out, c.peek == 1 ? a : sentinel);
        out = sentinel;
        EXPECT_EQ(q.PeekNext(out), c.peekNext);
        EXPECT_EQ(out, c.peekNext == 1 ? b : sentinel);
        out = sentinel;
        EXPECT_EQ(q.PeekLast(out), c.peekLast);
        // A 0 of PeekLast hands out the empty last frame; -1 leaves the holder.
        EXPECT_EQ(out, c.peekLast == -1 ? sentinel : nullptr);
    }
}

TEST(FrameQueue, NextKeepsTheLastFrameOnlyWhenAsked)
{
    for (bool keepLast : {true, false}) {
        SCOPED_TRACE(keepLast);
        ZoFrameQueue q(3, keepLast);
        FramePtr out;
        EXPECT_EQ(q.PeekLast(out), 0) << "before any Next";
        FramePtr a = CountedFrame();
        q.Push(a);
        EXPECT_EQ(q.Next(), 1);
        EXPECT_EQ(q.Size(), 0);
        EXPECT_EQ(q.PeekLast(out), keepLast ? 1 : 0);
        EXPECT_EQ(out, keepLast ? a : nullptr);
        EXPECT_EQ(q.Next(), 0) << "empty";
    }
}

TEST(FrameQueue, AbortEmptiesButKeepsLastAndRestartKeepsLaterFrames)
{
    ZoFrameQueue q(3, true);
    q.Push(CountedFrame());
    q.Next();
    q.Push(CountedFrame());
    q.Push(CountedFrame());
    q.Abort();
    EXPECT_EQ(q.Size(), 0);
    // Read straight from the member, since PeekLast returns -1 for as long as the queue is
    // aborted.
    EXPECT_NE(q.last, nullptr);
    EXPECT_EQ(q.WaitWritable(), -1);

    // The plain Push still appends, and Next still takes from an aborted queue.
    q.Push(CountedFrame());
    q.Push(CountedFrame());
    EXPECT_EQ(q.Size(), 2);
    // Takes the first of the two late frames and makes it last. The second must survive Restart,
    // so afterwards Size is 1 and both Peek and PeekLast return 1.
    EXPECT_EQ(q.Next(), 1);
    q.Restart();
    EXPECT_EQ(q.Size(), 1);
    FramePtr out;
    EXPECT_EQ(q.Peek(out), 1);
    EXPECT_EQ(q.PeekLast(out), 1);
}

TEST(FrameQueue, DecoderAppendAfterAbortIsDropped)
{
    g_released = 0;
    ZoFrameQueue q(3, true);
    // The 1 reserves nothing: it tells that there was room and no abort at that moment, so the
    // append has to check for the abort again.
    ASSERT_EQ(q.WaitWritable(), 1);
    q.Abort(); // the stop lands between the wait and the append
    {
        FramePtr late = CountedFrame();
        EXPECT_EQ(q.PushUnlessAborted(late), -1);
    }
    q.Restart();
    EXPECT_EQ(q.Size(), 0) << "a frame of the old run would be shown first";
    // late went out of scope above, so a count of 1 shows that the refused frame left no reference
    // in the queue.
    EXPECT_EQ(g_released.load(), 1);
    EXPECT_EQ(q.PushUnlessAborted(CountedFrame()), 1);
    EXPECT_EQ(q.Size(), 1);
}

TEST(FrameQueue, WaitWritableBlocksUntilAFrameIsTaken)
{
    ZoFrameQueue q(3, true);
    for (int i = 0; i < 3; ++i) q.Push(CountedFrame());
    // The future is declared after the queue and so destroyed before it; as it comes from
    // std::async, its destructor waits for the thread, which therefore can't outlive q.
    auto waiter = std::async(std::launch::async, [&q] { return q.WaitWritable(); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "full queue";
    q.Next();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
}

TEST(FrameQueue, AbortWakesBlockedWaitsOnBothSides)
{
    ZoFrameQueue full(3, true);
    for (int i = 0; i < 3; ++i) full.Push(CountedFrame());
    ZoFrameQueue empty(3, true);
    auto writer = std::async(std::launch::async, [&full] { return full.WaitWritable(); });
    auto reader = std::async(std::launch::async, [&empty] {
        FramePtr out;
        return empty.PeekReadable(out);
    });
    // Gives both threads time to block. One that is later than this meets an aborted queue and has
    // to return -1 all the same.
    std::this_thread::sleep_for(50ms);
    full.Abort();
    empty.Abort();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), -1);
    EXPECT_EQ(reader.get(), -1);
}

TEST(FrameQueue, PeekReadableWaitsForAPush)
{
    ZoFrameQueue q(3, true);
    FramePtr pushed = CountedFrame();
    auto reader = std::async(std::launch::async, [&q] {
        FramePtr out;
        return q.PeekReadable(out) == 1 ? out : nullptr;
    });
    std::this_thread::sleep_for(20ms);
    q.Push(pushed);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), pushed);
}

TEST(FrameQueue, EveryFrameIsReleasedOnceWhoeverLetsGoLast)
{
    enum Path { ReplacedInLast, DroppedByAbort, DroppedByDestructor, HeldByPresenter };
    for (Path path : {ReplacedInLast, DroppedByAbort, DroppedByDestructor, HeldByPresenter}) {
        SCOPED_TRACE(static_cast<int>(path));
        g_released = 0;
        FramePtr presenterCopy;
        {
            ZoFrameQueue q(3, true);
            q.Push(CountedFrame());
            q.Push(CountedFrame());
            if (path == ReplacedInLast) {
                q.Next();
                q.Next();
                EXPECT_EQ(g_released.load(), 1) << "the first last frame is let go when replaced";
            }
            if (path == DroppedByAbort) {
                q.Abort();
                EXPECT_EQ(g_released.load(), 2);
            }
            // The copy holds the first frame and last ends up holding the second, so two Next
            // calls release nothing. The queue's destructor then frees the second, giving 1, and
            // the reset frees the first, giving 2.
            if (path == HeldByPresenter) {
                q.Peek(presenterCopy);
                q.Next();
                q.Next();
                EXPECT_EQ(g_released.load(), 0) << "still held as the presenter's frame";
            }
        }
        EXPECT_EQ(g_released.load(), path == HeldByPresenter ? 1 : 2);
        presenterCopy.reset();
        EXPECT_EQ(g_released.load(), 2);
    }
}

TEST(FrameQueue, ConcurrentProducerAndConsumerPassEveryFrameInOrder)
{
    ZoFrameQueue q(3, true);
    constexpr int kFrames = 2000;
    std::thread producer([&q] {
        for (int i = 0; i < kFrames; ++i) {
            if (q.WaitWritable() < 0) return;
            auto f = std::make_shared<ZoFrame>();
            f->serial = i;
            // This is the sole producer, so the room reported by WaitWritable can't be taken by
            // another thread before the append.
            q.PushUnlessAborted(f);
        }
    });
    int expected = 0;
    for (; expected < kFrames; ++expected) {
        FramePtr f;
        ASSERT_EQ(q.PeekReadable(f), 1);
        ASSERT_EQ(f->serial, expected);
        ASSERT_LE(q.Size(), 3);
        q.Next();
    }
    producer.join();
    EXPECT_EQ(q.Size(), 0);
}

} // namespace
} // namespace movira
