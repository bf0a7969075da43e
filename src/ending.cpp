// How the program ends when it is not the player who ends it: the quit
// signals, an X display lost under it, and a window the window manager never
// shows. The game only reads the flag the signals set; what an end without
// exit steps leaves behind is removed here.
#include "ending.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include "window.h"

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
// Ten seconds: the slowest of 6,600 starts under a desktop with a load of 10 to 21 took 0.4 s.
uint32_t windowShownWithin = 10000;             // milliseconds
static std::mutex windowWait;                   // guards windowWaitOver
static std::condition_variable windowWaitEnds;  // told when windowWaitOver is set
static bool windowWaitOver = true;              // no wait for the window under way
static pthread_t windowWatch;                   // the thread that ends a wait too long
static bool windowWatched = false;              // windowWatch runs, to be joined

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

// An end without exit steps: the line for the player (its length as
// snprintf gave it, cut to the buffer's room), what would outlive the
// program removed, status 1.
[[noreturn]] static void EndAtOnce(const char* line, int length, size_t room)
{
    if (length > 0)
        (void)!write(STDERR_FILENO, line, (size_t)length < room ? (size_t)length : room - 1);
    ForgetFileInMaking();
    RemoveWindowMemory();
    _exit(1);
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
    EndAtOnce(line, length, sizeof line);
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
// A window never shown
// ---------------------------------------------------------------------------

// A window manager can leave a window unmapped for ever (openbox, for one,
// ignores a new window that has the id of one it lost track of), and the
// library would wait for it, with no window and no word. The waiting thread
// holds the library's lock, so the end here touches neither the library nor
// its display. windowWait stays held from the deadline to the end, so that
// EndWaitForTheWindow cannot return while an end is under way.
static void* WatchForTheWindow(void* limit)
{
    const std::chrono::milliseconds within((uintptr_t)limit);
    std::unique_lock<std::mutex> hold(windowWait);
    if (windowWaitEnds.wait_for(hold, within, [] { return windowWaitOver; }))
        return nullptr;
    char line[256];
    const int length = snprintf(line, sizeof line, "%s: the window manager did not show the window within %g s; ending\n",
                                program_invocation_short_name, (double)within.count() / 1000.0);
    EndAtOnce(line, length, sizeof line);
}

// The watch takes no signal, so that the quit signals keep reaching the
// game's own thread. A watch that cannot start leaves the wait as it was.
void BeginWaitForTheWindow()
{
    if (windowWatched)
        return;
    windowWaitOver = false;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    windowWatched = pthread_create(&windowWatch, nullptr, WatchForTheWindow, (void*)(uintptr_t)windowShownWithin) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void EndWaitForTheWindow()
{
    if (!windowWatched)
        return;
    {
        const std::lock_guard<std::mutex> hold(windowWait);
        windowWaitOver = true;
    }
    windowWaitEnds.notify_one();
    pthread_join(windowWatch, nullptr);
    windowWatched = false;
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
