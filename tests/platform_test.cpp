// The real platform layer: the clock, the pause and the bell as the game
// gets them on Linux, before the graphics library is up and with its window
// open, and the input step that reads the window's connection: held keys
// through the server's auto-repeat, fast taps, keys let go while the pointer
// was away. Times here are lower bounds a broken pause cannot meet (a pause
// that stopped pausing would burn a core in every round), or bounds on a
// wait for what must come, never speed targets. It runs on an X server of
// its own: it moves the pointer and sets the keyboard's repeat.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <cstdlib>
#include <thread>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <allegro.h>
#include <gtest/gtest.h>

#include "ending.h"
#include "input.h"
#include "keys.h"
#include "platform.h"

// Last: the X headers define macros (None, Bool) that clash with the test library's.
#include <xalleg.h>
#include <X11/XKBlib.h>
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

std::string Contents(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "r")) {
        char buffer[256];
        text.append(buffer, fread(buffer, 1, sizeof buffer, file));
        fclose(file);
    }
    return text;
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

// A temporary file or folder, removed with whatever it holds when the test
// ends, passed or failed: nothing a test makes stays in /tmp.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

// A server that goes while the game sends a frame: a relay between the
// client and the real X server, listening where display number N's socket
// is looked for first (the abstract socket named after the file), which
// passes the bytes both ways until the client has made what it needs.
int ListenAsADisplay(int* number)
{
    for (int n = 900; n < 1000; n++) {
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
        memcpy(address.sun_path + 1, name.data(), name.size());
        const socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(listening, (sockaddr*)&address, length) == 0 && listen(listening, 1) == 0) {
            *number = n;
            return listening;
        }
        close(listening);
    }
    return -1;
}

// The real server of DISPLAY (":N" or ":N.S"), through its socket file.
int ConnectToTheRealServer()
{
    const char* name = getenv("DISPLAY");
    const char* colon = name ? strchr(name, ':') : nullptr;
    if (!colon)
        return -1;
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%ld", strtol(colon + 1, nullptr, 10));
    if (connect(server, (sockaddr*)&address, sizeof address) != 0) {
        close(server);
        return -1;
    }
    return server;
}

bool PassOn(int from, int to)
{
    char buffer[65536];
    const ssize_t got = read(from, buffer, sizeof buffer);
    for (ssize_t sent = 0; got > 0 && sent < got;) {
        const ssize_t now = write(to, buffer + sent, (size_t)(got - sent));
        if (now <= 0)
            return false;
        sent += now;
    }
    return got > 0;
}

// One round of the relay, waiting at most a millisecond; false once either
// end has gone.
bool RelayOnce(int client, int server)
{
    pollfd ends[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
    if (poll(ends, 2, 1) < 0)
        return false;
    return (!ends[0].revents || PassOn(client, server)) && (!ends[1].revents || PassOn(server, client));
}

// Relays until the client says it is ready; false if it never does.
bool RelayUntilReady(int client, int server, int ready)
{
    const int64_t start = Now();
    while (SecondsOf(Now() - start) < 20.0) {
        pollfd said = { ready, POLLIN, 0 };
        if (poll(&said, 1, 0) == 1)
            return true;
        if (!RelayOnce(client, server))
            return false;
    }
    return false;
}

bool IsAWrite(uint64_t call)
{
    return call == SYS_write || call == SYS_writev || call == SYS_sendmsg;
}

// Relays while the traced client runs on, and stops it as it enters its next
// write; false if it never does.
bool StopAtTheNextWrite(pid_t child, int client, int server)
{
    const int64_t start = Now();
    while (SecondsOf(Now() - start) < 20.0) {
        if (!RelayOnce(client, server))
            return false;
        int status = 0;
        const pid_t stopped = waitpid(child, &status, WNOHANG | __WALL);
        if (stopped == 0)
            continue;
        if (stopped != child || !WIFSTOPPED(status))
            return false;
        const bool atACall = WSTOPSIG(status) == (SIGTRAP | 0x80);
        __ptrace_syscall_info call = {};
        if (atACall && ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_ENTRY && IsAWrite(call.entry.nr))
            return true;
        // The stop that tracing began with, a call, or a signal to hand on.
        const int signal = atACall || status >> 16 == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
        if (ptrace(PTRACE_SYSCALL, child, 0, signal) != 0)
            return false;
    }
    return false;
}

// In a child: the display, whose loss ends the program as the game's does.
Display* DisplayThatEndsOnLoss()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        _exit(3);
    EndOnLostDisplay();
    return display;
}

// The client: its frames as big images, sent without end and never waiting
// for a reply, as the game's frames are.
[[noreturn]] void SendFramesForEver(int ready)
{
    Display* display = DisplayThatEndsOnLoss();
    const int screen = DefaultScreen(display);
    const unsigned depth = (unsigned)DefaultDepth(display, screen);
    const Pixmap frame = XCreatePixmap(display, DefaultRootWindow(display), 640, 400, depth);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0,
                                 (char*)calloc(640 * 400, 4), 640, 400, 32, 0);
    const GC gc = XCreateGC(display, frame, 0, nullptr);
    XSync(display, False);
    if (write(ready, "r", 1) != 1)
        _exit(4);
    for (;;) {
        XPutImage(display, frame, gc, image, 0, 0, 0, 0, 640, 400);
        XFlush(display);
    }
}

