// The one input step that reads the window's X connection, and the key
// changes the game reads from it: installed as the X11 driver's input step,
// so the library's 10 ms thread and the pause run the same code under the
// driver's lock.
#include "input.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <allegro.h>
#include <xalleg.h>
#include <X11/XKBlib.h>

#include "window.h"

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

bool heldKeysSendReleases = false;
static bool inputStepInstalled = false;
static bool releaseHeld = false;       // heldRelease waits for its repeat's press
static XKeyEvent heldRelease;
static int64_t heldSinceMs = 0;        // when heldRelease was taken, monotonic
static std::atomic<unsigned long> lastRequestStepped{ 0 };   // the window display's last request when the step last ran
int64_t releaseHoldMs = 20;

// Key changes and the game's reads of key[]; all but the atomics under the
// driver's lock. A change is handed on only once the key's last one has
// been read, so that a press and its release that come together still read
// down once.
static const int WAITING_MAX = 64;
static bool keyDown[256];              // by keycode, as the server last said (waiting changes included)
static uint32_t readBy[256];           // the key's last change handed on is read once readsEnded reaches this
static XKeyEvent waiting[WAITING_MAX];   // changes held back, oldest first
static std::atomic<int> waitingCount{ 0 };
static std::atomic<uint32_t> readsEnded{ 0 };   // reads of key[] the game has finished
static std::atomic<bool> reading{ false };      // the game is between BeginKeysRead and EndKeysRead
static std::atomic<bool> handingOn{ false };    // a change is being handed to the keyboard handler
static bool pointerLeft = false;       // the driver's step took a LeaveNotify

// ---------------------------------------------------------------------------
// The input step
// ---------------------------------------------------------------------------

// The library's handlers that the driver's own step calls, through its
// procedure linkage table: the program's definitions below stand in for
// them, so that key events and focus changes it handles take the same path
// as the input step's. The library's own are found behind them.
extern "C" void _xwin_keyboard_handler(XKeyEvent* event, int dga);
extern "C" void _xwin_keyboard_focus_handler(XFocusChangeEvent* event);
extern "C" void _xwin_mouse_leave_notify(void);

template <typename Function>
static Function* LibraryOwn(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        fprintf(stderr, "%s: the graphics library has no %s\n", program_invocation_short_name, name);
        abort();
    }
    Function* function;
    static_assert(sizeof function == sizeof found);
    memcpy(&function, &found, sizeof function);
    return function;
}

static void LibraryKeyHandler(XKeyEvent* event, int dga = 0)
{
    static auto* const own = LibraryOwn<decltype(_xwin_keyboard_handler)>("_xwin_keyboard_handler");
    own(event, dga);
}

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

// ---------------------------------------------------------------------------
// Key changes the game has not read yet
// ---------------------------------------------------------------------------

static bool ChangeRead(unsigned code)
{
    return (int32_t)(readsEnded.load() - readBy[code]) >= 0;
}

static bool Waits(unsigned code, int before)
{
    for (int i = 0; i < before; i++)
        if (waiting[i].keycode == code)
            return true;
    return false;
}

// Never while the game reads key[], so that a read sees a change whole or
// not at all, and the next read to end surely saw it.
static bool TryHandOnChange(XKeyEvent* event)
{
    handingOn.store(true);
    if (reading.load()) {
        handingOn.store(false);
        return false;
    }
    LibraryKeyHandler(event);
    readBy[event->keycode] = readsEnded.load() + 1;
    handingOn.store(false);
    return true;
}

static void Wait(const XKeyEvent& event)
{
    int count = waitingCount.load();
    if (count == WAITING_MAX) {
        // Far behind: the oldest goes on unread rather than be lost, once
        // the read in progress, if any, is over.
        while (!TryHandOnChange(&waiting[0])) {
        }
        memmove(&waiting[0], &waiting[1], sizeof waiting[0] * (WAITING_MAX - 1));
        count--;
    }
    waiting[count] = event;
    waitingCount.store(count + 1);
}

// Each key's first waiting change goes on once the key's last one was read.
static void HandOnWhatWasRead()
{
    const int count = waitingCount.load();
    int kept = 0;
    for (int i = 0; i < count; i++) {
        XKeyEvent event = waiting[i];
        if (!Waits(event.keycode, kept) && ChangeRead(event.keycode) && TryHandOnChange(&event))
            continue;
        waiting[kept++] = event;
    }
    waitingCount.store(kept);
}

// Every key event the keyboard handler is to get, on either step, passes
// here. A press of a key already down is a held key's repeat and changes
// nothing; nor does a release of a key never pressed here.
static void TakeKeyChange(XKeyEvent* event)
{
    const unsigned code = event->keycode & 0xFF;
    const bool press = event->type == KeyPress;
    if (press == keyDown[code]) {
        if (!Waits(code, waitingCount.load()))
            LibraryKeyHandler(event);
        return;
    }
    keyDown[code] = press;
    if (Waits(code, waitingCount.load()) || !ChangeRead(code) || !TryHandOnChange(event))
        Wait(*event);
}

void BeginKeysRead()
{
    reading.store(true);
    while (handingOn.load()) {
        // The input thread is in the middle of a change: a moment.
    }
}

void EndKeysRead(bool leftForTheNext)
{
    if (!leftForTheNext)
        readsEnded.fetch_add(1);
    reading.store(false);
    if (inputStepInstalled && waitingCount.load() > 0) {
        XLOCK();
        HandOnWhatWasRead();
        XUNLOCK();
    }
}

// ---------------------------------------------------------------------------
// The input step
// ---------------------------------------------------------------------------

static void HandOnHeldRelease()
{
    releaseHeld = false;
    TakeKeyChange(&heldRelease);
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
    TakeKeyChange(&event->xkey);
}

