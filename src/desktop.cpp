// The game on the desktop: the window's identity, the no-display message, the
// end of a lost display, the quit signals, and the one input step that reads
// the window's X connection. The clock, the pause and the bell are platform's;
// the game only reads the flags set here.
#include "desktop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/shm.h>
#include <unistd.h>
#include <allegro.h>
#include <xalleg.h>
#include <X11/XKBlib.h>

#include "roruvir.xpm"   // the desktop entry's 48 px icon as XPM data: roruvir_xpm

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

static const int QUIT_SIGNALS[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
static const int QUIT_SIGNAL_COUNT = sizeof QUIT_SIGNALS / sizeof QUIT_SIGNALS[0];
static bool ignoredAtStart[QUIT_SIGNAL_COUNT];           // as the program was started
static std::atomic<std::atomic<int>*> quitFlag{ nullptr };  // where a signal goes; none during start-up
static const char* fileToRemove = nullptr;   // a half-written file, removed on a lost display
static pthread_mutex_t fileInMaking = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;   // held while fileToRemove is made
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free);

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
// The window's identity, and why there is none
// ---------------------------------------------------------------------------

// The X11 port's window icon, XPM data; no header of the library declares it.
extern "C" void* allegro_icon;

void SetWindowIdentity()
{
    xwin_set_window_name("roruvir", "Roruvir");
    allegro_icon = const_cast<char**>(roruvir_xpm);
}

static bool DisplayAnswers(const char* name)
{
    Display* display = XOpenDisplay(name);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

void ExplainNoWindow(const char* what)
{
    const char* name = getenv("DISPLAY");
    fprintf(stderr, "%s: %s: ", program_invocation_short_name, what);
    if (!name || !*name)
        fprintf(stderr, "no X display could be reached, as DISPLAY is not set");
    else if (!DisplayAnswers(name))
        fprintf(stderr, "no X display could be reached, as the display that DISPLAY names (%s) does not answer", name);
    else
        fprintf(stderr, "the X display %s answers, but the graphics library cannot use it", name);
    if (allegro_error[0])
        fprintf(stderr, " (%s)", allegro_error);
    fputc('\n', stderr);
}

// The library's X11 driver runs, with its display open.
static bool WindowDriverUp()
{
    return system_driver && system_driver->id == SYSTEM_XWINDOWS && _xwin.display;
}

// The library hands the window's picture to the X server through a shared
// memory segment that anyone on the machine may open, and removes it only in
// its orderly shutdown: a program killed, or ended by a lost display, would
// leave a megabyte behind each time, until the system's segments ran out.
// Once the server holds it, it is ours alone and marked for removal, so the
// kernel frees it when the program ends, however it ends.
void TieWindowMemoryToTheProgram()
{
    if (!WindowDriverUp())
        return;
    XLOCK();
    if (_xwin.use_shm) {
        XSync(_xwin.display, False);   // the server has attached it
        shmid_ds segment;
        if (shmctl(_xwin.shminfo.shmid, IPC_STAT, &segment) == 0) {
            segment.shm_perm.mode = 0600;
            shmctl(_xwin.shminfo.shmid, IPC_SET, &segment);
        }
        shmctl(_xwin.shminfo.shmid, IPC_RMID, nullptr);
    }
    XUNLOCK();
}

// For an end in the middle of opening the window, before the segment could
// be marked: removed if this process made it. Safe in a signal handler.
static void RemoveWindowMemory()
{
    shmid_ds segment;
    const int id = _xwin.shminfo.shmid;
    if (id > 0 && shmctl(id, IPC_STAT, &segment) == 0 && segment.shm_cpid == getpid())
        shmctl(id, IPC_RMID, nullptr);
}

// ---------------------------------------------------------------------------
// A lost display
// ---------------------------------------------------------------------------

// The input thread can find the display gone while the game's thread is
// between creating a file and naming it; removing the name then could miss
// the file made a moment later. So the end waits for the file to be done,
// unless this thread is the one making it.
static void ForgetFileInMaking()
{
    const int locked = pthread_mutex_lock(&fileInMaking);   // EDEADLK: this thread makes it
    if ((locked == 0 || locked == EDEADLK) && fileToRemove)
        unlink(fileToRemove);
}

// Xlib's own handler calls exit, whose exit steps shut the library down and
// wait for its background thread; called on a thread that holds the driver's
// lock, that wait never ends. So the program ends here, without exit steps,
// on whichever thread found the connection gone.
static int DisplayLost(Display* display)
{
    char line[256];
    const int length = snprintf(line, sizeof line, "%s: lost the connection to the X display %s; ending\n",
                                program_invocation_short_name, display ? DisplayString(display) : "");
    if (length > 0)
        (void)!write(STDERR_FILENO, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    ForgetFileInMaking();
    RemoveWindowMemory();
    _exit(1);
}

// A write to a server that is gone would raise SIGPIPE and kill the program
// before Xlib could see the error; ignored, the write fails and Xlib calls
// the handler.
void EndOnLostDisplay()
{
    signal(SIGPIPE, SIG_IGN);
    XSetIOErrorHandler(DisplayLost);
}

void BeginFileToRemoveOnLoss(const char* name)
{
    pthread_mutex_lock(&fileInMaking);
    fileToRemove = name;
}

void EndFileToRemoveOnLoss()
{
    fileToRemove = nullptr;
    pthread_mutex_unlock(&fileInMaking);
}

// ---------------------------------------------------------------------------
// Quit signals
// ---------------------------------------------------------------------------

static void BlockQuitSignals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : QUIT_SIGNALS)
        sigaddset(&signals, s);
    pthread_sigmask(how, &signals, nullptr);
}

