// The clock, the pause and the bell on Linux. The tick count is the monotonic
// clock in nanoseconds; the bell is the X server's, rung on a display
// connection of our own so that it never disturbs the graphics library's.
// The pause also hands the graphics library's X11 driver a turn, so that key
// presses and redrawn pictures travel within a frame.
#include "platform.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <allegro.h>
#include <xalleg.h>

static const int64_t NANOSECONDS = 1000000000;

static Display* bellDisplay = nullptr;   // opened at the first beep
static bool bellDisplayTried = false;    // never retry a display that failed

bool QueryPerformanceCounter(int64_t* count)
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    *count = (int64_t)now.tv_sec * NANOSECONDS + now.tv_nsec;
    return true;
}

bool QueryPerformanceFrequency(int64_t* frequency)
{
    *frequency = NANOSECONDS;
    return true;
}

// The library's X11 driver flushes drawing to the window and reads X input
// only every 10 ms, from its background thread, so a key press waited up to
// one tick to reach key[] and the redrawn picture up to another to reach the
// window. So the pause gives the driver's own input step a turn: it takes the
// driver's lock, syncs with the X server (which sends the frame's drawing)
// and hands every pending event to the keyboard handler. The pause itself
// waits on the X connection, so a key press ends it early and reaches key[]
// for the very next frame. Any other system driver, or none, is left alone.
static int WindowConnection()
{
    if (!system_driver || system_driver->id != SYSTEM_XWINDOWS)
        return -1;
    int fd = -1;
    XLOCK();
    if (_xwin.display)
        fd = ConnectionNumber(_xwin.display);
    XUNLOCK();
    return fd;
}

static void PlainPause(uint32_t milliseconds)
{
    timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
}

void Sleep(uint32_t milliseconds)
{
    const int connection = WindowConnection();
    if (connection < 0) {
        PlainPause(milliseconds);
        return;
    }
    _xwin_handle_input();   // sends this frame's drawing, takes what has arrived
    pollfd input = { connection, POLLIN, 0 };
    if (poll(&input, 1, (int)milliseconds) > 0)
        _xwin_handle_input();   // something arrived during the pause: take it now
}

static Display* BellDisplay()
{
    if (!bellDisplayTried) {
        bellDisplayTried = true;
        bellDisplay = XOpenDisplay(nullptr);
    }
    return bellDisplay;
}

bool MessageBeep(uint32_t type)
{
    (void)type;   // there is only the one simple beep
    Display* display = BellDisplay();
    if (display) {
        XBell(display, 0);
        XFlush(display);   // hand the request over now; never wait for a reply
        return true;
    }
    // No display: the terminal's bell is the next best thing.
    return write(STDERR_FILENO, "\a", 1) == 1;
}
