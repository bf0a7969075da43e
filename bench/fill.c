/* The limit for the latency figures: the least any client can do to show a
 * key press in a 640 x 400 window. A plain Xlib client whose whole answer
 * to a key press is one XFillRectangle of its window, in the other of two
 * colours: no picture, no conversion, no image sent. It sleeps in
 * XNextEvent between presses. ESC ends it. The window is named "fill".
 */
#include <stdio.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

enum { WINDOW_W = 640, WINDOW_H = 400 };

int main(void)
{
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
    XStoreName(display, window, "fill");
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
        XFillRectangle(display, window, gc, 0, 0, WINDOW_W, WINDOW_H);
        XFlush(display);
    }
    XCloseDisplay(display);
    return 0;
}
