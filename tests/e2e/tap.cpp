// Taps keys the way a remote desktop, an on-screen keyboard or a gamepad
// mapper does: each key's press and its release go to the X server in one
// flush, so they reach the focused window together. Usage: tap KEYSYM...
// (X keysym names: Return, p, Escape); all the taps go in that one flush.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <cstdio>

int main(int argc, char** argv)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "tap: no X display\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        const KeySym symbol = XStringToKeysym(argv[i]);
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
        if (!code) {
            fprintf(stderr, "tap: no key for '%s'\n", argv[i]);
            return 1;
        }
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
    }
    XFlush(display);
    XSync(display, False);   // returns once the server has sent them on
    XCloseDisplay(display);
    return 0;
}