// A program started with a signal ignored (nohup, a background job) was
// asked not to end on it; that wish outlives the library's start-up.
void HoldQuitSignals()
{
    for (int i = 0; i < QUIT_SIGNAL_COUNT; i++) {
        struct sigaction old = {};
        sigaction(QUIT_SIGNALS[i], nullptr, &old);
        ignoredAtStart[i] = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
    }
    BlockQuitSignals(SIG_BLOCK);
}

// Until the game runs there is nothing to shut down in order, and opening
// the window can wait on the window manager for ever, so the program ends at
// once, with the status it would have had.
static void QuitSignalCaught(int signal)
{
    std::atomic<int>* caught = quitFlag.load();
    if (!caught) {
        RemoveWindowMemory();
        _exit(128 + signal);
    }
    caught->store(signal);
}

// The library's handlers shut it down inside the handler, which can hang or
// abort; ours replace them. The threads it started inherit the block, so
// these signals always reach the game's own thread and cut its pause short.
// SA_RESTART lets a file read or write that a signal interrupts carry on.
void TakeQuitSignals()
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < QUIT_SIGNAL_COUNT; i++) {
        action.sa_handler = ignoredAtStart[i] ? SIG_IGN : QuitSignalCaught;
        sigaction(QUIT_SIGNALS[i], &action, nullptr);
    }
    BlockQuitSignals(SIG_UNBLOCK);
}

void SendQuitSignalsTo(std::atomic<int>* caught)
{
    quitFlag = caught;
}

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


// ---------------------------------------------------------------------------
// The window's picture
// ---------------------------------------------------------------------------

// The 8-bit colour conversion's table: palette index to the display's pixel,
// as the driver converts the screen with it; null until such a conversion
// is set up. No header of the library declares it.
extern "C" int* _colorconv_indexed_palette;

// The screen is the driver's, 8-bit, converted to a 32-bit true-colour
// image of the window's size by the library's table, with nothing scrolled.
static const int WIDEST_WINDOW = 4096;   // pixels; a row of indices is built on the stack
static bool WindowTakesDoubledPixels(BITMAP* picture)
{
    if (!WindowDriverUp() || !screen || !_xwin.screen_line || screen->line[0] != _xwin.screen_line[0])
        return false;
    return _xwin.ximage && _xwin.ximage->bits_per_pixel == 32 && _xwin.screen_depth == 8 && !_xwin.matching_formats &&
           _xwin.visual_is_truecolor && _colorconv_indexed_palette && bitmap_color_depth(picture) == 8 &&
           _xwin.screen_width == 2 * picture->w && _xwin.screen_height == 2 * picture->h &&
           _xwin.screen_width <= WIDEST_WINDOW && _xwin.virtual_width == _xwin.screen_width &&
           _xwin.virtual_height == _xwin.screen_height && _xwin.scroll_x == 0 && _xwin.scroll_y == 0;
}

// The screen's two rows already hold this doubled row of indices, and so the
// window's image holds their pixels: everything drawn on the screen reaches
// the image by the library's conversion or by the pass below.
static bool RowShown(const uint8_t* doubled, int y, size_t length)
{
    return memcmp(_xwin.screen_line[2 * y], doubled, length) == 0 &&
           memcmp(_xwin.screen_line[2 * y + 1], doubled, length) == 0;
}

// Only the rows that changed are converted, a few dozen for a turn of the
// piece; the whole window is sent all the same.
bool PresentDoubled(BITMAP* picture)
{
    if (!WindowTakesDoubledPixels(picture))
        return false;
    const int* colours = _colorconv_indexed_palette;
    const int width = picture->w;
    const size_t screenRow = (size_t)_xwin.screen_width;
    const size_t imageRow = screenRow * sizeof(uint32_t);
    uint8_t doubled[WIDEST_WINDOW];
    XLOCK();
    for (int y = 0; y < picture->h; y++) {
        const uint8_t* from = picture->line[y];
        for (int x = 0; x < width; x++)
            doubled[2 * x] = doubled[2 * x + 1] = from[x];
        if (RowShown(doubled, y, screenRow))
            continue;
        memcpy(_xwin.screen_line[2 * y], doubled, screenRow);
        memcpy(_xwin.screen_line[2 * y + 1], doubled, screenRow);
        uint32_t* pixels = (uint32_t*)_xwin.buffer_line[2 * y];
        for (int x = 0; x < width; x++)
            pixels[2 * x] = pixels[2 * x + 1] = (uint32_t)colours[from[x]];
        memcpy(_xwin.buffer_line[2 * y + 1], pixels, imageRow);
    }
    _xwin_window_redrawer(0, 0, _xwin.screen_width, _xwin.screen_height);
    XUNLOCK();
    return true;
}
