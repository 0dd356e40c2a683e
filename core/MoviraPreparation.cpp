// Movira: the preparation on the player thread, its supervision loop and the teardown.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include <thread>

#include "util/CosLog.h"
#include "util/ThreadStart.h"

#include "reader/ZoStreamReader.h"
#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoVideoDisplay.h"
#include "network/ZoGslb.h"

namespace movira {

// ---------------------------------------------------------------------------
// Preparation, the player thread and the teardown

int Movira::PrepareToPlay()
{
    if (prepared.load() || running.load()) {
        Cos_LogPrintf("Movira::PrepareToPlay", __LINE__, TAG, COS_LOG_ERR, "Shutdown should be called before prepare another play");
        return 1;
    }
    // A stop or failed start before this call must not cancel the new preparation.
    abortRequest = false;
    prepareCallMs = NowMs();
    running = true;
    unsigned long threadId = 0;
    SDL_Thread *thread = CreateThreadWithId(&Movira::PlayerThreadFunc, "player thread", this, threadId);
    // The old holder's thread has ended by now; releasing it joins it.
    playerThread.reset(thread);
    if (!thread) {
        Cos_LogPrintf("Movira::PrepareToPlay", __LINE__, TAG, COS_LOG_ERR, "SDL_CreateThread() player thread: %s", SDL_GetError());
        running = false;
        return 1;
    }
    Cos_LogPrintf("Movira::PrepareToPlay", __LINE__, TAG, COS_LOG_INFO, "SDL_CreateThread() player thread OK. Thread ID %lu.",
                  threadId);
    return 0;
}

int Movira::PlayerThreadFunc(void *opaque)
{
    auto *self = static_cast<Movira *>(opaque);
    if (!self->PrepareToPlayAsync()) return 0;
    if (!self->running.load()) {
        self->ShutdownAsync();
        return 0;
    }
    int k = 0;
    while (self->running.load()) {
        if (self->EndOfInput()) {
            if (!self->completedPosted.exchange(true)) self->Post(MVR_MSG_COMPLETED);
        } else {
            if (k == 5) self->AdjustPktQueue();
            k = (k == 5 ? 0 : k) + 1;
            self->completedPosted = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    self->ShutdownAsync();
    return 0;
}

bool Movira::EndOfInput()
{
    // A stopped playback has no end to report: its aborted queues count empty,
    // and the reader's end mark lasts until it reads again.
    if (!started.load() || abortRequest.load()) return false;
    if (!reader || !reader->eof.load()) return false;
    if (packetAccesses) {
        if (audioStream.index >= 0 && packetAccesses->getPacketCount(audioStream.index) > 0) return false;
        if (videoStream.index >= 0 && packetAccesses->getPacketCount(videoStream.index) > 0) return false;
    }
    if (audioDecoder && audioDecoder->frameQueue && audioDecoder->frameQueue->Size() > 0) return false;
    if (videoDecoder && videoDecoder->frameQueue && videoDecoder->frameQueue->Size() > 0) return false;
    return true;
}

bool Movira::PrepareToPlayAsync()
{
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "PrepareToPlayAsync enter");
    prepareStartMs = NowMs();

    auto fail = [this]() {
        ShutdownAsync();
        // Cleared before the message, so that the application may prepare again or shut down at once.
        running = false;
        if (abortRequest.load()) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_WARN, "Playing is canceled while preparing");
        } else {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "PrepareToPlay error");
            Post(MVR_MSG_ERROR);
        }
        return false;
    };

    if (url.empty()) return fail();
    gslbStartMs = NowMs();
    cdnType.clear();
    if ((isLiveDomain.load() || isVodDomain.load()) && !IsVexaUrl()) ScheduleUrl();

    parseStartMs = NowMs();
    if (!ParseStreamInfo() || abortRequest.load()) return fail();
    if (auto pastTest = preparationPastAbortTest.load()) pastTest(*this);
    parseEndMs = NowMs();

    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    Owned<ZoStreamReader> newReader = MakeOwned<ZoStreamReader>(ic, videoStream.index, audioStream.index);
    if (!newReader->valid) {
        Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Stream reader create error");
        newReader.reset();
        return fail();
    }
    // The time-out that the application set is its server's silence allowed: the
    // reader's own no-packet limit follows it for the inputs that FFmpeg is given
    // it for. FFmpeg's time-out alone may come only after a last packet, which
    // would start the reader's fixed 30 s again.
    const int timeoutSec = playbackTimeoutSec.load();
    if (playbackTimeoutSet.load() && timeoutSec > 0 && ServerSilenceOption(url))
        newReader->timeoutUs = int64_t{timeoutSec} * 1000000;
    reader = std::move(newReader);
    reader->seekFailedFn = [this] { SeekFailed(); };
    interruptReader = reader.get();
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "Stream reader created");

    std::shared_ptr<SDL_cond> continueReadCond = reader->continueReadCond;
    std::shared_ptr<ZoSerial> serial = reader->serial;
    packetAccesses = reader->GetPacketAccesses();

    if (audioStream.stream) {
        audioDecoder = MakeOwned<ZoAudioDecoder>(ic, audioStream.index, continueReadCond, serial, packetAccesses);
        if (!(audioDecoder->IsValid() && audioDecoder->Init() >= 0)) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_WARN, "Audio decoder create error");
            CloseStreamComponent(audioStream.index);
        }
    }
    if (videoStream.stream) {
        videoDecoder = MakeOwned<ZoVideoDecoder>(ic, videoStream.index, continueReadCond, serial, packetAccesses, !IsVodStream());
        if (!(videoDecoder->IsValid() && videoDecoder->Init() >= 0)) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_WARN, "Video decoder create error");
            CloseStreamComponent(videoStream.index);
        }
    }
    if (!audioDecoder && !videoDecoder) {
        Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Both audio and video decoders are NULL");
        return fail();
    }
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "Decoders created");

    std::shared_ptr<ZoClock> masterClock;
    if (audioDecoder) {
        AVCodecContext *codec = audioDecoder->codecContext;
        uint64_t layout = 0;
        int channels = 0, sampleRate = 0;
        if (codec) {
            layout = codec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? codec->ch_layout.u.mask : 0;
            channels = codec->ch_layout.nb_channels;
            sampleRate = codec->sample_rate;
        }
        audioRender = MakeOwned<ZoAudioRender>(serial, audioDecoder->GetFrameAccesses(), layout, channels, sampleRate);
        // Mute, volume and the callbacks reach the presenters with the hand-over below.
        if (audioRender->IsValid()) {
            masterClock = audioRender->GetClock();
            // A live input's sound must not start behind the live position
            // because the sound device was slow to begin.
            audioRender->SkipAudioOfALateStart(CatchesUpLive());
        } else {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Audio render create error");
            Post(MVR_MSG_AUDIO_DEVICE_OPEN_FAILED);
            CloseStreamComponent(audioStream.index);
        }
    }
    if (videoDecoder) {
        double maxFrameDuration = (ic->iformat && (ic->iformat->flags & AVFMT_TS_DISCONT)) ? 10.0 : 3600.0;
        videoDisplay = MakeOwned<ZoVideoDisplay>(serial, masterClock, videoDecoder->GetFrameAccesses(), maxFrameDuration);
        if (!videoDisplay->IsValid()) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Video display create error");
            CloseStreamComponent(videoStream.index);
        }
    }
    if (!audioRender && !videoDisplay) {
        Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Both audio and video presenters are NULL");
        return fail();
    }
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "Presenters created");

    // Every component posts through the player's one dispatcher.
    reader->messageFn.Set(messageFn);
    if (audioDecoder) audioDecoder->messageFn.Set(messageFn);
    if (videoDecoder) videoDecoder->messageFn.Set(messageFn);
    if (audioRender) audioRender->messageFn.Set(messageFn);
    if (videoDisplay) videoDisplay->messageFn.Set(messageFn);

    if (isLiveDomain.load() || isVodDomain.load()) CreateStatistic();

    // Settings changed while the components were being made reach them here,
    // before any API call may hand them on; one changed meanwhile is handed
    // over again. No lock is held: the render takes its device's lock.
    for (;;) {
        SettingVersions seen;
        {
            std::lock_guard<std::mutex> lock(componentLock);
            seen = settingVersions;
        }
        HandSettingsToComponents();
        std::lock_guard<std::mutex> lock(componentLock);
        if (settingVersions == seen) {
            prepared = true;
            break;
        }
    }
    preparedMs = NowMs();
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "PrepareToPlay OK");
    Post(MVR_MSG_PREPARED);
    return true;
}

