#pragma once
// Deleters of the owned SDL handles; each does nothing for a null handle.
// thread_deleter joins the thread (also used for the player and decode threads).
#include <memory>

#include <SDL2/SDL.h>

namespace movira {

inline void cond_deleter(SDL_cond *cond) { if (cond) SDL_DestroyCond(cond); }
inline void mutex_deleter(SDL_mutex *mutex) { if (mutex) SDL_DestroyMutex(mutex); }
inline void thread_deleter(SDL_Thread *thread) { if (thread) SDL_WaitThread(thread, nullptr); }

struct SdlCondDeleter { void operator()(SDL_cond *c) const { cond_deleter(c); } };
struct SdlMutexDeleter { void operator()(SDL_mutex *m) const { mutex_deleter(m); } };
struct SdlThreadDeleter { void operator()(SDL_Thread *t) const { thread_deleter(t); } };

using SdlCondPtr = std::unique_ptr<SDL_cond, SdlCondDeleter>;
using SdlMutexPtr = std::unique_ptr<SDL_mutex, SdlMutexDeleter>;
using SdlThreadPtr = std::unique_ptr<SDL_Thread, SdlThreadDeleter>;

// A shared condition variable released with SDL_DestroyCond by its last holder.
inline std::shared_ptr<SDL_cond> MakeSharedCond()
{
    SDL_cond *c = SDL_CreateCond();
    return c ? std::shared_ptr<SDL_cond>(c, cond_deleter) : nullptr;
}

} // namespace movira
