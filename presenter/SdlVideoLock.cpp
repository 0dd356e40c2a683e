/*
 * Hands out one process-wide recursive mutex as a scoped lock, and keeps under it a counter that
 * tells users of SDL objects whether the video subsystem has ended since.
 */
#include "presenter/SdlVideoLock.h"

namespace movira {

namespace {
std::recursive_mutex &SdlVideoMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
uint64_t g_video_generation = 0; // under SdlVideoMutex
} // namespace

SdlVideoLock::SdlVideoLock() : lock_(SdlVideoMutex()) {}

SdlVideoLock::~SdlVideoLock() = default;

uint64_t SdlVideoLock::VideoGeneration()
{
    std::lock_guard<std::recursive_mutex> lock(SdlVideoMutex());
    return g_video_generation;
}

void SdlVideoLock::VideoEnded()
{
    std::lock_guard<std::recursive_mutex> lock(SdlVideoMutex());
    ++g_video_generation;
}

} // namespace movira
