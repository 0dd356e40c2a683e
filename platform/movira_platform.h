/* The host-facing part of libMoviraPlatform.so: the window thread's message
 * pump. Plain C; movira_api.h includes it.
 *
 * The thread that calls Mvr_Start owns the player's timer window: the video
 * refresh (drawing, the video-frame and sync-content callbacks, the messages
 * of the first frame and of size changes) runs from that window's timer, and
 * only while the thread pumps. Where a Windows application runs its message
 * loop, a host runs the pump on that thread, in one of two ways:
 *
 *   - its loop calls MvrPlatform_PumpMessages(maxWaitMs), which also waits;
 *   - an event loop of its own (GTK, Qt, SDL, poll or epoll) watches
 *     MvrPlatform_GetPumpFd() for input and calls MvrPlatform_PumpMessages(0)
 *     each time the descriptor is readable.
 *
 * While a player is started the thread comes back to the pump within the
 * timer's 10 ms; a thread that stops pumping freezes the picture, and the
 * frame queue that then fills holds up decoding and reading. Mvr_Stop,
 * Mvr_Shutdown and Mvr_SwitchContentUrl are called on the same thread. */
#ifndef MOVIRA_PLATFORM_H
#define MOVIRA_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MVR_PLATFORM_EXPORT __attribute__((visibility("default")))
#else
#define MVR_PLATFORM_EXPORT
#endif

/* Runs the calling thread's posted tasks and due timers. When none is ready it
 * waits, at most maxWaitMs milliseconds, for the next one. Returns how many
 * ran (0 when the wait ended with nothing to run), or -1 for a negative
 * maxWaitMs. The timer procedures that it runs may call back into the
 * application (the callbacks named above). */
MVR_PLATFORM_EXPORT int MvrPlatform_PumpMessages(int maxWaitMs);

/* The calling thread's pump descriptor, or -1 when it cannot be made. It is
 * readable (POLLIN, EPOLLIN) while the thread's pump has work: a task posted
 * to the thread, or one of its timers due. Call MvrPlatform_PumpMessages(0)
 * when it is readable; the pump makes it unreadable again until more work
 * comes. Level-triggered; a wake with nothing to run is harmless. Every call
 * on one thread returns the same descriptor, valid until the thread ends; it
 * belongs to the library: never read, write or close it. */
MVR_PLATFORM_EXPORT int MvrPlatform_GetPumpFd(void);

#ifdef __cplusplus
}
#endif

#endif /* MOVIRA_PLATFORM_H */
