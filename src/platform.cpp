// The clock, the pause and the bell on Linux. The tick count is the monotonic
// clock in nanoseconds; the bell is the X server's, rung on a display
// connection of our own so that it never disturbs the graphics library's.
#include "platform.h"

#include <time.h>
#include <unistd.h>
#include <X11/Xlib.h>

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

void Sleep(uint32_t milliseconds)
{
    timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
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
