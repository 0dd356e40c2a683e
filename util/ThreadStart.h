#pragma once
// SDL threads whose id the creating thread logs. SDL fills in its own id
// inside the new thread, after SDL_CreateThread has returned, and that id is
// not the system-wide one that the log lines carry (gettid): the new thread
// reports its id first thing, and the creator waits for it briefly.
#include <SDL2/SDL.h>

namespace movira {

// SDL_CreateThread(fn, name, data); threadId becomes the new thread's
// system-wide id, or 0 when no thread was made or it did not report within
// kThreadIdWaitMs (a machine too loaded to start it).
SDL_Thread *CreateThreadWithId(SDL_ThreadFunction fn, const char *name, void *data, unsigned long &threadId);

constexpr int kThreadIdWaitMs = 1000;

} // namespace movira
