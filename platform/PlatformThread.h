#pragma once
// Starting threads without exceptions: failures are results.
#include <functional>
#include <thread>

namespace movira::platform {

// Starts body on a new thread in thread, which must hold none; false when no
// thread can be made.
bool StartThread(std::function<void()> body, std::thread &thread);

// Names the calling thread for debuggers and tools (at most 15 characters are kept).
void SetCurrentThreadName(const char *name);

} // namespace movira::platform
