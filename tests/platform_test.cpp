// The real platform layer: the clock, the pause and the bell as the game
// gets them on Linux, before the graphics library is up and with its window
// open. Times here are lower bounds a broken pause cannot meet (a pause that
// stopped pausing would burn a core in every round), never speed targets.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <pthread.h>
#include <allegro.h>
#include <gtest/gtest.h>

#include "platform.h"

// Last: the X headers define macros (None, Bool) that clash with the test library's.
#include <xalleg.h>
#include <X11/extensions/XTest.h>

namespace {

int64_t Now()
{
    int64_t count = 0;
    EXPECT_TRUE(QueryPerformanceCounter(&count));
    return count;
}

double SecondsOf(int64_t ticks)
{
    int64_t frequency = 0;
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
    return (double)ticks / (double)frequency;
}

// Milliseconds that 200 pauses of 1 ms take.
double TwoHundredPausesMs()
{
    const int64_t start = Now();
    for (int i = 0; i < 200; i++)
        Sleep(1);
    return SecondsOf(Now() - start) * 1e3;
}

TEST(Clock, NeverGoesBack)
{
    int64_t last = Now();
    for (int i = 0; i < 1000000; i++) {
        const int64_t now = Now();
        ASSERT_GE(now, last) << "read " << i;
        last = now;
    }
}

// Whatever rate it states, 200 ms of sleep must read as 200 ms of ticks, give
// or take a loaded machine's delays (a rate off by a factor of ten is not).
TEST(Clock, CountsAtItsStatedRate)
{
    int64_t frequency = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency, 0);
    const int64_t start = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = SecondsOf(Now() - start);
    EXPECT_GE(seconds, 0.2);
    EXPECT_LT(seconds, 2.0);
}

TEST(Pause, PausesWithoutTheGraphicsLibrary)
{
    ASSERT_EQ(system_driver, nullptr);
    EXPECT_GE(TwoHundredPausesMs(), 150.0);
}

// Without a display the bell falls back to the terminal's. In a fresh
// process, so the bell has never found a display there.
TEST(Bell, ReturnsWithoutADisplay)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            exit(MessageBeep(0) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The real window, as the game opens it, with the keyboard handler.
class Window : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(allegro_init(), 0);
        ASSERT_EQ(install_keyboard(), 0);
        ASSERT_GE(set_gfx_mode(GFX_AUTODETECT_WINDOWED, 640, 400, 0, 0), 0);
        ASSERT_EQ(system_driver->id, SYSTEM_XWINDOWS);
    }
};

TEST_F(Window, PausesWhileTheWindowIsOpen)
{
    EXPECT_GE(TwoHundredPausesMs(), 150.0);
}

TEST_F(Window, BellReturns)
{
    EXPECT_TRUE(MessageBeep(0));
    EXPECT_TRUE(MessageBeep(0xFFFFFFFF));
}

// While set, only the test's own thread runs the driver's input step (the
// pause falls back to it for events other than keys); the library's
// background thread takes nothing.
pthread_t pauseThread;

void InputStepOnThePauseThreadOnly()
{
    if (pthread_equal(pthread_self(), pauseThread))
        _xwin_private_handle_input();
}

// A key press that arrives during a long pause ends it and is in key[] when
// it returns. The library's background thread is kept from taking input
// meanwhile, so only the pause can have taken it. Other windows' comings
// and goings may end a pause early too, so the pause is called again until
// the key is there, and all of that must take well under one pause.
TEST_F(Window, KeyPressEndsThePauseAndReachesKey)
{
    Display* keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    const KeyCode space = XKeysymToKeycode(keyboard, XK_space);
    XSetInputFocus(keyboard, _xwin.window, RevertToParent, CurrentTime);
    XSync(keyboard, False);

    XLOCK();
    pauseThread = pthread_self();
    _xwin_input_handler = InputStepOnThePauseThreadOnly;
    XSync(_xwin.display, False);
    _xwin_private_handle_input();   // the focus change, before the press
    XUNLOCK();
    ASSERT_EQ(key[KEY_SPACE], 0);

    std::thread presser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XTestFakeKeyEvent(keyboard, space, True, CurrentTime);
        XFlush(keyboard);
    });
    const int64_t start = Now();
    do
        Sleep(5000);
    while (!key[KEY_SPACE] && SecondsOf(Now() - start) < 5.0);
    const double seconds = SecondsOf(Now() - start);
    presser.join();
    const bool spaceDown = key[KEY_SPACE] != 0;

    XTestFakeKeyEvent(keyboard, space, False, CurrentTime);
    XSync(keyboard, False);
    XLOCK();
    _xwin_input_handler = nullptr;
    XUNLOCK();
    XCloseDisplay(keyboard);

    EXPECT_TRUE(spaceDown);
    EXPECT_LT(seconds, 2.5) << "the pause ran on after the press";
}

}  // namespace
