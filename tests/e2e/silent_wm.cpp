// A window manager that takes over the screen and then never manages: a
// window another client maps stays unmapped, its request unanswered, for as
// long as this runs. It grabs nothing, so every other client goes on being
// served. Prints "managing" once it holds the screen.
#include <X11/Xlib.h>
#include <cstdio>

static bool refused = false;

static int Refused(Display*, XErrorEvent*)
{
    refused = true;
    return 0;
}

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "silent_wm: no X display\n");
        return 1;
    }
    // Only one client at a time may take the requests to map the root
    // window's children; the server refuses a second.
    XSetErrorHandler(Refused);
    XSelectInput(display, DefaultRootWindow(display), SubstructureRedirectMask);
    XSync(display, False);
    if (refused) {
        fprintf(stderr, "silent_wm: another window manager holds the screen\n");
        return 1;
    }
    printf("managing\n");
    fflush(stdout);
    for (;;) {   // requests are read, so none piles up at the server, and ignored
        XEvent event;
        XNextEvent(display, &event);
    }
}
