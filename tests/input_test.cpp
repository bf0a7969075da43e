// The input step that reads the window's connection: held keys through the
// server's auto-repeat, fast taps, keys let go while the pointer was away
// and the keyboard taken away. It runs on an X server of its own: it moves
// the pointer and sets the keyboard's repeat.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <allegro.h>
#include <gtest/gtest.h>

#include "input.h"
#include "keys.h"
#include "platform.h"

#include "desktop_fixture.h"

namespace desktop_fixture {
namespace {

TEST_F(Window, AsksTheServerForHeldKeysWithoutReleases)
{
    EXPECT_FALSE(heldKeysSendReleases) << "this server offers detectable auto-repeat";
}

// A held key through the server's auto-repeat, fast: 10 ms between repeats
// after 50 ms. As the game reads it, after every pause, it never goes up
// while held; as the keyboard handler gets it, there is one release, the
// last. The server may send each repeat as a release and a press (one that
// refuses detectable auto-repeat); drawing every frame puts requests and
// replies on the connection between them.
struct HoldCase {
    const char* name;
    bool serverSendsReleases;
    bool drawEveryFrame;
};

class HeldKey : public Window, public testing::WithParamInterface<HoldCase> {};

TEST_P(HeldKey, NeverGoesUpWhileHeld)
{
    if (GetParam().serverSendsReleases) {
        // As a server that refuses: every repeat comes as a release and a press.
        XLOCK();
        XkbSetDetectableAutoRepeat(_xwin.display, False, nullptr);
        heldKeysSendReleases = true;
        XUNLOCK();
    }
    ASSERT_TRUE(XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, 50, 10));
    XAutoRepeatOn(keyboard);
    BITMAP* picture = create_bitmap(640, 400);
    ASSERT_NE(picture, nullptr);
    keyboard_lowlevel_callback = Record;

    Key(XK_Return, true);
    ASSERT_TRUE(PauseUntil(KEY_ENTER, true));
    int framesUp = 0, frames = 0;
    const int64_t start = Now();
    while (SecondsOf(Now() - start) < 1.0) {
        if (GetParam().drawEveryFrame) {
            clear_to_color(picture, frames % 2 ? makecol(255, 0, 0) : makecol(0, 0, 255));
            blit(picture, screen, 0, 0, 0, 0, 640, 400);
        }
        Sleep(1);
        frames++;
        framesUp += !Reads(KEY_ENTER);
    }
    Key(XK_Return, false);
    const bool wentUp = PauseUntil(KEY_ENTER, false);
    keyboard_lowlevel_callback = collect;
    destroy_bitmap(picture);

