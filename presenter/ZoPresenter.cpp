/*
 * Keeps the state common to the presenters, and passes a pause on to the clock.
 */
#include "presenter/ZoPresenter.h"

#include "util/CosLog.h"

namespace movira {

// Members initialise in declaration order, so the clock copies serialIn before serial is moved
// from it. valid tests the member because the parameter is empty by then.
ZoPresenter::ZoPresenter(std::shared_ptr<ZoSerial> serialIn, std::shared_ptr<ZoFrameAccesses> accesses)
    : clock(std::make_shared<ZoClock>(serialIn)),
      serial(std::move(serialIn)),
      frameAccesses(std::move(accesses)),
      valid(serial != nullptr)
{
}

ZoPresenter::~ZoPresenter() = default;

std::shared_ptr<ZoClock> ZoPresenter::GetClock() const
{
    return clock;
}

bool ZoPresenter::IsValid() const
{
    return valid;
}

void ZoPresenter::SetPause(bool p)
{
    paused.store(p);
    if (clock) clock->paused.store(p ? 1 : 0);
}

void ZoPresenter::SetPlaybackSpeed(int percent)
{
    float speed = static_cast<float>(percent) / 100.0f;
    Cos_LogPrintf("ZoPresenter::SetPlaybackSpeed", __LINE__, "ZOPRESENTER", COS_LOG_INFO, "set speed is %f",
                  static_cast<double>(speed));
    speedPercent.store(percent);
}

} // namespace movira
