// The real clock, pause and bell as the game gets them on Linux, before the
// graphics library is up and with its window open: the pause ends for
// input that comes while it waits, or that had come already. Times here
// are lower bounds a broken pause cannot meet (a pause that stopped pausing
// would burn a core in every round), or bounds on a wait for what must
// come, never speed targets. It runs on an X server of its own, as the
// input's tests do: it plays the keyboard.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <allegro.h>
#include <gtest/gtest.h>

#include "input.h"
#include "platform.h"

#include "desktop_fixture.h"

namespace desktop_fixture {
namespace {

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

// Whether a thread sleeps in a system call other than a lock's wait: in the
// pause's wait on the connection, say, or a write's wait for room.
bool WaitingInTheKernel(pid_t process, pid_t thread)
{
    std::ifstream file("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/syscall");
    std::string number;
    if (!(file >> number) || number == "running")
        return false;
    const long call = strtol(number.c_str(), nullptr, 10);
    return call >= 0 && call != SYS_futex;
}

// Waits, for at most twenty seconds, until a thread so waits or *stop is set.
bool AwaitWaitingInTheKernel(pid_t process, pid_t thread, const std::atomic<bool>* stop = nullptr)
{
    const int64_t start = Now();
    while (!(stop && *stop) && SecondsOf(Now() - start) < 20.0) {
        if (WaitingInTheKernel(process, thread))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Window, PausesWhileTheWindowIsOpen)
{
    EXPECT_GE(TwoHundredPausesMs(), 150.0);
}

TEST_F(Window, BellReturns)
{
    EXPECT_TRUE(MessageBeep(0));
    EXPECT_TRUE(MessageBeep(0xFFFFFFFF));
}

// Looks at every event that has come, read or not, and takes none.
Bool NoteKeyPress(Display* display, XEvent* event, XPointer seen)
{
    (void)display;
    if (event->type == KeyPress)
        *(bool*)seen = true;
    return False;
}

// A key press waits on the game's connection: no step has taken it.
bool KeyPressWaiting()
{
    bool seen = false;
    XEvent none;
    XLOCK();
    XCheckIfEvent(_xwin.display, &none, NoteKeyPress, (XPointer)&seen);
    XUNLOCK();
    return seen;
}

pid_t ThisThread()
{
    return (pid_t)syscall(SYS_gettid);
}

// A key press that arrives while the pause waits ends it and is in key[]
// when it returns. The library's background thread is kept from taking
// input, so only the pause can take it, and the key is sent once the pause
// waits on the connection. Other windows' comings and goings may end a
// pause too; it is then called again, but a pause that returns with the key
// up must not have left a press waiting.
TEST_F(Window, KeyPressDuringThePauseEndsItAndReachesKey)
{
    KeepTheLibrarysThreadOut(true);
    while (RunInputStep()) {
    }
    ASSERT_EQ(key[KEY_SPACE], 0);

    const pid_t pausing = ThisThread();
    std::atomic<bool> done{ false };
    std::atomic<int64_t> pressedAt{ 0 };
    std::thread presser([&] {
        AwaitWaitingInTheKernel(getpid(), pausing, &done);
        pressedAt = Now();
        Key(XK_space, true);
    });
    bool pressLeftWaiting = false;
    const int64_t start = Now();
    while (!key[KEY_SPACE] && !pressLeftWaiting && SecondsOf(Now() - start) < 30.0) {
        Sleep(5000);
        pressLeftWaiting = !key[KEY_SPACE] && KeyPressWaiting();
    }
    const int64_t returned = Now();
    const bool spaceDown = key[KEY_SPACE] != 0;
    done = true;
    presser.join();

    Key(XK_space, false);
    KeepTheLibrarysThreadOut(false);
    EXPECT_TRUE(PauseUntil(KEY_SPACE, false));

    EXPECT_FALSE(pressLeftWaiting) << "the pause ended for the press and left it to the library's next tick";
    EXPECT_TRUE(spaceDown);
    EXPECT_LT(SecondsOf(returned - pressedAt), 2.5) << "the pause ran on after the press";
}

// Input already come when a pause begins ends it at once, never waiting
// for more: on the connection still, or already read into Xlib's queue (as
// a round trip of the driver's reads what came before its reply). A watcher
// ends a pause that waits on the connection all the same, with an event of
// no meaning, so a pause that would last a minute shows at once.
class InputAlreadyCome : public Window, public testing::WithParamInterface<bool> {};

void EndAWaitingPause(Display* from)
{
    XClientMessageEvent nudge = {};
    nudge.type = ClientMessage;
    nudge.window = _xwin.window;
    nudge.format = 32;
    XSendEvent(from, _xwin.window, False, NoEventMask, (XEvent*)&nudge);
    XSync(from, False);
}

// Pauses for up to a minute while a watcher ends the pause, through FROM,
// should it wait in the kernel: true when it had to.
bool PauseOfAMinuteWaited(Display* from)
{
    const pid_t pausing = ThisThread();
    std::atomic<bool> done{ false }, waited{ false };
    std::thread watcher([&] {
        if (AwaitWaitingInTheKernel(getpid(), pausing, &done)) {
            waited = true;
            EndAWaitingPause(from);
        }
    });
    Sleep(60000);
    done = true;
    watcher.join();
    return waited;
}

TEST_P(InputAlreadyCome, EndsThePauseAtOnce)
{
    const bool readIntoTheQueue = GetParam();
    KeepTheLibrarysThreadOut(true);
    while (RunInputStep()) {
    }
    ASSERT_EQ(key[KEY_SPACE], 0);
    Key(XK_space, true);
    if (readIntoTheQueue) {
        XLOCK();
        const int queued = XEventsQueued(_xwin.display, QueuedAfterReading);
        XUNLOCK();
        ASSERT_GT(queued, 0);
    }

    const bool pauseWaited = PauseOfAMinuteWaited(keyboard);
    const bool spaceDown = key[KEY_SPACE] != 0;

    Key(XK_space, false);
    KeepTheLibrarysThreadOut(false);
    EXPECT_TRUE(PauseUntil(KEY_SPACE, false));

    EXPECT_FALSE(pauseWaited) << "the pause waited with the press already come";
    EXPECT_TRUE(spaceDown);
}

INSTANTIATE_TEST_SUITE_P(Pause, InputAlreadyCome, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InXlibsQueue" : "OnTheConnection");
                         });

// A key the library's thread has taken ends the next pause at once: its
// step takes the key off the connection, so nothing there would end it. The
// library's own thread is kept out and its step run here in its place; a
// watcher ends a pause that waits all the same, so one that would last a
// minute shows at once.
// Behind another event, the key is the driver's step's to take (that step
// hands on all that is queued), and it too must end the pause.
class KeyTakenByTheLibrarysThread : public Window, public testing::WithParamInterface<bool> {};

TEST_P(KeyTakenByTheLibrarysThread, EndsThePauseAtOnce)
{
    const bool behindAnotherEvent = GetParam();
    KeepTheLibrarysThreadOut(true);
    while (RunInputStep()) {
    }
    ASSERT_EQ(key[KEY_SPACE], 0);
    if (behindAnotherEvent)
        EndAWaitingPause(keyboard);
    Key(XK_space, true);
    for (int tries = 0; tries < 2000 && !key[KEY_SPACE]; tries++) {
        XLOCK();
        installedStep();   // the library's step, as its thread runs it
        XUNLOCK();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(key[KEY_SPACE], 0) << "the library's step never took the press";

    const bool pauseWaited = PauseOfAMinuteWaited(keyboard);

    Key(XK_space, false);
    KeepTheLibrarysThreadOut(false);
    EXPECT_TRUE(PauseUntil(KEY_SPACE, false));

    EXPECT_FALSE(pauseWaited) << "the pause slept on with the press already taken";
}

INSTANTIATE_TEST_SUITE_P(Pause, KeyTakenByTheLibrarysThread, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BehindAnotherEvent" : "Alone");
                         });

// Waits, for at most twenty seconds and without pausing, until the library's
// thread has taken the key as wanted; then until its step that took it has
// ended, signal and all (the thread holds the driver's lock throughout).
bool AwaitTheLibrarysThread(int scancode, bool down)
{
    const int64_t start = Now();
    while ((key[scancode] != 0) != down && SecondsOf(Now() - start) < 20.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    XLOCK();
    XUNLOCK();
    return (key[scancode] != 0) == down;
}

// A pause with nothing to do lasts its time, with the library's thread
// stepping every 10 ms as in a round: whether no key came, or keys its
// thread took, a step each, ended the pause before. A signal of keys taken
// that stayed set, came with every step, or went one key at a time would
// end each such pause at once and make a round a busy loop. Only a lower
// bound: a loaded machine makes a pause longer, never shorter.
class NothingToDo : public Window, public testing::WithParamInterface<int> {};

TEST_P(NothingToDo, PauseLastsItsTime)
{
    const int taps = GetParam();
    for (int i = 0; i < taps; i++) {
        Key(XK_space, true);
        ASSERT_TRUE(AwaitTheLibrarysThread(KEY_SPACE, true)) << "the library's thread never took press " << i;
        Key(XK_space, false);
        ASSERT_TRUE(AwaitTheLibrarysThread(KEY_SPACE, false)) << "the library's thread never took release " << i;
    }
    // Whatever the pointer and focus of the set-up sent is read and taken,
    // so that nothing is left to end the pauses below.
    XLOCK();
    XSync(_xwin.display, False);
    XUNLOCK();
    RunInputStep();
    Sleep(1);   // the frame that sees the keys: its pause ends for them

    const int PAUSE_MS = 200;
    for (int i = 0; i < 3; i++) {
        const int64_t start = Now();
        Sleep(PAUSE_MS);
        const double lasted = SecondsOf(Now() - start) * 1e3;
        EXPECT_GE(lasted, PAUSE_MS * 0.75) << "pause " << i << " of " << PAUSE_MS << " ms ended early";
    }
}

INSTANTIATE_TEST_SUITE_P(Pause, NothingToDo, testing::Values(0, 3), [](const testing::TestParamInfo<int>& info) {
    return info.param == 0 ? std::string("WithNoKeys") : "AfterKeysTheLibrarysThreadTookEndedOne";
});

// Each beep reaches the X server at once: a client that asks the server's
// keyboard extension for bell notices hears it ring.
TEST_F(Window, BellRingsOnTheServer)
{
    Display* listener = XOpenDisplay(nullptr);
    ASSERT_NE(listener, nullptr);
    int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(listener, &opcode, &eventBase, &errorBase, &major, &minor));
    ASSERT_TRUE(XkbSelectEvents(listener, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
    XSync(listener, False);

    ASSERT_TRUE(MessageBeep(0));
    bool rang = false;
    const int64_t start = Now();
    while (!rang && SecondsOf(Now() - start) < 10.0) {
        while (!rang && XPending(listener)) {
            XEvent event;
            XNextEvent(listener, &event);
            rang = event.type == eventBase && ((XkbAnyEvent*)&event)->xkb_type == XkbBellNotify;
        }
        pollfd readable = { ConnectionNumber(listener), POLLIN, 0 };
        poll(&readable, 1, 100);
    }
    XCloseDisplay(listener);
    EXPECT_TRUE(rang) << "the server never rang the bell";
}

}  // namespace
}  // namespace desktop_fixture
