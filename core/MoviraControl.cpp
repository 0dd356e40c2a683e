// Movira: start, pause, resume, stop, shutdown and seeking.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include <thread>

#include "util/CosLog.h"
#include "util/LogThrottle.h"

#include "reader/ZoStreamReader.h"
#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoVideoDisplay.h"

namespace movira {

// ---------------------------------------------------------------------------
// Playback control

void Movira::SetPlaybackState(int state) { PostStateChange(ChangePlaybackState(state)); }

Movira::StateChange Movira::ChangePlaybackState(int state)
{
    std::lock_guard<std::mutex> lock(stateLock);
    StateChange change;
    change.state = state;
    change.changed = playbackState.exchange(state) != state;
    change.number = change.changed ? ++stateChanges : stateChanges.load();
    return change;
}

void Movira::PostStateChange(const StateChange &change)
{
    if (!change.changed) return;
    if (auto made = stateChangedBeforePost.load()) made(*this);
    // Overtaken: the later change's own message tells the state.
    if (change.number == stateChanges.load()) Post(MVR_MSG_PLAYBACK_STATE_CHANGED, change.state, 0);
}

int Movira::Start()
{
    if (started.load()) {
        Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Already started, skip this call");
        return 0;
    }
    // An earlier stop is cleared only as it was tested: a stop from another
    // thread after the test is not undone, the test is made again.
    bool stopped = abortRequest.load();
    for (;;) {
        if (stopped && PreparationInProgress()) {
            // A stop during this preparation has cancelled it: the stop wins over a
            // start that follows it, which would otherwise let the opening run on.
            Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Wait till prepared");
            return 1;
        }
        if (auto pastTest = startPastStopTest.load()) pastTest(*this);
        if (abortRequest.compare_exchange_strong(stopped, false)) break;
    }
    if (!prepared.load()) {
        Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Wait till prepared");
        // Stop from another thread ends the wait: it cancels the preparation.
        while (running.load() && !prepared.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A stop from another thread during the wait cancels this start, also when
    // it came after the preparation's own test of the abort request.
    auto cancelledByStop = [this] {
        if (prepared.load() && running.load() && !abortRequest.load()) return false;
        abortRequest = true;
        return true;
    };
    if (cancelledByStop()) return 1;
    Post(MVR_MSG_BUFFERING_START);
    // A stop from another thread from here on either comes before the
    // components start, and cancels this start, or after, and stops them.
    std::unique_lock<std::recursive_mutex> startStop(startStopLock);
    if (cancelledByStop()) return 1;
    if (auto pastTest = startPastPreparedTest.load()) pastTest(*this);
    // The state says playing: the components must not stay paused from before.
    paused = false;
    PauseComponents(false);

    reader->StartRead();
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Stream reader started");
    if (audioDecoder) audioDecoder->StartDecode();
    if (videoDecoder) videoDecoder->StartDecode();
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Decoders started");
    if (audioRender) audioRender->StartPresent();
    if (videoDisplay) {
        if (window.load()) HandWindowToDisplay();
        videoDisplay->StartPresent();
    }
    StartStatistic();
    started = true;
    // Set under the lock, posted after it: a stop that follows sets its own state.
    const StateChange playing = ChangePlaybackState(MVR_PLAYBACK_STATE_PLAYING);
    startStop.unlock();
    PostStateChange(playing);
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Presenters started");
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Start OK");
    return 0;
}

void Movira::PauseComponents(bool value)
{
    if (reader) reader->paused = value;
    if (audioRender) audioRender->SetPause(value);
    if (videoDisplay) videoDisplay->SetPause(value);
}

void Movira::Pause()
{
    paused = true;
    if (!PreparationInProgress()) PauseComponents(true);
    SetPlaybackState(MVR_PLAYBACK_STATE_PAUSED);
    Cos_LogPrintf("Movira::Pause", __LINE__, TAG, COS_LOG_INFO, "Pause OK");
}

void Movira::Resume()
{
    // A paused seek still waiting for its frame would pause again after it.
    if (!PreparationInProgress()) CancelPendingStep();
    ResumeKeepingStep();
}

void Movira::ResumeKeepingStep()
{
    paused = false;
    if (!PreparationInProgress()) PauseComponents(false);
    SetPlaybackState(MVR_PLAYBACK_STATE_PLAYING);
    Cos_LogPrintf("Movira::Resume", __LINE__, TAG, COS_LOG_INFO, "Resume OK");
}

void Movira::Stop()
{
    if (abortRequest.load()) {
        Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Already stopped, skip this call");
        return;
    }
    abortRequest = true;
    if (PreparationInProgress()) {
        SetPlaybackState(MVR_PLAYBACK_STATE_STOPPED);
        Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Stop OK");
        return;
    }
    std::unique_lock<std::recursive_mutex> startStop(startStopLock);
    CancelPendingStep();
    if (reader) reader->StopRead();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Stream reader stopped");
    if (videoDecoder) videoDecoder->StopDecode();
    if (audioDecoder) audioDecoder->StopDecode();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Decoders stopped");
    if (videoDisplay) videoDisplay->StopPresent();
    if (audioRender) audioRender->StopPresent();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Presenters stopped");
    StopStatistic();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Statistic stopped");
    started = false;
    const StateChange stopped = ChangePlaybackState(MVR_PLAYBACK_STATE_STOPPED);
    startStop.unlock();
    PostStateChange(stopped);
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Stop OK");
}

void Movira::Shutdown()
{
    if (!running.load()) {
        Cos_LogPrintf("Movira::Shutdown", __LINE__, TAG, COS_LOG_WARN, "Already shutdown, skip this call");
        // A failed preparation's thread may still be finishing: never free the player under it.
        playerThread.reset();
        url.clear();
        bufferStrategy = -1;
        return;
    }
    if (!abortRequest.load()) Stop();
    running = false;
    playerThread.reset();
    started = false;
    url.clear();
    bufferStrategy = -1;
    if (MVR_RESOURCE_RELEASE_CB cb = releaseCb.load()) cb(Handle());
    sampleCount = 0;
    emptyChecks = 0;
    speedPercent = 100;
    std::fill(std::begin(samples), std::end(samples), 0.0f);
    Cos_LogPrintf("Movira::Shutdown", __LINE__, TAG, COS_LOG_INFO, "Shutdown OK");
}

int Movira::SeekTo(int64_t seconds)
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || !reader || abortRequest.load() || PreparationInProgress()) {
        Cos_LogPrintf("Movira::SeekTo", __LINE__, TAG, COS_LOG_WARN, "Not playing");
        return 1;
    }
    if (ic->duration < 1) {
        Cos_LogPrintf("Movira::SeekTo", __LINE__, TAG, COS_LOG_ERR, "Total duration is invalid");
        return 1;
    }
    SetPlaybackState(MVR_PLAYBACK_STATE_SEEKING);
    const int64_t start = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
    int64_t target;
    // Saturate instead of overflowing on absurd positions.
    if (__builtin_mul_overflow(seconds, int64_t{1000000}, &target) || __builtin_add_overflow(target, start, &target))
        target = seconds < 0 ? INT64_MIN + 1 : INT64_MAX;
    // A seek while paused shows one frame of the new position. Its step is
    // armed before the seek is published: once resumed, the read thread may
    // complete the seek while this thread is still posting the state changes.
    const bool step = paused.load() && videoDisplay;
    if (step) {
        CancelPendingStep();
        const bool wasMuted = audioRender ? audioRender->MuteForStep() : true;
        stepWasMuted = wasMuted;
        const uint64_t arming = stepArmings.fetch_add(1) + 1;
        pendingStep = arming;
        // The display calls its hook after its refresh, without its lock: by
        // then this step may have been taken back, and another armed.
        videoDisplay->ArmStep(arming, [this, wasMuted, arming]() {
            uint64_t armed = arming;
            if (pendingStep.compare_exchange_strong(armed, 0)) RepauseAfterStep(wasMuted);
        });
        // The step is raised when the seek has completed: frames still queued
        // from before the seek must not be taken for the new position's frame.
        stepAwaitingSeek = true;
    }
    if (!reader->seekReq.load(std::memory_order_acquire)) {
        reader->seekPos = target;
        reader->seekRel = 0;
        reader->seekFlags = 0;
        reader->seekReq.store(true, std::memory_order_release);
        SDL_CondSignal(reader->continueReadCond.get());
    }
    if (step) ResumeKeepingStep();
    Cos_LogPrintf("Movira::SeekTo", __LINE__, TAG, COS_LOG_INFO, "Seek OK");
    return 0;
}

void Movira::RepauseAfterStep(bool wasMuted)
{
    Pause();
    // A device callback already past its pause test would play the sound after
    // an unmute: the sound comes back with the next callback. Nothing waits for
    // the audio thread here, on the display's window thread: that thread's
    // callback may be waiting for the display.
    if (!wasMuted && audioRender) audioRender->UnmuteAfterStepAtNextCallback();
}

void Movira::RaiseStepAfterSeek()
{
    if (!stepAwaitingSeek.load() || !videoDisplay) return;
    // The display raises only the step of this arming: one taken back
    // meanwhile stays down.
    if (!stepAwaitingSeek.exchange(false)) return;
    if (const uint64_t arming = pendingStep.load()) videoDisplay->RaiseStep(arming);
}

bool Movira::DisarmStep(bool &wasMuted)
{
    if (pendingStep.load() == 0 || !videoDisplay) return false;
    if (pendingStep.exchange(0) == 0) return false;
    stepAwaitingSeek = false;
    videoDisplay->CancelStep();
    wasMuted = stepWasMuted.load();
    return true;
}

void Movira::CancelPendingStep()
{
    bool wasMuted = true;
    if (DisarmStep(wasMuted) && !wasMuted && audioRender) audioRender->UnmuteAfterStep();
}

void Movira::SeekFailed()
{
    // No completion comes: the playback goes back to the state the seek began
    // from. A seek made while paused ends paused, with its sound back.
    bool wasMuted = true;
    if (DisarmStep(wasMuted)) {
        RepauseAfterStep(wasMuted);
        return;
    }
    SetPlaybackState(paused.load() ? MVR_PLAYBACK_STATE_PAUSED : MVR_PLAYBACK_STATE_PLAYING);
}

int64_t Movira::GetCurrentPlaybackTime()
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || abortRequest.load() || PreparationInProgress() || !prepared.load()) {
        Cos_LogPrintf("Movira::GetCurrentPlaybackTime", __LINE__, TAG, COS_LOG_WARN, "Not playing");
        return 0;
    }
    // The clocks outlive their presenters while held: taken under the lock, read without it.
    std::shared_ptr<ZoClock> videoClock, audioClock;
    {
        std::lock_guard<std::mutex> lock(componentLock);
        if (prepared.load()) {
            if (videoDisplay) videoClock = videoDisplay->GetClock();
            if (audioRender) audioClock = audioRender->GetClock();
        }
    }
    if (auto clocksTaken = positionClocksTaken.load()) clocksTaken(*this);
    double t = videoClock ? videoClock->GetPts() : NAN;
    if (std::isnan(t) && audioClock) t = audioClock->GetPts();
    if (std::isnan(t)) return 0;
    if (ic->start_time != AV_NOPTS_VALUE) t -= static_cast<double>(ic->start_time) / 1000000.0;
    t = std::max(t, 0.0);
    if (ic->duration >= 1) t = std::min(t, static_cast<double>(ic->duration) / 1000000.0);
    MVR_LOG_THROTTLED("Movira::GetCurrentPlaybackTime", TAG, COS_LOG_INFFILTER, "GetCurrentPlaybackTime OK");
    return static_cast<int64_t>(t);
}

} // namespace movira
