// The clock, the pause and the bell on Linux. The tick count is the monotonic
// clock in nanoseconds; the bell is the X server's, rung on a display
// connection of our own so that it never disturbs the graphics library's.
// The pause also sends the frame's drawing to the X server and ends early
// for input, so that key presses and redrawn pictures travel within a frame.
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

// The library's X11 driver sends drawing to the X server and reads its input
// only every 10 ms, from its background thread, so a key press would wait up
// to one tick to reach key[] and a redrawn picture another to reach the
// window. So the pause does both itself, without a round trip to the server
// unless input has come: it sends what the frame drew (a flush, not a sync),
// then waits on the X connection for up to the pause. Input that is already
// there, or that arrives during the wait, goes to the keyboard handler at
// once through the driver's own input step, and ends the pause: the next
// frame sees the key. Any other system driver, or none, gets a plain pause.
static Display* WindowDisplay()
{
    if (!system_driver || system_driver->id != SYSTEM_XWINDOWS)
        return nullptr;
    XLOCK();
    Display* display = _xwin.display;
    XUNLOCK();
    return display;
}

static void PlainPause(uint32_t milliseconds)
{
    timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
}

// Events Xlib holds once what the frame drew is sent and whatever the
// connection already holds is read, without waiting for anything. Under
// the driver's lock, as every use of its display.
static int SendDrawingAndReadInput(Display* display, int mode)
{
    XLOCK();
    const int queued = XEventsQueued(display, mode);
    XUNLOCK();
    return queued;
}

// The driver's own input step: under its lock, every queued event goes to
// the keyboard handler (or wherever the driver sends it).
static void TakeInput()
{
    _xwin_handle_input();
}

void Sleep(uint32_t milliseconds)
{
    Display* const display = WindowDisplay();
    if (!display) {
        PlainPause(milliseconds);
        return;
    }
    if (SendDrawingAndReadInput(display, QueuedAfterFlush) > 0) {
        TakeInput();
        return;
    }
    pollfd connection = { ConnectionNumber(display), POLLIN, 0 };
    const int ready = poll(&connection, 1, (int)milliseconds);
    if (ready <= 0)
        return;   // the whole pause without input, or a signal ended it
    if (connection.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        PlainPause(milliseconds);   // a broken connection must not turn the loop into a spin
        return;
    }
    // Something arrived. If the background thread took it first, key[] is
    // already up to date and there is nothing left to wait for either.
    if (SendDrawingAndReadInput(display, QueuedAfterReading) > 0)
        TakeInput();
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