    EXPECT_EQ(framesUp, 0) << "of " << frames << " frames";
    EXPECT_TRUE(wentUp) << "the key stayed down once let go";
    ASSERT_FALSE(events.empty());
    const int releases = (int)std::count(events.begin(), events.end(), KEY_ENTER | 0x80);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(events.back(), KEY_ENTER | 0x80);
    EXPECT_GT(events.size(), 20u) << "the server repeated the key hardly at all: was it held?";
}

INSTANTIATE_TEST_SUITE_P(Repeats, HeldKey,
    testing::Values(HoldCase{ "PressesAlone", false, false }, HoldCase{ "PressesAloneWhileDrawing", false, true },
                    HoldCase{ "ReleaseAndPress", true, false }, HoldCase{ "ReleaseAndPressWhileDrawing", true, true }),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// A tap far shorter than any repeat delay is a press and a release, both
// handed on, also where releases are held back for a repeat's press: first
// a tap whose two events come together, then one a few milliseconds long.
TEST_F(Window, FastTapsAreBothPressAndRelease)
{
    for (bool releasesHeld : { false, true }) {
        SCOPED_TRACE(releasesHeld ? "releases held back" : "releases handed on");
        heldKeysSendReleases = releasesHeld;
        events.clear();
        keyboard_lowlevel_callback = Record;
        Key(XK_space, true);
        Key(XK_space, false);
        // A new press in the same millisecond as a release is a repeat's.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Key(XK_space, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Key(XK_space, false);
        EXPECT_TRUE(PauseUntil(KEY_SPACE, false));
        Frames(50);   // past any hold, and every change read
        keyboard_lowlevel_callback = collect;
        EXPECT_EQ(events, (std::vector<int>{ KEY_SPACE, KEY_SPACE | 0x80, KEY_SPACE, KEY_SPACE | 0x80 }));
    }
}

// Where the server sends a repeat as a release and a press, the two may come
// apart. The release is held back until its press could have come (here a
// long hold, and the two sent by hand with one time), and the key never
// reads up in between.
TEST_F(Window, ARepeatsReleaseWaitsForItsPress)
{
    heldKeysSendReleases = true;
    releaseHoldMs = 10000;
    Key(XK_Return, true);
    ASSERT_TRUE(PauseUntil(KEY_ENTER, true));
    keyboard_lowlevel_callback = Record;
    const Time repeatTime = 4242;
    SendKey(KeyRelease, XK_Return, repeatTime);
    int framesUp = 0;
    for (int i = 0; i < 50; i++) {
        Sleep(1);
        framesUp += !Reads(KEY_ENTER);
    }
    SendKey(KeyPress, XK_Return, repeatTime);
    for (int i = 0; i < 50; i++) {
        Sleep(1);
        framesUp += !Reads(KEY_ENTER);
    }
    releaseHoldMs = normalHoldMs;
    Key(XK_Return, false);
    EXPECT_TRUE(PauseUntil(KEY_ENTER, false));
    keyboard_lowlevel_callback = collect;

    EXPECT_EQ(framesUp, 0);
    EXPECT_EQ(events, (std::vector<int>{ KEY_ENTER, KEY_ENTER | 0x80 }));
}

// With no window manager the keyboard follows the pointer. The pointer
// leaving takes the keys held with it: they read up while it is away, and
// one let go meanwhile stays up once it is back.
TEST_F(Window, KeysHeldGoUpWhenThePointerTakesTheKeyboardAway)
{
    Key(XK_Right, true);
    ASSERT_TRUE(PauseUntil(KEY_RIGHT, true));
    PointerTo(false);
    EXPECT_TRUE(PauseUntil(KEY_RIGHT, false)) << "the key held stayed down with the pointer away";
    Key(XK_Right, false);
    PointerTo(true);
    Frames(50, KEY_RIGHT);
    EXPECT_FALSE(Reads(KEY_RIGHT));
}

// A trip so short that its leaving, a release elsewhere and its coming back
// reach the step at once (the library's thread is kept from taking any of
// it): the pointer's return is the keyboard's, so the key let go reads up,
// and the one held all the while stays down.
TEST_F(Window, AQuickTripOfThePointerReleasesOnlyTheKeysLetGo)
{
    Key(XK_Right, true);
    Key(XK_Left, true);
    ASSERT_TRUE(PauseUntil(KEY_RIGHT, true));
    ASSERT_TRUE(PauseUntil(KEY_LEFT, true));
    KeepTheLibrarysThreadOut(true);
    PointerTo(false);
    Key(XK_Right, false);
    PointerTo(true);
    const bool letGoWentUp = PauseUntil(KEY_RIGHT, false);
    Frames(20, KEY_LEFT);
    const bool heldStayedDown = Reads(KEY_LEFT);
    KeepTheLibrarysThreadOut(false);
    Key(XK_Left, false);
    EXPECT_TRUE(PauseUntil(KEY_LEFT, false));

    EXPECT_TRUE(letGoWentUp) << "the key let go while the pointer was away stuck down";
    EXPECT_TRUE(heldStayedDown) << "the key held through the trip went up";
}

// Keys set in key[] by other means (the tests of the game do so) are not
// the server's to release.
TEST_F(Window, KeysTheServerNeverPressedStayAsSet)
{
    key[KEY_P] = -1;
    PointerTo(false);
    Frames(20);
    PointerTo(true);
    Frames(50);
    EXPECT_NE(key[KEY_P], 0);
    key[KEY_P] = 0;
}

// A press and its release sent together, as a remote desktop, an on-screen
// keyboard or a gamepad mapper sends a tap: once the server has answered,
// both are on the game's connection.
void Tap(Display* keyboard, KeySym symbol)
{
    const KeyCode code = XKeysymToKeycode(keyboard, symbol);
    XTestFakeKeyEvent(keyboard, code, True, 0);
    XTestFakeKeyEvent(keyboard, code, False, 0);
    XSync(keyboard, False);
}

// Reads of the key until it has read down and then up for a while, or for
// five seconds: each after a pause, as a round's frames, or one a pass of a
// loop that never pauses, as the title's, where only the library's thread
// takes input (its passes a millisecond apart, as a busy machine may make
// them). The number of reads that found it down.
int ReadsDown(int scancode, bool pausing)
{
    int down = 0, upAfter = 0;
    const int64_t start = Now();
    while (upAfter < 30 && SecondsOf(Now() - start) < 5.0) {
        if (pausing)
            Sleep(1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Reads(scancode))
            down++;
        else if (down > 0)
            upAfter++;
    }
    return down;
}

// A tap that comes in one piece is down for exactly one read: one turn in a
// round, one frame's dump, one quit; one start or quit on the title. Where
// a pointer's move comes first, the driver's own step hands the keys on;
// with no input step installed, the library's own step takes them all.
struct TapCase {
    const char* name;
    KeySym symbol;
    int scancode;
    bool pausing;        // read as a round's frames, or as the title's passes
    bool behindMotion;   // a pointer motion comes first
    bool librarysStep = false;   // the input step is not installed
};

void PrintTo(const TapCase& tap, std::ostream* out)
{
    *out << tap.name;
}

class TapInOneBatch : public Window, public testing::WithParamInterface<TapCase> {};

TEST_P(TapInOneBatch, ReadsDownOnce)
{
    const TapCase& tap = GetParam();
    if (tap.librarysStep)
        RemoveInputStep();
    if (tap.behindMotion) {
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(keyboard, _xwin.window, DefaultRootWindow(keyboard), 0, 0, &x, &y, &child);
        XTestFakeMotionEvent(keyboard, -1, x + 300, y + 180, 0);
    }
    Tap(keyboard, tap.symbol);
    EXPECT_EQ(ReadsDown(tap.scancode, tap.pausing), 1);
    EXPECT_FALSE(Reads(tap.scancode));
    if (tap.librarysStep)
        InstallInputStep();
}

INSTANTIATE_TEST_SUITE_P(Taps, TapInOneBatch,
    testing::Values(TapCase{ "EnterInARound", XK_Return, KEY_ENTER, true, false },
                    TapCase{ "PInARound", XK_p, KEY_P, true, false },
                    TapCase{ "EscInARound", XK_Escape, KEY_ESC, true, false },
                    TapCase{ "EnterOnTheTitle", XK_Return, KEY_ENTER, false, false },
                    TapCase{ "EscOnTheTitle", XK_Escape, KEY_ESC, false, false },
                    TapCase{ "EnterBehindAPointerMove", XK_Return, KEY_ENTER, true, true },
                    TapCase{ "EnterBehindAPointerMoveOnTheTitle", XK_Return, KEY_ENTER, false, true },
                    TapCase{ "EnterThroughTheLibrarysOwnStep", XK_Return, KEY_ENTER, true, false, true },
                    TapCase{ "EnterThroughTheLibrarysOwnStepOnTheTitle", XK_Return, KEY_ENTER, false, false, true }),
    [](const testing::TestParamInfo<TapCase>& info) { return std::string(info.param.name); });

// Two taps of one key and a press of another, all in one batch: the first
// key reads down, up, down and up in four frames, each tap a press of its
// own, and the other key is down from the first frame on: holding a
// release back holds nothing else. (The second tap comes a few
// milliseconds later: a release and a press in the same millisecond are a
// held key's repeat.)
TEST_F(Window, TwoTapsInOneBatchAreTwoPressesAndDelayNoOtherKey)
{
    const KeyCode space = XKeysymToKeycode(keyboard, XK_space);
    XTestFakeKeyEvent(keyboard, space, True, 0);
    XTestFakeKeyEvent(keyboard, space, False, 0);
    XTestFakeKeyEvent(keyboard, space, True, 5);
    XTestFakeKeyEvent(keyboard, space, False, 0);
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, XK_Down), True, 0);
    XSync(keyboard, False);
    std::vector<bool> spaceReads, downReads;
    const int64_t start = Now();
    while (spaceReads.size() < 4 && SecondsOf(Now() - start) < 5.0) {
        Sleep(1);
        BeginKeysRead();
        const bool spaceDown = KeyDown(KEY_SPACE), downDown = KeyDown(KEY_DOWN);
        EndKeysRead();
        if (spaceDown || !spaceReads.empty()) {
            spaceReads.push_back(spaceDown);
            downReads.push_back(downDown);
        }
    }
    Key(XK_Down, false);
    EXPECT_TRUE(PauseUntil(KEY_DOWN, false));

