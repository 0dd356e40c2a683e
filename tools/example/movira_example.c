/* movira-example: the smallest host of libMovira. It plays a URL or a file in
 * an X11 window of its own and prints every message of the library. Its own
 * poll loop waits on the X connection and on the library's pump descriptor,
 * and hands the window's new size to the player when it is resized.
 *   cc movira_example.c $(pkg-config --cflags --libs movira x11) -o movira-example
 *   ./movira-example URL          (ends at the end, on an error, or when closed) */
#include <movira_api.h>

#include <X11/Xlib.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>

static atomic_int finished; /* 0 playing, 1 completed, 2 error */

/* Runs on the library's threads: print and note only. */
static void OnMessage(MVR_HANDLE handle, struct_MVR_MESSAGE message)
{
    (void)handle;
    printf("message %d (%d, %d)\n", message.what, message.arg1, message.arg2);
    fflush(stdout);
    if (message.what == MVR_MSG_COMPLETED) atomic_store(&finished, 1);
    if (message.what == MVR_MSG_ERROR) atomic_store(&finished, 2);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the X display (DISPLAY)\n");
        return 2;
    }
    int width = 640, height = 360;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    char title[512];
    snprintf(title, sizeof title, "movira-example: %s", argv[1]);
    XStoreName(display, window, title);
    XSelectInput(display, window, StructureNotifyMask);
    Atom closeAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &closeAtom, 1);
    XMapWindow(display, window);
    XEvent event;
    do XWindowEvent(display, window, StructureNotifyMask, &event); /* the library needs a mapped window */
    while (event.type != MapNotify);

    MVR_HANDLE player = NULL;
    if (Mvr_Create(NULL, &player) != 0) {
        fprintf(stderr, "Mvr_Create failed\n");
        return 1;
    }
    Mvr_RegisterMessageCB(player, OnMessage);
    ST_MVR_PARAM param = {argv[1], MVR_BUFFER_VOD};
    ST_MVR_RECT rect = {0, 0, width, height};
    HWND hwnd = (HWND)(uintptr_t)window;
    int status = 1;
    if (Mvr_InitParam(player, &param) != 0 || Mvr_SetDisplay(player, hwnd, &rect) != 0 ||
        Mvr_PrepareToPlay(player) != 0) {
        fprintf(stderr, "the player refused the URL or the window\n");
        goto shutdown;
    }
    /* Waits for the preparation. From here this thread pumps the library. */
    if (Mvr_Start(player) != 0) {
        fprintf(stderr, "the input could not be opened\n");
        goto shutdown;
    }
    struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {MvrPlatform_GetPumpFd(), POLLIN, 0}};
    int closed = 0;
    while (!closed && atomic_load(&finished) == 0) {
        /* The library's threads report through OnMessage; the timeout only lets
         * this loop see the flag they set. */
        if (poll(fds, 2, 100) < 0) break;
        if (fds[1].revents & POLLIN) MvrPlatform_PumpMessages(0);
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == ConfigureNotify &&
                (event.xconfigure.width != width || event.xconfigure.height != height)) {
                width = event.xconfigure.width;
                height = event.xconfigure.height;
                ST_MVR_RECT resized = {0, 0, width, height};
                Mvr_SetDisplay(player, hwnd, &resized);
                printf("window resized to %dx%d\n", width, height);
                fflush(stdout);
            } else if (event.type == ClientMessage && (Atom)event.xclient.data.l[0] == closeAtom) {
                closed = 1;
            }
        }
    }
    status = atomic_load(&finished) == 2 ? 1 : 0;
    printf("%s\n", closed ? "window closed" : status ? "playback failed" : "completed");
    Mvr_Stop(player);
shutdown:
    Mvr_Shutdown(player); /* on the thread that called Mvr_Start */
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return status;
}
