// Shared by the tests of the real platform layer: the real clock, as they
// time their waits with it, and the real window as the game opens it, with
// the keyboard handler, the input step and a second connection that plays
// the keyboard and the pointer. Each test binary includes it from one file,
// last (it brings the X headers), and its tests stand in the namespace
// below, so that Window there names the fixture, not X's window type.
#pragma once

#include <cstdint>
#include <vector>
#include <pthread.h>
#include <allegro.h>
#include <gtest/gtest.h>

#include "input.h"
#include "keys.h"
#include "platform.h"

// Last: the X headers define macros (None, Bool) that clash with the test library's.
#include <xalleg.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

namespace desktop_fixture {

inline int64_t Now()
{
    int64_t count = 0;
    EXPECT_TRUE(QueryPerformanceCounter(&count));
    return count;
}

inline double SecondsOf(int64_t ticks)
{
    int64_t frequency = 0;
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
    return (double)ticks / (double)frequency;
}

// While set, only the test's own thread runs the input step; the library's
// background thread takes nothing.
inline pthread_t pauseThread;
inline void (*installedStep)() = nullptr;

inline void InputStepOnThePauseThreadOnly()
{
    if (pthread_equal(pthread_self(), pauseThread))
        installedStep();
}

// Keeps the library's background thread from taking input, so that what
// arrives waits for the test's own pauses.
inline void KeepTheLibrarysThreadOut(bool out)
{
    XLOCK();
    if (out && _xwin_input_handler != InputStepOnThePauseThreadOnly) {
        pauseThread = pthread_self();
        installedStep = _xwin_input_handler;
        _xwin_input_handler = InputStepOnThePauseThreadOnly;
    } else if (!out && _xwin_input_handler == InputStepOnThePauseThreadOnly) {
        _xwin_input_handler = installedStep;
    }
    XUNLOCK();
}

// The real window, as the game opens it, with the keyboard handler and the
// input step. A second connection plays the keyboard and the pointer.
class Window : public testing::Test {
protected:
    static inline Display* keyboard = nullptr;

    // Once for every suite of the window; the library stays up to the end.
    static void SetUpTestSuite()
    {
        if (keyboard)
            return;
        ASSERT_EQ(allegro_init(), 0);
        LeaveOutInputMethod();
        ASSERT_EQ(install_keyboard(), 0);
        ASSERT_GE(set_gfx_mode(GFX_AUTODETECT_WINDOWED, 640, 400, 0, 0), 0);
        ASSERT_EQ(system_driver->id, SYSTEM_XWINDOWS);
        CollectKeyChanges();
        collect = keyboard_lowlevel_callback;
        InstallInputStep();
        serverSendsReleases = heldKeysSendReleases;
        keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
    }

    void SetUp() override
    {
        // The keyboard follows the pointer, as with no window manager.
        XSetInputFocus(keyboard, PointerRoot, RevertToPointerRoot, CurrentTime);
        PointerTo(true);
        keyboard_lowlevel_callback = collect;
        events.clear();
    }

    void TearDown() override
    {
        KeepTheLibrarysThreadOut(false);
        releaseHoldMs = normalHoldMs;
        keyboard_lowlevel_callback = collect;
        heldKeysSendReleases = serverSendsReleases;
        XLOCK();
        XkbSetDetectableAutoRepeat(_xwin.display, !serverSendsReleases, nullptr);
        XUNLOCK();
    }

    // Into the middle of the game's window, or well outside it.
    static void PointerTo(bool inside)
    {
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(keyboard, _xwin.window, DefaultRootWindow(keyboard), 0, 0, &x, &y, &child);
        if (inside)
            XTestFakeMotionEvent(keyboard, -1, x + 320, y + 200, CurrentTime);
        else
            XTestFakeMotionEvent(keyboard, -1, x + 640 + 100, y + 400 + 100, CurrentTime);
        XSync(keyboard, False);
    }

    // Once the server has answered, the event is on the game's connection.
    static void Key(KeySym symbol, bool down)
    {
        XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, symbol), down, CurrentTime);
        XSync(keyboard, False);
    }

    // A key event as the server would send it, with a time of our choosing.
    static void SendKey(int type, KeySym symbol, Time time)
    {
        XKeyEvent event = {};
        event.type = type;
        event.display = keyboard;
        event.window = _xwin.window;
        event.root = DefaultRootWindow(keyboard);
        event.time = time;
        event.keycode = XKeysymToKeycode(keyboard, symbol);
        event.same_screen = True;
        XSendEvent(keyboard, _xwin.window, False, type == KeyPress ? KeyPressMask : KeyReleaseMask, (XEvent*)&event);
        XSync(keyboard, False);
    }

    // Every press and release the keyboard handler takes, in order:
    // the scancode, with 0x80 for a release; the game's collection of key
    // changes gets them too.
    static inline std::vector<int> events;
    static inline void (*collect)(int) = nullptr;
    static void Record(int scancode)
    {
        events.push_back(scancode);
        collect(scancode);
    }

    static inline bool serverSendsReleases = false;   // as the step found the server
    static inline const int64_t normalHoldMs = releaseHoldMs;
};

// One read of a key, as the game reads them.
inline bool Reads(int scancode)
{
    BeginKeysRead();
    const bool down = KeyDown(scancode);
    EndKeysRead();
    return down;
}

// Frames as a round runs them: a pause, then a read of the key.
inline void Frames(int count, int scancode = KEY_SPACE)
{
    for (int i = 0; i < count; i++) {
        Sleep(1);
        Reads(scancode);
    }
}

// Pauses until the key reads as wanted, for at most five seconds.
inline bool PauseUntil(int scancode, bool down)
{
    const int64_t start = Now();
    while (Reads(scancode) != down) {
        if (SecondsOf(Now() - start) > 5.0)
            return false;
        Sleep(1);
    }
    return true;
}

}  // namespace desktop_fixture