// Xlib looks at the connection before each write and ends on a server gone,
// but a server can go between that look and the write itself: the write
// then finds no one at the other end. The client is stopped as it enters a
// write of its frame, the server goes, and the write must end it as a lost
// display, not kill it with SIGPIPE.
TEST(LostServer, InTheMiddleOfAFrameEndsAsALostDisplay)
{
    int number = -1;
    const int listening = ListenAsADisplay(&number);
    ASSERT_GE(listening, 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    char errorsName[] = "/tmp/lost-server-XXXXXX";
    const int errors = mkstemp(errorsName);
    ASSERT_GE(errors, 0);
    const RemovedAtEnd errorsFile{ errorsName };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (dup2(errors, STDERR_FILENO) < 0)
            _exit(2);
        setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
        SendFramesForEver(ready[1]);
    }
    close(ready[1]);
    close(errors);
    pollfd arrival = { listening, POLLIN, 0 };
    const bool connected = poll(&arrival, 1, 20000) == 1;
    const int client = connected ? accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    const int server = ConnectToTheRealServer();
    bool stoppedAtAWrite = false;
    if (client >= 0 && server >= 0 && RelayUntilReady(client, server, ready[0]) &&
        ptrace(PTRACE_SEIZE, child, 0, PTRACE_O_TRACESYSGOOD) == 0 && ptrace(PTRACE_INTERRUPT, child, 0, 0) == 0)
        stoppedAtAWrite = StopAtTheNextWrite(child, client, server);
    close(client);
    close(server);
    close(listening);
    close(ready[0]);
    if (stoppedAtAWrite)
        ptrace(PTRACE_DETACH, child, 0, 0);
    else
        kill(child, SIGKILL);

    int status = 0;
    const int64_t start = Now();
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && SecondsOf(Now() - start) < 20.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    const std::string said = Contents(errorsName);
    ASSERT_TRUE(stoppedAtAWrite) << "the client never connected, never got ready or was never stopped at a write";
    ASSERT_NE(ended, 0) << "the client never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "status " << status << (WIFSIGNALED(status) ? ", killed by signal " + std::to_string(WTERMSIG(status)) : "");
    EXPECT_NE(said.find("lost the connection to the X display"), std::string::npos) << said;
}

// A lost display while a file is being made: the file must be finished and
// named, or removed, never left half-made. The input thread finds the loss
// while the game's thread makes the file; or the game's thread finds it
// itself, in the middle.
struct FileInMaking {
    const char* name;
    bool lossOnAnotherThread;
    bool finished;   // the file had its final name when the program ended
};

void PrintTo(const FileInMaking& loss, std::ostream* out)
{
    *out << loss.name;
}

class LostDisplay : public testing::TestWithParam<FileInMaking> {};

