// Pipes and devices read without blocking in the kernel: which paths take this
// input, how a pipe's end is told from a writer not there yet, and that a wait
// ends when the interrupt callback asks.
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/PollingFileInput.h"
#include "support/TestSupport.h"

namespace movira::test {
namespace {

// Asks to stop after a number of calls: a wait that should have ended by itself
// ends so instead of hanging, and shows as AVERROR_EXIT.
struct Interrupt {
    int stopAfter;
    std::atomic<int> calls{0};
    static int Callback(void *opaque)
    {
        auto *self = static_cast<Interrupt *>(opaque);
        return self->calls.fetch_add(1) + 1 >= self->stopAfter;
    }
    AVIOInterruptCB Cb() { return AVIOInterruptCB{&Interrupt::Callback, this}; }
};

// A new named pipe in a directory of its own.
std::string Fifo(const std::string &name)
{
    const std::string path = ScratchDir("polling-input-" + name) + "/fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

TEST(CorePollingFileInput, TakesLocalPipesAndDevicesOnly)
{
    const std::string fifo = Fifo("needed");
    const std::string file = fifo + ".ts";
    std::ofstream(file) << "x";
    const std::pair<std::string, bool> cases[] = {
        {fifo, true},
        {"file:" + fifo, true},
        {"/dev/null", true},
        {file, false},
        {fifo + ".missing", false},
        {"pipe:0", false},
        {"http://h/" + fifo, false},
    };
    for (const auto &[url, needed] : cases) EXPECT_EQ(PollingFileInput::Needed(url), needed) << url;
}

TEST(CorePollingFileInput, APipeEndsWhenItsWriterLeavesAndWaitsForTheFirst)
{
    struct Case {
        const char *name;
        bool writerComes;
        std::string sent;
        int stopAfter; // interrupt calls, 10 ms apart
        std::string read;
        int end; // what the read after the data gives
    };
    const Case cases[] = {
        {"data, then the writer leaves", true, "abc", 500, "abc", AVERROR_EOF},
        {"the writer leaves without data", true, "", 500, "", AVERROR_EOF},
        {"no writer yet: waits until interrupted", false, "", 20, "", AVERROR_EXIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Fifo("pipe");
        Interrupt interrupt{c.stopAfter};
        std::unique_ptr<PollingFileInput> input = PollingFileInput::Open(path, interrupt.Cb());
        ASSERT_TRUE(input) << "opened without a writer";
        if (c.writerComes) {
            const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            if (!c.sent.empty()) {
                ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
            }
            close(fd);
        }
        unsigned char buf[64];
        std::string got;
        int r;
        while ((r = avio_read(input->Io(), buf, sizeof buf)) > 0) got.append(reinterpret_cast<char *>(buf), r);
        EXPECT_EQ(got, c.read);
        EXPECT_EQ(r, c.end);
        if (!c.writerComes) {
            EXPECT_GE(interrupt.calls.load(), c.stopAfter) << "it waited";
        }
    }
}

TEST(CorePollingFileInput, ADevicesEmptyReadIsItsEnd)
{
    Interrupt interrupt{500};
    std::unique_ptr<PollingFileInput> input = PollingFileInput::Open("/dev/null", interrupt.Cb());
    ASSERT_TRUE(input);
    unsigned char buf[16];
    EXPECT_EQ(avio_read(input->Io(), buf, sizeof buf), AVERROR_EOF);
    EXPECT_EQ(interrupt.calls.load(), 0);
}

} // namespace
} // namespace movira::test