void Movira::HandSettingsToComponents()
{
    if (audioRender) {
        audioRender->SetMute(mute.load());
        audioRender->volume = volume.load();
        audioRender->SetAudioFrameCallback(Handle(), audioFrameCb.load());
    }
    if (videoDisplay) {
        // Also an empty callback: a second pass must undo what the first handed over.
        videoDisplay->SetVideoFrameCallback(Handle(), videoFrameFormat.load(), videoFrameCb.load());
        videoDisplay->SetSyncContentCallback(Handle(), syncContentCb.load());
        // The window is handed over by Start, on the thread that will own it.
    }
}

// Asks the scheduling service for the best candidate of the URL and plays it in
// place of the application's URL; without one the application's URL stays.
void Movira::ScheduleUrl()
{
    auto client = MakeOwned<ZoGslb>(url);
    // A stop or shutdown makes the connection tests give up.
    client->stopRequested = [this] { return abortRequest.load(); };
    client->GetConfInf();
    const std::optional<ST_MVR_PULL_URL> best = client->BestCandidate();
    gslb = std::move(client);
    if (best && !best->url.empty()) {
        url = best->url;
        cdnType = best->cdnType;
    }
}

void Movira::CloseStreamComponent(int streamIndex)
{
    if (streamIndex == audioStream.index) {
        audioStream = MoviraStreamSlot{};
        audioRender.reset();
        audioDecoder.reset();
    } else if (streamIndex == videoStream.index) {
        videoStream = MoviraStreamSlot{};
        videoDisplay.reset();
        videoDecoder.reset();
    }
    if (reader) {
        if (streamIndex == reader->audioIndex) {
            reader->audioIndex = -1;
            reader->audioStream = nullptr;
            reader->audioQueue.reset();
        } else if (streamIndex == reader->videoIndex) {
            reader->videoIndex = -1;
            reader->videoStream = nullptr;
            reader->videoQueue.reset();
        }
    }
}

void Movira::ShutdownAsync()
{
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "ShutdownAsync enter");
    {
        // From here no API call reaches a component; those inside one end first.
        std::unique_lock<std::mutex> lock(componentLock);
        prepared = false;
        componentsIdle.wait(lock, [this] { return componentUsers == 0; });
    }
    pendingStep = 0;
    stepAwaitingSeek = false;
    statistic.reset();
    gslb.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Statistic and glsb destroyed");
    videoDisplay.reset();
    audioRender.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Presenters destroyed");
    // A decode thread waits in its packet queue: the reader's stop aborts the
    // queues before the decoders join their threads, also when a stop racing a
    // start left the reader reading, or the read thread ended by itself.
    if (reader) reader->StopRead();
    videoDecoder.reset();
    audioDecoder.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Decoders destroyed");
    interruptReader = nullptr;
    reader.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Stream reader destroyed");
    packetAccesses.reset();
    videoStream = MoviraStreamSlot{};
    audioStream = MoviraStreamSlot{};
    formatContext.store(nullptr);
    prepared = false;
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "ShutdownAsync OK");
}

} // namespace movira