// Made as the dump is: under a temporary name, then renamed. The loss is
// found 100 ms before the file exists, or in the middle of it.
[[noreturn]] void MakeAFileAndLoseTheDisplay(bool onAnotherThread)
{
    Display* display = DisplayThatEndsOnLoss();
    const XIOErrorHandler displayLost = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(displayLost);
    char tempName[] = "temp";
    BeginFileToRemoveOnLoss(tempName);
    if (onAnotherThread)
        std::thread([&] { displayLost(display); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FILE* file = fopen(tempName, "w");
    if (!file || fputs("made", file) < 0 || fclose(file) != 0)
        _exit(4);
    if (!onAnotherThread)
        displayLost(display);
    if (rename(tempName, "final") != 0)
        _exit(5);
    EndFileToRemoveOnLoss();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(0);   // the loss never ended the program
}

// In a child of its own, in a folder of its own: the loss ends the program.
TEST_P(LostDisplay, LeavesNoHalfMadeFile)
{
    char folder[] = "/tmp/lost-display-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const RemovedAtEnd made{ folder };
    const std::string here = folder;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int errors = open((here + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(folder) != 0 || errors < 0 || dup2(errors, STDERR_FILENO) < 0)
            _exit(2);
        MakeAFileAndLoseTheDisplay(GetParam().lossOnAnotherThread);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_NE(Contents(here + "/stderr").find("lost the connection to the X display"), std::string::npos)
        << Contents(here + "/stderr");
    EXPECT_NE(access((here + "/temp").c_str(), F_OK), 0) << "the half-made file was left";
    EXPECT_EQ(access((here + "/final").c_str(), F_OK) == 0, GetParam().finished);
}

INSTANTIATE_TEST_SUITE_P(Desktop, LostDisplay,
                         testing::Values(FileInMaking{ "FoundByTheInputThread", true, true },
                                         FileInMaking{ "FoundByTheMakingThread", false, false }),
                         [](const testing::TestParamInfo<FileInMaking>& info) { return info.param.name; });

// The library sets key[] before it reports the change, and a read may come
// in between: a tap whose press a read already found in key[] reads down
// no longer than one reported whole would, once, or also in the next read
// where the first left what it found for it (the title's start). Run before
// the library is up, so the test plays its part alone.
TEST(Keys, APressFoundInKeyBeforeItsReportIsReadOnce)
{
    CollectKeyChanges();
    for (bool leftForTheNext : { false, true }) {
        SCOPED_TRACE(leftForTheNext ? "the first read left for the next" : "plain reads");
        std::vector<bool> reads;
        key[KEY_ENTER] = -1;
        BeginKeysRead();
        reads.push_back(KeyDown(KEY_ENTER));
        EndKeysRead(leftForTheNext);
        keyboard_lowlevel_callback(KEY_ENTER);
        key[KEY_ENTER] = 0;
        keyboard_lowlevel_callback(KEY_ENTER | 0x80);
        for (int i = 0; i < 3; i++) {
            BeginKeysRead();
            reads.push_back(KeyDown(KEY_ENTER));
            EndKeysRead();
        }
        EXPECT_EQ(reads, (std::vector<bool>{ true, leftForTheNext, false, false }));
    }
    keyboard_lowlevel_callback = nullptr;
}

// While set, only the test's own thread runs the input step; the library's
// background thread takes nothing.
pthread_t pauseThread;
void (*installedStep)() = nullptr;

void InputStepOnThePauseThreadOnly()
{
    if (pthread_equal(pthread_self(), pauseThread))
        installedStep();
}

// Keeps the library's background thread from taking input, so that what
// arrives waits for the test's own pauses.
void KeepTheLibrarysThreadOut(bool out)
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
    static Display* keyboard;

    // Once for both suites of the window; the library stays up to the end.
    static void SetUpTestSuite()
    {
        if (keyboard)
            return;
        ASSERT_EQ(allegro_init(), 0);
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
    static std::vector<int> events;
    static void (*collect)(int);
    static void Record(int scancode)
    {
        events.push_back(scancode);
        collect(scancode);
    }

    static bool serverSendsReleases;   // as the step found the server
    static const int64_t normalHoldMs;
};
Display* Window::keyboard = nullptr;
std::vector<int> Window::events;
void (*Window::collect)(int) = nullptr;
bool Window::serverSendsReleases = false;
const int64_t Window::normalHoldMs = releaseHoldMs;

// One read of a key, as the game reads them.
bool Reads(int scancode)
{
    BeginKeysRead();
    const bool down = KeyDown(scancode);
    EndKeysRead();
    return down;
}

// Frames as a round runs them: a pause, then a read of the key.
void Frames(int count, int scancode = KEY_SPACE)
{
    for (int i = 0; i < count; i++) {
        Sleep(1);
        Reads(scancode);
    }
}

// Pauses until the key reads as wanted, for at most five seconds.
bool PauseUntil(int scancode, bool down)
{
    const int64_t start = Now();
    while (Reads(scancode) != down) {
        if (SecondsOf(Now() - start) > 5.0)
            return false;
        Sleep(1);
    }
    return true;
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

TEST_F(Window, AsksTheServerForHeldKeysWithoutReleases)
{
    EXPECT_FALSE(heldKeysSendReleases) << "this server offers detectable auto-repeat";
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

    const pid_t pausing = ThisThread();
    std::atomic<bool> done{ false }, pauseWaited{ false };
    std::thread watcher([&] {
        if (AwaitWaitingInTheKernel(getpid(), pausing, &done)) {
            pauseWaited = true;
            EndAWaitingPause(keyboard);
        }
    });
    Sleep(60000);
    const bool spaceDown = key[KEY_SPACE] != 0;
    done = true;
    watcher.join();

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
TEST_F(Window, KeyTakenByTheLibrarysThreadEndsThePauseAtOnce)
{
    KeepTheLibrarysThreadOut(true);
    while (RunInputStep()) {
    }
    ASSERT_EQ(key[KEY_SPACE], 0);
    Key(XK_space, true);
    for (int tries = 0; tries < 2000 && !key[KEY_SPACE]; tries++) {
        XLOCK();
        installedStep();   // the library's step, as its thread runs it
        XUNLOCK();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(key[KEY_SPACE], 0) << "the library's step never took the press";

    const pid_t pausing = ThisThread();
    std::atomic<bool> done{ false }, pauseWaited{ false };
    std::thread watcher([&] {
        if (AwaitWaitingInTheKernel(getpid(), pausing, &done)) {
            pauseWaited = true;
            EndAWaitingPause(keyboard);
        }
    });
    Sleep(60000);
    done = true;
    watcher.join();

    Key(XK_space, false);
    KeepTheLibrarysThreadOut(false);
    EXPECT_TRUE(PauseUntil(KEY_SPACE, false));

    EXPECT_FALSE(pauseWaited) << "the pause slept on with the press already taken";
}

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
