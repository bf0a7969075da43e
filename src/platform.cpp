// The clock, the pause and the bell on Linux. The tick count is the monotonic
// clock in nanoseconds; the bell is the X server's, rung on a display
// connection of our own so that it never disturbs the graphics library's.
// The pause also sends the frame's drawing to the X server and ends early
// for input, so that key presses and redrawn pictures travel within a frame.
#include "platform.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <allegro.h>
#include <xalleg.h>

static const int64_t NANOSECONDS = 1000000000;

static Display* bellDisplay = nullptr;   // opened at the first beep
static bool bellDisplayTried = false;    // never retry a display that failed
static unsigned long requestsSent = 0;   // the window display's request count at the last flush
static int waitSet = -1;                 // epoll set holding the window display's connection
static int waitSetConnection = -1;       // the connection it holds, -1 for none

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
// window. So the pause does both itself, and an idle frame costs little
// more than a plain sleep: it sends what the frame drew (a flush, never a
// round trip), then waits on the X connection for up to the pause. (The
// background thread's own replies land on that connection too and wake
// the wait about 100 times a second: the rest of an idle frame's cost.) Input that is
// already there, or that arrives during the wait, goes to the keyboard
// handler at once and ends the pause: the next frame sees the key. The
// background thread keeps its own 10 ms step. Any other system driver, or
// none, gets a plain pause.

// The driver's display is opened and closed by this thread (setting the
// graphics mode, shutting down), so reading the pointer needs no lock.
static Display* WindowDisplay()
{
    if (!system_driver || system_driver->id != SYSTEM_XWINDOWS)
        return nullptr;
    return _xwin.display;
}

static void PlainPause(uint32_t milliseconds)
{
    timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
}

// Sends what the frame drew and counts the events Xlib holds, under the
// driver's lock as every use of its display. Only when requests were made
// since the last pause is there anything to send, and only then can a reply
// have brought events along that the socket no longer shows; otherwise an
// idle frame looks at the queue alone and makes no system call.
static int SendDrawingAndCountInput(Display* display)
{
    XLOCK();
    int queued;
    if (NextRequest(display) != requestsSent) {
        queued = XEventsQueued(display, QueuedAfterFlush);   // a flush, never a round trip
        requestsSent = NextRequest(display);
    } else {
        queued = XEventsQueued(display, QueuedAlready);
    }
    XUNLOCK();
    return queued;
}

// Reads what has arrived on the connection into Xlib's queue, without waiting.
static int ReadInput(Display* display)
{
    XLOCK();
    const int queued = XEventsQueued(display, QueuedAfterReading);
    XUNLOCK();
    return queued;
}

// An epoll set made once costs no more a pause than a plain sleep; poll(),
// which registers the connection anew every call, costs a quarter more.
static bool WaitSetHolds(int connection)
{
    if (waitSetConnection == connection)
        return true;
    if (waitSet < 0)
        waitSet = epoll_create1(EPOLL_CLOEXEC);
    if (waitSet < 0)
        return false;
    if (waitSetConnection >= 0)
        epoll_ctl(waitSet, EPOLL_CTL_DEL, waitSetConnection, nullptr);
    epoll_event readable = {};
    readable.events = EPOLLIN;
    waitSetConnection = epoll_ctl(waitSet, EPOLL_CTL_ADD, connection, &readable) == 0 ? connection : -1;
    return waitSetConnection == connection;
}

// Waits up to the pause for the connection to hold something; true when it
// does. A broken connection pauses plainly, so the loop never spins on it.
static bool WaitForInput(int connection, uint32_t milliseconds)
{
    pollfd one = { connection, POLLIN, 0 };
    epoll_event ready = {};
    const int woken = WaitSetHolds(connection) ? epoll_wait(waitSet, &ready, 1, (int)milliseconds)
                                               : poll(&one, 1, (int)milliseconds);
    if (woken <= 0)
        return false;   // the whole pause without input, or a signal ended it
    if ((ready.events | (uint32_t)one.revents) & (EPOLLERR | EPOLLHUP | POLLNVAL)) {
        PlainPause(milliseconds);
        return false;
    }
    return true;
}

// The library's X11 keyboard handler, which its input step feeds every key
// event to under the driver's lock; the second argument is 0 for an event
// from the X server itself.
extern "C" void _xwin_keyboard_handler(XKeyEvent* event, int dga);

static bool IsKeyEvent(const XEvent& event)
{
    return event.type == KeyPress || event.type == KeyRelease;
}

// A held key repeats as a release and a press of the same key at the same
// moment; the driver's step skips such a release, so key[] stays set. The
// press may still be on the connection, so it is read if the queue is empty.
static bool ReleaseOfARepeat(Display* display, const XEvent& event)
{
    if (event.type != KeyRelease || XEventsQueued(display, QueuedAfterReading) == 0)
        return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == event.xkey.keycode && next.xkey.time == event.xkey.time;
}

// Hands the key events at the head of the queue to the keyboard handler
// under the driver's lock, as the driver's own step does, but without the
// round trip that step starts with. Whatever else has come (focus, exposure,
// the close button) goes through the driver's own step.
static void TakeInput(Display* display)
{
    XLOCK();
    XEvent event;
    while (XEventsQueued(display, QueuedAlready) > 0) {
        XPeekEvent(display, &event);
        if (!IsKeyEvent(event))
            break;
        XNextEvent(display, &event);
        if (!ReleaseOfARepeat(display, event))
            _xwin_keyboard_handler(&event.xkey, 0);
    }
    const bool more = XEventsQueued(display, QueuedAlready) > 0;
    XUNLOCK();
    if (more)
        _xwin_handle_input();
}

void Sleep(uint32_t milliseconds)
{
    Display* const display = WindowDisplay();
    if (!display) {
        PlainPause(milliseconds);
        return;
    }
    if (SendDrawingAndCountInput(display) > 0) {
        TakeInput(display);
        return;
    }
    if (!WaitForInput(ConnectionNumber(display), milliseconds))
        return;
    // Something arrived. If the background thread took it first, key[] is
    // already up to date and there is nothing left to wait for either.
    if (ReadInput(display) > 0)
        TakeInput(display);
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
