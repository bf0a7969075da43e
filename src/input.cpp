// The one input step that reads the window's X connection: installed as the
// X11 driver's input step, so the library's 10 ms thread and the pause run
// the same code under the driver's lock. Key events go to the library's
// keyboard handler, the window manager's pings are answered, everything else
// goes to the driver's own step; what the game makes of the key changes is
// the keys' room.
#include "input.h"

#include <atomic>
#include <clocale>
#include <cstring>
#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>
#include <allegro.h>
#include <allegro/internal/aintern.h>   // _handle_key_release
#include <xalleg.h>
#include <X11/XKBlib.h>
#include <X11/Xlibint.h>   // XESetWireToEvent

#include "keys.h"
#include "trace.h"
#include "window.h"

// The library's X11 keyboard handler, exported but in no header of its own.
extern "C" void _xwin_keyboard_handler(XKeyEvent* event, int dga);

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

bool heldKeysSendReleases = false;
int64_t releaseHoldMs = 20;
static bool inputStepInstalled = false;
static bool releaseHeld = false;       // heldRelease waits for its repeat's press
static XKeyEvent heldRelease;
static int64_t heldSinceMs = 0;        // when heldRelease was taken, monotonic
static std::atomic<unsigned long> lastRequestStepped{ 0 };   // the window display's last request when the step last ran
static int keysTakenSignal = -1;           // eventfd: the library's thread stepped for the frame; -1 for none

typedef Bool (*WireToEvent)(Display*, XEvent*, xEvent*);
static const int PINGS_MAX = 16;            // far more than a window manager sends between two steps
static XClientMessageEvent pings[PINGS_MAX];   // read from the connection, not yet answered, oldest first
static std::atomic<int> pingsWaiting{ 0 };  // of pings; glimpsed by the idle check without the lock
static Display* pingsTakenOn = nullptr;     // the display whose client messages pass TakePing
static WireToEvent xlibClientMessage = nullptr;   // what turned them into events before
static Atom protocolsAtom = None;           // WM_PROTOCOLS, the type of a window manager's messages
static Atom pingAtom = None;                // _NET_WM_PING

// ---------------------------------------------------------------------------
// Key events
// ---------------------------------------------------------------------------

static int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static bool IsKeyEvent(const XEvent& event)
{
    return event.type == KeyPress || event.type == KeyRelease;
}

static bool PressOfARepeat(const XEvent& press, const XKeyEvent& release)
{
    return press.type == KeyPress && press.xkey.keycode == release.keycode && press.xkey.time == release.time;
}

static void HandOnHeldRelease()
{
    releaseHeld = false;
    _xwin_keyboard_handler(&heldRelease, 0);
}

// A held key repeats as a release and a press with the same time. Where the
// server sends such releases, one whose press is not in yet is held back,
// so that key[] never shows the key up between the two.
static void TakeKeyEvent(Display* display, XEvent* event)
{
    if (releaseHeld) {
        if (PressOfARepeat(*event, heldRelease))
            releaseHeld = false;
        else
            HandOnHeldRelease();
    }
    if (event->type == KeyRelease && heldKeysSendReleases) {
        if (XEventsQueued(display, QueuedAlready) == 0) {
            heldRelease = event->xkey;
            heldSinceMs = NowMs();
            releaseHeld = true;
            return;
        }
        XEvent next;
        XPeekEvent(display, &next);
        if (PressOfARepeat(next, event->xkey))
            return;
    }
    _xwin_keyboard_handler(&event->xkey, 0);
}

// The press of a repeat comes with its release or not at all: a release held
// past that is a key really let go.
static void SettleHeldRelease(bool otherEventsQueued)
{
    if (releaseHeld && (otherEventsQueued || NowMs() - heldSinceMs >= releaseHoldMs))
        HandOnHeldRelease();
}

// ---------------------------------------------------------------------------
// No input method
// ---------------------------------------------------------------------------

