// How the program ends when the display goes under it: a server gone in
// the middle of a frame's write, and a file being made when the loss is
// found; and when the window manager never shows the window. Each in a
// child process of its own, which the end ends.
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "ending.h"

#include "desktop_fixture.h"

namespace desktop_fixture {
namespace {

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

// A segment as the library makes one for the window's picture, removed
// when the test ends whatever the child did with it.
struct Segment {
    int id = -1;
    ~Segment()
    {
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    bool Exists() const
    {
        shmid_ds state;
        return id >= 0 && shmctl(id, IPC_STAT, &state) == 0 && !(state.shm_perm.mode & SHM_DEST);
    }
};

// The wait for the window, in a child whose error stream goes to a file:
// the child makes the segment and names it where the library keeps it (at
// the deadline the library may be past the map and making it), waits for
// the given time, then ends in the ordinary way. What the child said, how
// it ended, how long it ran.
struct WaitForTheWindow {
    int status = -1;
    std::string said;
    double seconds = 0.0;
};

WaitForTheWindow WaitInAChild(uint32_t limit, int disarmAfter, Segment* segment)
{
    WaitForTheWindow result;
    char folder[] = "/tmp/window-wait-XXXXXX";
    int made[2];
    if (!mkdtemp(folder) || pipe2(made, O_CLOEXEC) != 0)
        return result;
    const RemovedAtEnd removed{ folder };
    const std::string errorsName = std::string(folder) + "/stderr";
    const int64_t start = Now();
    const pid_t child = fork();
    if (child == 0) {
        const int errors = open(errorsName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errors < 0 || dup2(errors, STDERR_FILENO) < 0)
            _exit(2);
        _xwin.shminfo.shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        if (write(made[1], &_xwin.shminfo.shmid, sizeof(int)) != sizeof(int))
            _exit(3);
        windowShownWithin = limit;
        BeginWaitForTheWindow();
        std::this_thread::sleep_for(std::chrono::milliseconds(disarmAfter));
        EndWaitForTheWindow();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * limit));   // long past the deadline
        _exit(0);
    }
    close(made[1]);
    if (child > 0 && read(made[0], &segment->id, sizeof(int)) != sizeof(int))
        segment->id = -1;
    close(made[0]);
    if (child > 0)
        waitpid(child, &result.status, 0);
    result.seconds = SecondsOf(Now() - start);
    result.said = Contents(errorsName);
    return result;
}

TEST(WindowNeverShown, EndsAtTheDeadlineWithOneLineAndNoSegmentLeft)
{
    Segment segment;
    const WaitForTheWindow run = WaitInAChild(300, 20000, &segment);
    ASSERT_GE(segment.id, 0);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "status " << run.status;
    EXPECT_EQ(run.said, std::string(program_invocation_short_name) +
                            ": the window manager did not show the window within 0.3 s; ending\n");
    EXPECT_GE(run.seconds, 0.3) << "ended before the deadline";
    EXPECT_FALSE(segment.Exists()) << "the window's segment was left behind";
}

// Shown in time, the watch is over: nothing ends the program later. The
// limit leaves a busy machine most of a second to end the wait.
TEST(WindowShown, InTimeNeverEndsTheProgram)
{
    Segment segment;
    const WaitForTheWindow run = WaitInAChild(1000, 50, &segment);
    ASSERT_GE(segment.id, 0);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    EXPECT_EQ(run.said, "");
    EXPECT_TRUE(segment.Exists()) << "an end that never came removed the window's segment";
}

}  // namespace
}  // namespace desktop_fixture
