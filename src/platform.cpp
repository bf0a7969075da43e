// The clock, the pause and the bell on Linux. The tick count is the monotonic
// clock in nanoseconds; the bell is the X server's, rung on a display
// connection of our own so that it never disturbs the graphics library's.
// The pause runs the desktop's input step and ends early for input, so that
// key presses and redrawn pictures travel within a frame.
#include "platform.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include "input.h"

static const int64_t NANOSECONDS = 1000000000;

static Display* bellDisplay = nullptr;   // opened at the first beep
static bool bellDisplayTried = false;    // never retry a display that failed
static int waitSet = -1;                 // epoll set holding the window display's connection
static int waitSetConnection = -1;       // the connection it holds, -1 for none
static int waitSetSignal = -1;           // and the input step's signal of keys taken, -1 for none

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
// window. So the pause runs the same input step as that thread (it sends
// what the frame drew and takes what has come), then waits on the X
// connection for up to the pause; input that arrives meanwhile is taken at
// once and ends the pause, so the next frame sees the key. A frame that drew
// nothing, with nothing come, skips the step and only waits. Without the
// game's window it is a plain pause.

static void PlainPause(uint32_t milliseconds)
{
    timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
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
    readable.data.fd = connection;
    waitSetConnection = epoll_ctl(waitSet, EPOLL_CTL_ADD, connection, &readable) == 0 ? connection : -1;
    const int signal = KeysTakenSignal();
    if (signal >= 0 && waitSetSignal < 0) {
        readable.data.fd = signal;
        waitSetSignal = epoll_ctl(waitSet, EPOLL_CTL_ADD, signal, &readable) == 0 ? signal : -1;
    }
    return waitSetConnection == connection;
}

// What ended a wait on the connection.
enum class Woken { NOTHING, CONNECTION, KEYS_TAKEN };

// Waits up to the pause for the connection to hold something, or for the
// library's thread to have taken keys from it. A broken connection pauses
// plainly, so the loop never spins on it. Both at once count as the
// connection's: the step must read what is there.
static Woken WaitForInput(int connection, uint32_t milliseconds)
{
    pollfd one = { connection, POLLIN, 0 };
    epoll_event ready[2] = {};
    const bool inSet = WaitSetHolds(connection);
    const int woken = inSet ? epoll_wait(waitSet, ready, 2, (int)milliseconds) : poll(&one, 1, (int)milliseconds);
    if (woken <= 0)
        return Woken::NOTHING;   // the whole pause without input, or a signal ended it
    uint32_t events = (uint32_t)one.revents;
    bool keysTaken = false;
    for (int i = 0; inSet && i < woken; i++) {
        if (waitSetSignal >= 0 && ready[i].data.fd == waitSetSignal)
            keysTaken = true;
        else
            events |= ready[i].events;
    }
    if (keysTaken)
        ClearKeysTakenSignal();
    if (events & (EPOLLERR | EPOLLHUP | POLLNVAL)) {
        PlainPause(milliseconds);
        return Woken::NOTHING;
    }
    return events ? Woken::CONNECTION : Woken::KEYS_TAKEN;
}

// Keys the library's thread took are in key[] already, and its step did
// all the step would: only the connection's input needs one. Where that
// thread took what woke the pause before the step could, its signal is
// for this pause, which ends now: left, it would end the next one early.
void Sleep(uint32_t milliseconds)
{
    const int connection = InputConnection();
    if (connection < 0) {
        PlainPause(milliseconds);
        return;
    }
    if (RunInputStepUnlessIdle())
        return;
    if (WaitForInput(connection, milliseconds) == Woken::CONNECTION && !RunInputStep())
        ClearKeysTakenSignal();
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
