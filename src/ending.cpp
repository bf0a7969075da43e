// How the program ends when it is not the player who ends it: the quit
// signals, and an X display lost under it. The game only reads the flag the
// signals set; what a lost display leaves behind is removed here.
#include "ending.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
