#pragma once
// The abstract base of a player's two presenters (the audio render and the
// video display): its own clock, optionally a master clock to follow, the
// player's serial, the accessors of the frame queue it presents, the message
// callable, the shared flags and the playback speed.
#include <atomic>
#include <cstdint>
#include <memory>

#include "decoder/ZoFrameAccesses.h"
#include "presenter/ZoClock.h"
#include "reader/ZoSerial.h"
#include "util/MessageFn.h"

namespace movira {

class ZoPresenter {
public:
    // An empty serial only makes the presenter invalid; construction never fails.
    ZoPresenter(std::shared_ptr<ZoSerial> serial, std::shared_ptr<ZoFrameAccesses> frameAccesses);
    // Members go in reverse order: messageFn, frameAccesses, serial,
    // masterClock, clock.
    virtual ~ZoPresenter();
    ZoPresenter(const ZoPresenter &) = delete;
    ZoPresenter &operator=(const ZoPresenter &) = delete;

    // The caller shares ownership: the clock outlives the presenter while held.
    std::shared_ptr<ZoClock> GetClock() const;
    bool IsValid() const;
    virtual bool StartPresent() = 0;
    virtual void StopPresent() = 0;
    // Sets the flag and freezes or releases the clock; the device and the timer
    // keep running.
    void SetPause(bool p);
    void SetPlaybackSpeed(int percent);

    std::shared_ptr<ZoClock> clock;
    std::shared_ptr<ZoClock> masterClock;
    std::shared_ptr<ZoSerial> serial;
    std::shared_ptr<ZoFrameAccesses> frameAccesses;
    MessageFnHolder messageFn;
    bool noMasterClock = false;
    bool valid = false;
    std::atomic<bool> stopped{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> renderingStartPosted{false};
    std::atomic<int32_t> speedPercent{100};
};

} // namespace movira
