#include "presenter/SdlVideoLock.h"

namespace movira {

namespace {
std::recursive_mutex &SdlVideoMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
} // namespace

SdlVideoLock::SdlVideoLock() : lock_(SdlVideoMutex()) {}

SdlVideoLock::~SdlVideoLock() = default;

} // namespace movira
