// The stand-in real-time delivery SDK: the operation table, links with a
// worker thread each, recorded commands and test controls.
#include "platform/vexd_sdk/vexd_stub.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define VEXD_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kStubScheme[] = "vexa://stub/";

// One request carried out on a link's worker thread, waited for by the caller.
struct WorkerTask {
    std::function<int()> run;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = -1;
};

struct Link {
    VexdDecoderCallbacks callbacks{};
    std::string url;
    std::thread::id workerId;
    std::thread worker;
    std::mutex mutex; // guards tasks, stopping, frames
    std::condition_variable wake;
    std::deque<std::shared_ptr<WorkerTask>> tasks;
    std::deque<VexdFrame *> frames;
    bool stopping = false;
    std::atomic<bool> destroyed{false};
    int framesRead = 0; // read_frame is never concurrent for one link

    void WorkerLoop();
};

std::mutex gMutex; // guards everything below
VexdStubMode gMode;
std::vector<Link *> gLinks; // live links, oldest first
std::set<VexdFrame *> gOutstanding;
VexdStubStats gStats{};
std::map<std::pair<void *, std::string>, int> gCommands;

std::atomic<VexdMessageSink> gMessageSink{nullptr};
std::atomic<VexdLogSink> gLogSink{nullptr};
std::atomic<AVFormatContext *> gContext{nullptr};

VexdStubMode DefaultMode()
{
    VexdStubMode m{};
    m.open_result = 0;
    m.info_result = 0;
    m.has_audio = 1;
    m.has_video = 1;
    m.video_codec = 1;
    m.read_error_after = -1;
    return m;
}

struct ModeInit {
    ModeInit() { gMode = DefaultMode(); }
} gModeInit;

void FinishTask(WorkerTask &task, int result)
{
    std::lock_guard<std::mutex> lock(task.mutex);
    task.result = result;
    task.finished = true;
    task.done.notify_all();
}

void Link::WorkerLoop()
{
    for (;;) {
        std::shared_ptr<WorkerTask> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (stopping) break;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // No lock is held while a sink runs: the sink may call back into the SDK.
        if (destroyed.load()) {
            std::lock_guard<std::mutex> lock(gMutex);
            ++gStats.callbacks_after_destroy;
        }
        FinishTask(*task, task->run());
    }
    std::deque<std::shared_ptr<WorkerTask>> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        left.swap(tasks);
    }
    for (auto &t : left) FinishTask(*t, -1);
}

Link *NewestLinkLocked() { return gLinks.empty() ? nullptr : gLinks.back(); }

bool IsLiveLocked(void *link)
{
    return std::find(gLinks.begin(), gLinks.end(), static_cast<Link *>(link)) != gLinks.end();
}

// Runs fn on the newest link's worker and waits for its result.
int RunOnNewestWorker(std::function<int()> fn)
{
    auto task = std::make_shared<WorkerTask>();
    task->run = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        Link *link = NewestLinkLocked();
        if (!link) return -1;
        std::lock_guard<std::mutex> linkLock(link->mutex);
        // A link not opened yet has no worker that would ever finish the task.
        if (link->stopping || !link->worker.joinable()) return -1;
        link->tasks.push_back(task);
        link->wake.notify_one();
    }
    std::unique_lock<std::mutex> lock(task->mutex);
    task->done.wait(lock, [&] { return task->finished; });
    return task->result;
}

void FreeFrame(VexdFrame *frame)
{
    if (!frame) return;
    std::free(frame->data);
    delete frame;
}

// The table's operations.

int OpSet(const char *key, void *value)
{
    if (!key) return -1;
    if (std::strcmp(key, "MessageCallback") == 0) {
        gMessageSink.store(reinterpret_cast<VexdMessageSink>(value));
    } else if (std::strcmp(key, "AVFormatContext") == 0) {
        gContext.store(static_cast<AVFormatContext *>(value));
    } else if (std::strcmp(key, "LogCallback") == 0) {
        gLogSink.store(reinterpret_cast<VexdLogSink>(value));
    } else {
        return -1;
    }
    return 0;
}

void *OpCreateLink(const VexdDecoderCallbacks *cbs)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gMode.create_fails) return nullptr;
    auto *link = new Link;
    if (cbs) link->callbacks = *cbs;
    gLinks.push_back(link);
    ++gStats.live_links;
    ++gStats.links_created;
    return link;
}

int OpOpen(void *linkHandle, const char *url, const char *mode)
{
    (void)mode;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return -1;
        Link *link = static_cast<Link *>(linkHandle);
        if (!url || std::strncmp(url, kStubScheme, sizeof kStubScheme - 1) != 0) return -1;
        result = gMode.open_result;
        if (result != 0) return result;
        link->url = url;
        // Under both locks: the test controls look for a worker under them.
        std::lock_guard<std::mutex> linkLock(link->mutex);
        if (!link->worker.joinable()) {
            link->worker = std::thread([link] { link->WorkerLoop(); });
            link->workerId = link->worker.get_id();
        }
    }
    return 0;
}

void OpDestroyLink(void *linkHandle)
{
    Link *link = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return;
        link = static_cast<Link *>(linkHandle);
        gLinks.erase(std::find(gLinks.begin(), gLinks.end(), link));
        --gStats.live_links;
    }
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->stopping = true;
        link->wake.notify_all();
    }
    if (link->worker.joinable()) link->worker.join();
    link->destroyed.store(true);
    std::deque<VexdFrame *> frames;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        frames.swap(link->frames);
    }
    for (VexdFrame *f : frames) FreeFrame(f);
    delete link;
}