// The library opens an input method when its keyboard starts, and with one
// every press is also filtered through the compose tables and converted
// from the locale's text: 13 to 17 us on a cache the press finds cold, for
// text the game never reads. Asked for a server no one runs, Xlib opens none,
// and the library takes the keys by their plain lookup. The modifiers belong
// to the locale, so it is set first, as the library sets it.
void LeaveOutInputMethod()
{
    setlocale(LC_ALL, "");
    XSetLocaleModifiers("@im=roruvir-reads-no-text");
}

// ---------------------------------------------------------------------------
// The keyboard lost unseen and back
// ---------------------------------------------------------------------------

// Releases the keys the library holds: all of them, or given the keyboard's
// state, those it shows up. Keys set in key[] by other means are not the
// server's to release.
static void ReleaseLibraryKeys(const char* keymap)
{
    bool stillDown[KEY_MAX] = {};
    for (unsigned code = 0; keymap && code < 256; code++) {
        const int scancode = _xwin.keycode_to_scancode[code];
        if ((keymap[code / 8] & (1 << (code % 8))) && scancode > 0 && scancode < KEY_MAX)
            stillDown[scancode] = true;
    }
    for (int scancode = 1; scancode < KEY_MAX; scancode++)
        if (LibraryHoldsKey(scancode) && !stillDown[scancode])
            _handle_key_release(scancode);
}

// Keys released while the window could not see it (the pointer elsewhere
// with no window manager, say) are released now, from the keyboard's real
// state.
static void ReleaseKeysThatAreUp(Display* display)
{
    char keymap[32];
    XQueryKeymap(display, keymap);
    ReleaseLibraryKeys(keymap);
}

// With no window manager the keyboard may follow the pointer: it goes to
// whichever window the pointer is in, and the pointer leaving takes it
// away without a focus-out.
static bool KeyboardFollowsPointer(Display* display)
{
    ::Window focus;
    int revertTo;
    XGetInputFocus(display, &focus, &revertTo);
    return focus == PointerRoot || focus == DefaultRootWindow(display);
}

struct Crossings {
    bool focusIn;        // the window gets the keyboard back
    bool pointerLeft;
};

// Looks at every queued event and takes none.
static Bool NoteCrossings(Display* display, XEvent* event, XPointer seen)
{
    (void)display;
    Crossings* crossings = (Crossings*)seen;
    crossings->focusIn |= event->type == FocusIn;
    crossings->pointerLeft |= event->type == LeaveNotify;
    return False;
}

// Focus, exposure, the close button, the pointer and mapping changes are the
// driver's: its step handles all that is queued, key events behind them
// included, after its own round trip, which may bring the pointer in too.
// Where the keyboard follows the pointer, a pointer still away at the end
// has taken the keys held with it; one that left and came back within the
// step left the keys that are still down where they are, so it is a coming
// back like any other.
static void LeaveToTheDriver(Display* display)
{
    Crossings seen = {};
    XEvent none;
    XCheckIfEvent(display, &none, NoteCrossings, (XPointer)&seen);
    int pointerWasIn = _mouse_on;
    _xwin_private_handle_input();
    if (seen.pointerLeft && KeyboardFollowsPointer(display)) {
        if (!_mouse_on)
            ReleaseLibraryKeys(nullptr);
        pointerWasIn = false;
    }
    if (seen.focusIn || (!pointerWasIn && _mouse_on))
        ReleaseKeysThatAreUp(display);
}

// ---------------------------------------------------------------------------
// The window manager's pings
// ---------------------------------------------------------------------------

// A window manager asks a window that lists _NET_WM_PING whether its program
// still answers, and offers to end one that does not. Pings are taken as
// Xlib reads them, whichever read that is (the driver's step makes a round
// trip of its own, and would drop a client message it does not know), and
// answered at the end of the step.