    EXPECT_EQ(spaceReads, (std::vector<bool>{ true, false, true, false }));
    EXPECT_EQ(downReads, (std::vector<bool>{ true, true, true, true }));
}

// Forty taps in one batch, more changes than the game may fall behind by:
// the oldest go on unread, so most taps are still seen one by one, and the
// key ends up.
TEST_F(Window, FarMoreTapsThanCanWaitLoseOnlyTheOldest)
{
    const int taps = 40;
    KeepTheLibrarysThreadOut(true);
    const KeyCode space = XKeysymToKeycode(keyboard, XK_space);
    for (int i = 0; i < taps; i++) {
        XTestFakeKeyEvent(keyboard, space, True, 1);
        XTestFakeKeyEvent(keyboard, space, False, 0);
    }
    XSync(keyboard, False);
    int presses = 0;
    bool wasDown = false;
    for (int frame = 0; frame < 4 * taps; frame++) {
        Sleep(1);
        const bool down = Reads(KEY_SPACE);
        presses += down && !wasDown;
        wasDown = down;
    }
    KeepTheLibrarysThreadOut(false);

    EXPECT_GE(presses, taps - 10) << "of " << taps << " taps";
    EXPECT_LE(presses, taps) << "presses counted twice";
    EXPECT_FALSE(wasDown);
}

// A key pressed and the keyboard taken away in one batch (here the focus
// given to no window): the driver's focus-out releases every key, but the
// press is read first. A key set in key[] by other means goes up at once,
// as the library has it.
TEST_F(Window, AFocusOutReleasesAPressOnlyOnceItWasRead)
{
    XSetInputFocus(keyboard, _xwin.window, RevertToPointerRoot, CurrentTime);
    XSync(keyboard, False);
    Frames(20);
    key[KEY_P] = -1;
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, XK_Return), True, 0);
    XSetInputFocus(keyboard, None, RevertToPointerRoot, CurrentTime);
    XSync(keyboard, False);
    const int downReads = ReadsDown(KEY_ENTER, true);
    const bool setByHandStayed = key[KEY_P] != 0;
    key[KEY_P] = 0;
    Key(XK_Return, false);

    EXPECT_EQ(downReads, 1);
    EXPECT_FALSE(setByHandStayed) << "the focus-out left a key down";
}

}  // namespace
}  // namespace desktop_fixture
