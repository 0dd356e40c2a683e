#include "platform/PlatformThread.h"

#include <cstring>
#include <pthread.h>
#include <system_error>

namespace movira::platform {

bool StartThread(std::function<void()> body, std::thread &thread)
{
    // A thread object that still holds a thread would end the process on assignment.
    if (!body || thread.joinable()) return false;
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

void SetCurrentThreadName(const char *name)
{
    if (!name) return;
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    ::pthread_setname_np(::pthread_self(), shortName);
}

} // namespace movira::platform