static bool IsPingToTheWindow(const XEvent& event)
{
    return event.type == ClientMessage && event.xclient.message_type == protocolsAtom &&
           event.xclient.format == 32 && (Atom)event.xclient.data.l[0] == pingAtom &&
           event.xclient.window == _xwin.wm_window;
}

// Called by Xlib, under the driver's lock, for each client message it reads;
// a ping is kept for the step and never queued. Should pings pile up, the
// newest are the ones a window manager still waits for.
static Bool TakePing(Display* display, XEvent* event, xEvent* wire)
{
    if (!xlibClientMessage(display, event, wire))
        return False;
    if (!IsPingToTheWindow(*event))
        return True;
    int waiting = pingsWaiting.load(std::memory_order_relaxed);
    if (waiting == PINGS_MAX) {
        memmove(&pings[0], &pings[1], sizeof pings[0] * (PINGS_MAX - 1));
        waiting--;
    }
    pings[waiting] = event->xclient;
    pingsWaiting.store(waiting + 1, std::memory_order_relaxed);
    return False;
}

// The answer is the ping itself, sent back to the root window.
static void AnswerPings(Display* display)
{
    const int waiting = pingsWaiting.load(std::memory_order_relaxed);
    if (waiting == 0)
        return;
    const ::Window root = RootWindow(display, _xwin.screen);
    for (int i = 0; i < waiting; i++) {
        XEvent answer;
        answer.xclient = pings[i];
        answer.xclient.window = root;
        XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
    }
    pingsWaiting.store(0, std::memory_order_relaxed);
    XFlush(display);
}

// The window lists the ping in its protocols only while the step answers it.
static void ListPing(Display* display, bool listed)
{
    Atom* had = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, _xwin.wm_window, &had, &count))
        count = 0;
    static const int PROTOCOLS_MAX = 16;   // the library lists one
    Atom protocols[PROTOCOLS_MAX];
    int kept = 0;
    for (int i = 0; i < count && kept < PROTOCOLS_MAX - 1; i++)
        if (had[i] != pingAtom)
            protocols[kept++] = had[i];
    if (had)
        XFree(had);
    if (listed)
        protocols[kept++] = pingAtom;
    XSetWMProtocols(display, _xwin.wm_window, protocols, kept);
}

static void TakePings(Display* display)
{
    protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
    pingAtom = XInternAtom(display, "_NET_WM_PING", False);
    if (pingsTakenOn != display) {
        xlibClientMessage = XESetWireToEvent(display, ClientMessage, TakePing);
        pingsTakenOn = display;
    }
    ListPing(display, true);
}

