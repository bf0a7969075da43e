/* References for the latency figures: a plain Xlib client in a 640 x 400
 * window whose whole answer to a key press is one XFillRectangle, in the
 * other of two colours: no picture, no conversion, no image sent. It
 * sleeps in XNextEvent between presses. ESC ends it.
 *
 *   fill [WIDTH [HEIGHT]]   the fill's size, from the top left corner;
 *                           default the whole window, HEIGHT default WIDTH
 *
 * A 4 x 4 fill is the least any client can show; the whole window is what
 * a client that repaints everything makes the server paint. The window is
 * named "fill WIDTHxHEIGHT".
 */
#include <stdio.h>
#include <stdlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

enum { WINDOW_W = 640, WINDOW_H = 400 };

int main(int argc, char** argv)
{
    const int width = argc > 1 ? atoi(argv[1]) : WINDOW_W;
    const int height = argc > 2 ? atoi(argv[2]) : argc > 1 ? width : WINDOW_H;
    if (width <= 0 || height <= 0 || width > WINDOW_W || height > WINDOW_H) {
        fprintf(stderr, "usage: %s [WIDTH [HEIGHT]], at most %d x %d\n", argv[0], WINDOW_W, WINDOW_H);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "fill: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes;
    attributes.event_mask = KeyPressMask | ExposureMask;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, WINDOW_W, WINDOW_H, 0,
                                        CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixel,
                                        &attributes);
    char name[32];
    snprintf(name, sizeof name, "fill %dx%d", width, height);
    XStoreName(display, window, name);
    const GC gc = XCreateGC(display, window, 0, NULL);
    const unsigned long colours[2] = { WhitePixel(display, screen), BlackPixel(display, screen) };
    int colour = 0;
    XMapWindow(display, window);

    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            if (event.xkey.keycode == escape)
                break;
            colour = 1 - colour;
        } else if (event.type != Expose) {
            continue;
        }
        XSetForeground(display, gc, colours[colour]);
        XFillRectangle(display, window, gc, 0, 0, (unsigned)width, (unsigned)height);
        XFlush(display);
    }
    XCloseDisplay(display);
    return 0;
}
