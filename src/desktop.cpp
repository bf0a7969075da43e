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
static bool keycodeDown[256];          // pressed through the server and not released since
static bool releaseHeld = false;       // heldRelease waits for its repeat's press
static XKeyEvent heldRelease;
static int64_t heldSinceMs = 0;        // when heldRelease was taken, monotonic
static std::atomic<unsigned long> lastRequestStepped{ 0 };   // the window display's last request when the step last ran
int64_t releaseHoldMs = 20;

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

// The library's X11 keyboard handler; the second argument is 0 for an event
// from the X server itself.
extern "C" void _xwin_keyboard_handler(XKeyEvent* event, int dga);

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

// Every key event the keyboard handler gets, on either step, passes here.
static void KeySeen(int pressed, int keycode)
{
    if (keycode >= 0 && keycode < 256)
        keycodeDown[keycode] = pressed != 0;
}

static void HandOn(XKeyEvent* event)
{
    _xwin_keyboard_handler(event, 0);
}

static void HandOnHeldRelease()
{
    releaseHeld = false;
    HandOn(&heldRelease);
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
    HandOn(&event->xkey);
}

// The press of a repeat comes with its release or not at all: a release held
// past that is a key really let go.
static void SettleHeldRelease(bool otherEventsQueued)
{
    if (releaseHeld && (otherEventsQueued || NowMs() - heldSinceMs >= releaseHoldMs))
        HandOnHeldRelease();
}

// Keys released while the window could not see it (the pointer elsewhere
// with no window manager, say) are released now, from the keyboard's real
// state. Only keys pressed through the server are touched.
static void ReleaseKeysThatAreUp(Display* display)
{
    char keymap[32];
    XQueryKeymap(display, keymap);
    for (int code = 0; code < 256; code++) {
        if (!keycodeDown[code] || (keymap[code / 8] & (1 << (code % 8))))
            continue;
        XKeyEvent release = {};
        release.type = KeyRelease;
        release.display = display;
        release.window = _xwin.window;
        release.keycode = (unsigned)code;
        release.same_screen = True;
        HandOn(&release);
        keycodeDown[code] = false;
    }
}

// Looks at every queued event and takes none: a focus-in or the pointer
// coming in gives the window the keyboard back.
static Bool NoteComingBack(Display* display, XEvent* event, XPointer cameBack)
{
    (void)display;
    if (event->type == FocusIn || event->type == EnterNotify)
        *(bool*)cameBack = true;
    return False;
}

// Focus, exposure, the close button, the pointer and mapping changes are the
// driver's: its step handles all that is queued, after its own round trip,
// which may bring the pointer in too.
static void LeaveToTheDriver(Display* display)
{
    bool cameBack = false;
    XEvent none;
    XCheckIfEvent(display, &none, NoteComingBack, (XPointer)&cameBack);
    const int pointerWasIn = _mouse_on;
    _xwin_private_handle_input();
    if (cameBack || (!pointerWasIn && _mouse_on))
        ReleaseKeysThatAreUp(display);
}

// Under the driver's lock. Sending the drawing is a flush, never a round
// trip, and what has arrived is read without waiting.
static bool InputStep()
{
    Display* const display = _xwin.display;
    if (!display)
        return false;
    const bool arrived = XEventsQueued(display, QueuedAfterFlush) > 0;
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
    _xwin_keyboard_callback = KeySeen;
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
    _xwin_keyboard_callback = nullptr;
    inputStepInstalled = false;
    releaseHeld = false;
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