// The press of a repeat comes with its release or not at all: a release held
// past that is a key really let go.
static void SettleHeldRelease(bool otherEventsQueued)
{
    if (releaseHeld && (otherEventsQueued || NowMs() - heldSinceMs >= releaseHoldMs))
        HandOnHeldRelease();
}

// Releases the keys pressed through the server: all of them, or given the
// keyboard's state, those it shows up. Keys set in key[] by other means are
// not the server's to release.
static void ReleaseServerKeys(Display* display, const char* keymap)
{
    for (unsigned code = 0; code < 256; code++) {
        if (!keyDown[code] || (keymap && (keymap[code / 8] & (1 << (code % 8)))))
            continue;
        XKeyEvent release = {};
        release.type = KeyRelease;
        release.display = display;
        release.window = _xwin.window;
        release.keycode = code;
        release.same_screen = True;
        TakeKeyChange(&release);
    }
}

// Keys released while the window could not see it (the pointer elsewhere
// with no window manager, say) are released now, from the keyboard's real
// state.
static void ReleaseKeysThatAreUp(Display* display)
{
    char keymap[32];
    XQueryKeymap(display, keymap);
    ReleaseServerKeys(display, keymap);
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

// Looks at every queued event and takes none: a focus-in gives the window
// the keyboard back (the pointer's return is the driver's to see).
static Bool NoteComingBack(Display* display, XEvent* event, XPointer cameBack)
{
    (void)display;
    if (event->type == FocusIn)
        *(bool*)cameBack = true;
    return False;
}

// Focus, exposure, the close button, the pointer and mapping changes are the
// driver's: its step handles all that is queued, after its own round trip,
// which may bring the pointer in too. Where the keyboard follows the
// pointer, a pointer still away at the end has taken the keys held with
// it; one that left and came back within the step left the keys that are
// still down where they are, so it is a coming back like any other.
static void LeaveToTheDriver(Display* display)
{
    bool cameBack = false;
    XEvent none;
    XCheckIfEvent(display, &none, NoteComingBack, (XPointer)&cameBack);
    int pointerWasIn = _mouse_on;
    pointerLeft = false;
    _xwin_private_handle_input();
    if (pointerLeft && KeyboardFollowsPointer(display)) {
        if (!_mouse_on)
            ReleaseServerKeys(display, nullptr);
        pointerWasIn = false;
    }
    if (cameBack || (!pointerWasIn && _mouse_on))
        ReleaseKeysThatAreUp(display);
}

// The driver hands each key event of its step here, under its lock.
extern "C" void _xwin_keyboard_handler(XKeyEvent* event, int dga)
{
    if (inputStepInstalled && !dga) {
        TakeKeyChange(event);
        return;
    }
    LibraryKeyHandler(event, dga);
}

// A focus-out releases every key, as the library's own does, but a key
// whose press the game has not read yet goes up only after that read.
extern "C" void _xwin_keyboard_focus_handler(XFocusChangeEvent* event)
{
    if (!inputStepInstalled || event->type != FocusOut) {
        static auto* const own = LibraryOwn<decltype(_xwin_keyboard_focus_handler)>("_xwin_keyboard_focus_handler");
        own(event);
        return;
    }
    ReleaseServerKeys(_xwin.display, nullptr);
    for (int scancode = 1; scancode < KEY_MAX; scancode++) {
        bool heldBack = false;
        for (int i = 0; i < waitingCount.load(); i++)
            heldBack |= _xwin.keycode_to_scancode[waiting[i].keycode] == scancode;
        if (key[scancode] && !heldBack)
            _handle_key_release(scancode);
    }
}

extern "C" void _xwin_mouse_leave_notify(void)
{
    static auto* const own = LibraryOwn<decltype(_xwin_mouse_leave_notify)>("_xwin_mouse_leave_notify");
    own();
    pointerLeft = true;
}

// Under the driver's lock. Sending the drawing is a flush, never a round
// trip, and what has arrived is read without waiting.
static bool InputStep()
{
    Display* const display = _xwin.display;
    if (!display)
        return false;
    const bool arrived = XEventsQueued(display, QueuedAfterFlush) > 0;
    if (waitingCount.load() > 0)
        HandOnWhatWasRead();
    XEvent event;
    while (XEventsQueued(display, QueuedAlready) > 0) {
        XPeekEvent(display, &event);
        if (!IsKeyEvent(event))
            break;
        XNextEvent(display, &event);
        TakeKeyEvent(display, &event);
    }
    const bool othersQueued = XEventsQueued(display, QueuedAlready) > 0;
    SettleHeldRelease(othersQueued);
    if (othersQueued)
        LeaveToTheDriver(display);
    lastRequestStepped.store(NextRequest(display) - 1, std::memory_order_relaxed);
    return arrived;
}

// Whether the step would do nothing but look at the connection: no request
// made since it last ran (none waits to be sent, and no write has read what
// came into a queue the connection no longer shows), nothing in Xlib's
// queue, no release waiting to settle. Waiting on the connection then says
// as much as the step would, for less.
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
           !Glimpse(releaseHeld);
}

// The driver calls its input step under its lock already.
static void InputStepHook()
{
    InputStep();
}

void InstallInputStep()
{
    if (!WindowDriverUp())
        return;
    XLOCK();
    // What it gives back is the setting now in force: off where the server refuses.
    heldKeysSendReleases = !XkbSetDetectableAutoRepeat(_xwin.display, True, nullptr);
    _xwin_input_handler = InputStepHook;
    inputStepInstalled = true;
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
    waitingCount.store(0);
    XUNLOCK();
}

int InputConnection()
{
    if (!inputStepInstalled || !_xwin.display)
        return -1;
    return ConnectionNumber(_xwin.display);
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
