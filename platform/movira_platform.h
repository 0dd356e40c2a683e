/* The host-facing part of libMoviraPlatform.so. Plain C.
 *
 * The thread that calls Mvr_Start owns the player's timer window: the video
 * refresh runs from that window's timer, and only while the thread pumps. A
 * host calls MvrPlatform_PumpMessages in its loop on that thread, where a
 * Windows application would run its message loop; Mvr_Stop, Mvr_Shutdown and
 * Mvr_SwitchContentUrl are called on the same thread. */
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
 * maxWaitMs. */
MVR_PLATFORM_EXPORT int MvrPlatform_PumpMessages(int maxWaitMs);

#ifdef __cplusplus
}
#endif

#endif /* MOVIRA_PLATFORM_H */
