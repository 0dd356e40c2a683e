#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/vexd_sdk/vexd_stub.h"

namespace {

int AnsweringSink(AVFormatContext *, int, void *, int) { return 7; }
int AnsweringLog(void *, int, const char *) { return 0; }

// Runs a test control on a thread of its own: a control that never returns
// shows as a time-out instead of hanging the test.
std::future<int> RunDetached(int (*control)())
{
    std::promise<int> promise;
    std::future<int> result = promise.get_future();
    std::thread([control, p = std::move(promise)]() mutable { p.set_value(control()); }).detach();
    return result;
}

// A link that was created but not opened has no worker: asking it to send a
// message or a log line must fail at once rather than wait for ever.
TEST(VexdStub, ControlsOnALinkNotOpenedYetFailInsteadOfWaiting)
{
    vexd_stub_reset();
    const VexdApiFuncs *api = getVexdApiFuncs(1);
    ASSERT_NE(api, nullptr);
    int context = 0;
    api->set("MessageCallback", reinterpret_cast<void *>(&AnsweringSink));
    api->set("LogCallback", reinterpret_cast<void *>(&AnsweringLog));
    api->set("AVFormatContext", &context);
    void *link = api->create_link(nullptr);
    ASSERT_NE(link, nullptr);

    struct Case {
        const char *what;
        int (*control)();
    } const cases[] = {
        {"message", [] { return vexd_stub_emit_message(3); }},
        {"log line", [] { return vexd_stub_emit_log(32, "hello"); }},
    };
    for (const Case &c : cases) {
        std::future<int> result = RunDetached(c.control);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what << " never returned";
        EXPECT_EQ(result.get(), -1) << c.what;
    }

    ASSERT_EQ(api->open(link, "vexa://stub/a", "r"), 0);
    EXPECT_EQ(vexd_stub_emit_message(3), 7) << "once opened, the worker answers";
    api->set("AVFormatContext", nullptr);
    api->destroy_link(link);
}

} // namespace