// Those already read are answered first: the program was still there.
static void LeavePings(Display* display)
{
    ListPing(display, false);
    AnswerPings(display);
    if (pingsTakenOn == display) {
        XESetWireToEvent(display, ClientMessage, xlibClientMessage);
        pingsTakenOn = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The input step
// ---------------------------------------------------------------------------

// Under the driver's lock. Sending the drawing is a flush, never a round
// trip, and what has arrived is read without waiting. True when anything
// came in; *forTheFrame, where given, is set when the step may have changed
// what the next frame sees: keys taken here or by the driver's step (which
// takes the key events queued behind others), a held release handed on,
// or events left in Xlib's queue by a round trip, which no wait on the
// connection would see.
static bool InputStep(bool* forTheFrame = nullptr)
{
    Display* const display = _xwin.display;
    if (!display)
        return false;
    TRACE_PRESS(FLUSHING);
    const bool arrived = XEventsQueued(display, QueuedAfterFlush) > 0;
    TRACE_PRESS(FLUSHED);
    const bool releaseWasHeld = releaseHeld;
    XEvent event;
    bool taken = false;
    while (XEventsQueued(display, QueuedAlready) > 0) {
        XPeekEvent(display, &event);
        if (!IsKeyEvent(event))
            break;
        XNextEvent(display, &event);
        TRACE_KEY_EVENT(event);
        TakeKeyEvent(display, &event);
        taken = true;
    }
    const bool othersQueued = XEventsQueued(display, QueuedAlready) > 0;
    SettleHeldRelease(othersQueued);
    if (othersQueued)
        LeaveToTheDriver(display);
    AnswerPings(display);
    lastRequestStepped.store(NextRequest(display) - 1, std::memory_order_relaxed);
    TRACE_PRESS(STEP_END);
    if (forTheFrame)
        *forTheFrame = taken || othersQueued || (releaseWasHeld && !releaseHeld) ||
                       XEventsQueued(display, QueuedAlready) > 0;
    return arrived;
}

// Whether the step would do nothing but look at the connection: no request
// made since it last ran (none waits to be sent, and no write has read what
// came into a queue the connection no longer shows), nothing in Xlib's
// queue, no release waiting to settle, no ping to answer. Waiting on the
// connection then says as much as the step would, for less.
//
// Looked at without the driver's lock: the library's thread takes it for its
// step in the same timer tick as the pause wakes, and waiting for it there
// cost more than the step saves. A value caught in the middle of that step
// is harmless: this thread sees its own requests as made, and what the
// other thread's step makes or reads, that step sends or hands on itself.
template <typename Value>
static Value Glimpse(const Value& value)
{
    return __atomic_load_n(&value, __ATOMIC_RELAXED);
}

static bool NothingForTheStep()
{
    Display* const display = Glimpse(_xwin.display);
    if (!display)
        return true;
    const _XPrivDisplay seen = (_XPrivDisplay)display;
    return Glimpse(seen->request) == lastRequestStepped.load(std::memory_order_relaxed) && Glimpse(seen->qlen) == 0 &&
           !Glimpse(releaseHeld) && pingsWaiting.load(std::memory_order_relaxed) == 0;
}

// The driver calls its input step under its lock already. Keys its
// thread takes leave nothing on the connection for a pause waiting there,
// which would sleep on to its end: the signal ends that pause at once.
static void InputStepHook()
{
    bool forTheFrame = false;
    InputStep(&forTheFrame);
    const uint64_t one = 1;
    if (forTheFrame && keysTakenSignal >= 0 && write(keysTakenSignal, &one, sizeof one) < 0) {
        // Only full after 2^64 - 1 unread signals; a pause then still ends on its own.
    }
}

void InstallInputStep()
{
    if (!WindowDriverUp())
        return;
    XLOCK();
    // What it gives back is the setting now in force: off where the server refuses.
    heldKeysSendReleases = !XkbSetDetectableAutoRepeat(_xwin.display, True, nullptr);
    if (keysTakenSignal < 0)
        keysTakenSignal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    _xwin_input_handler = InputStepHook;
    inputStepInstalled = true;
    TakePings(_xwin.display);
    XUNLOCK();
}

void RemoveInputStep()
{
    if (!inputStepInstalled)
        return;
    XLOCK();
    _xwin_input_handler = nullptr;
    inputStepInstalled = false;
    releaseHeld = false;
    if (_xwin.display)
        LeavePings(_xwin.display);
    XUNLOCK();
}

int InputConnection()
{
    if (!inputStepInstalled || !_xwin.display)
        return -1;
    return ConnectionNumber(_xwin.display);
}

int KeysTakenSignal()
{
    return keysTakenSignal;
}

void ClearKeysTakenSignal()
{
    uint64_t count;
    if (keysTakenSignal >= 0 && read(keysTakenSignal, &count, sizeof count) < 0) {
        // Nothing to clear.
    }
}

bool RunInputStep()
{
    if (!inputStepInstalled)
        return false;
    XLOCK();
    const bool arrived = InputStep();
    XUNLOCK();
    return arrived;
}

bool RunInputStepUnlessIdle()
{
    return inputStepInstalled && !NothingForTheStep() && RunInputStep();
}