int OpCommand(void *linkHandle, const char *name, void *arg)
{
    if (!name) return -1;
    bool onWorker = false;
    VexdStubMode mode;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return -1;
        auto *link = static_cast<Link *>(linkHandle);
        onWorker = link->workerId == std::this_thread::get_id();
        ++gStats.command_count;
        ++gCommands[{linkHandle, name}];
        if (std::strcmp(name, "reload") == 0) {
            ++gStats.reload_count;
            if (onWorker) ++gStats.reload_on_worker;
        }
        mode = gMode;
    }
    if (std::strcmp(name, "getStreamInfo") == 0) {
        if (!arg) return -1;
        if (mode.info_result != 0) return mode.info_result;
        auto *info = static_cast<VexdStreamInfo *>(arg);
        info->has_audio = mode.has_audio;
        info->channels = 2;
        info->sample_rate = 48000;
        info->has_video = mode.has_video;
        info->video_codec = mode.video_codec;
        return 0;
    }
    return 0;
}

int OpReadFrame(VexdFrame **out, void *linkHandle)
{
    if (!out) return -1;
    *out = nullptr;
    Link *link = nullptr;
    int errorAfter = -1;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!IsLiveLocked(linkHandle)) return -1;
        link = static_cast<Link *>(linkHandle);
        errorAfter = gMode.read_error_after;
    }
    if (errorAfter >= 0 && link->framesRead >= errorAfter) return -5;
    VexdFrame *frame = nullptr;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        if (link->frames.empty()) return 0;
        frame = link->frames.front();
        link->frames.pop_front();
    }
    ++link->framesRead;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gOutstanding.insert(frame);
        gStats.outstanding_frames = static_cast<int>(gOutstanding.size());
    }
    *out = frame;
    return 0;
}

void OpReleaseFrame(VexdFrame *frame, void *linkHandle)
{
    (void)linkHandle;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!frame || gOutstanding.erase(frame) == 0) {
            ++gStats.bad_releases;
            return;
        }
        gStats.outstanding_frames = static_cast<int>(gOutstanding.size());
    }
    FreeFrame(frame);
}

const VexdApiFuncs kTable = {
    nullptr, OpSet, OpCreateLink, OpOpen, OpDestroyLink, OpCommand, OpReadFrame, OpReleaseFrame,
};

} // namespace

extern "C" {

VEXD_EXPORT const VexdApiFuncs *getVexdApiFuncs(int version)
{
    (void)version;
    std::lock_guard<std::mutex> lock(gMutex);
    return gMode.table_null ? nullptr : &kTable;
}

VEXD_EXPORT void vexd_stub_reset(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMode = DefaultMode();
    for (VexdFrame *f : gOutstanding) FreeFrame(f);
    gOutstanding.clear();
    int live = gStats.live_links;
    gStats = VexdStubStats{};
    gStats.live_links = live;
    gCommands.clear();
}

VEXD_EXPORT void vexd_stub_set_mode(const VexdStubMode *mode)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMode = mode ? *mode : DefaultMode();
}

VEXD_EXPORT VexdStubMode vexd_stub_default_mode(void) { return DefaultMode(); }

VEXD_EXPORT int vexd_stub_push_frame(int kind, int key, int64_t pts, int64_t dts, const uint8_t *bytes, int size)
{
    if (size < 0 || (size > 0 && !bytes)) return -1;
    auto *frame = new VexdFrame{};
    frame->data = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(frame->data, bytes, size);
    frame->size = size;
    frame->is_audio = kind == 1;
    frame->pts = pts;
    frame->dts = dts;
    frame->flags = key ? VEXD_FRAME_FLAG_KEY : 0;
    std::lock_guard<std::mutex> lock(gMutex);
    Link *link = NewestLinkLocked();
    if (!link) {
        FreeFrame(frame);
        return -1;
    }
    std::lock_guard<std::mutex> linkLock(link->mutex);
    link->frames.push_back(frame);
    return 0;
}

VEXD_EXPORT int vexd_stub_emit_message(int type)
{
    return RunOnNewestWorker([type] {
        VexdMessageSink sink = gMessageSink.load();
        AVFormatContext *ctx = gContext.load();
        if (!sink || !ctx) return -1;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            ++gStats.messages_sent;
        }
        return sink(ctx, type, nullptr, 0);
    });
}

VEXD_EXPORT int vexd_stub_emit_log(int level, const char *text)
{
    std::string copy = text ? text : "";
    return RunOnNewestWorker([level, copy] {
        VexdLogSink sink = gLogSink.load();
        if (!sink) return -1;
        return sink(nullptr, level, copy.c_str());
    });
}

VEXD_EXPORT VexdStubStats vexd_stub_stats(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gStats;
}

VEXD_EXPORT int vexd_stub_command_count(void *link, const char *name)
{
    if (!name) return 0;
    std::lock_guard<std::mutex> lock(gMutex);
    int n = 0;
    for (const auto &[key, count] : gCommands)
        if ((!link || key.first == link) && key.second == name) n += count;
    return n;
}

VEXD_EXPORT void *vexd_stub_newest_link(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return NewestLinkLocked();
}

} // extern "C"
