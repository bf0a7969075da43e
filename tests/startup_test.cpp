// Start-up and shutdown of the real game: where a failed counter read stops
// it, how each failed allocation is reported, what seeds the random
// sequence, and what shutdown gives back. Each start-up runs in a process of
// its own, since InitGame runs once per run.
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <allegro.h>
#include <gtest/gtest.h>

#include "game.h"
#include "graphics.h"
#include "release_log.h"
#include "test_platform.h"

#include <xalleg.h>   // after the test framework: X11 defines names such as None

namespace {

// Line of the source file that holds the given text, so the report's line
// can be checked against where the check really stands.
int SourceLineOf(const std::string& file, const std::string& text)
{
    std::ifstream in(RORUVIR_SOURCE_DIR "/" + file);
    std::string line;
    for (int n = 1; std::getline(in, line); n++)
        if (line.find(text) != std::string::npos)
            return n;
    return -1;
}

// Runs body in a child process and returns what it wrote to the pipe; the
// child must end with status 0.
std::string InChild(const std::function<void(std::ostream&)>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::ostringstream out;
        body(out);
        const std::string s = out.str();
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = write(fds[1], s.data() + done, s.size() - done);
            if (n <= 0)
                _exit(3);
            done += (size_t)n;
        }
        _exit(0);   // skip the library's exit routine: only this process's window goes
    }
    close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return result;
}

// What the child's start-up had done when the fatal check stopped it,
// written after the report and before the process dies.
int firstDrawOfKnownSeed = 0;

void ReportProgress(int)
{
    const bool noDraw = rand() == firstDrawOfKnownSeed;
    const char* lines[] = {
        worldX ? "lattice built\n" : "no lattice\n",
        world ? "board allocated\n" : "no board\n",
        textbuffer ? "text buffer allocated\n" : "no text buffer\n",
        noDraw ? "no random draw\n" : "random numbers drawn\n",
        keyboard_driver ? "keyboard installed\n" : "no keyboard\n",
        runGame ? "runGame set\n" : "runGame clear\n",
    };
    for (const char* l : lines)
        if (write(2, l, strlen(l)) < 0)
            break;
}

// Installed from the palette's allocation, once the library has started:
// allegro_init puts a SIGABRT handler of its own first, and that one, when
// its background thread holds the X lock, re-raises and aborts from inside
// itself with SIGABRT still blocked, where glibc 2.41's abort() ends the
// process without ever running a handler installed before it.
void WatchAbort()
{
    signal(SIGABRT, ReportProgress);
}

void StartUpWatched()
{
    srand(4242);
    firstDrawOfKnownSeed = rand();
    srand(4242);
    FailArrayAllocation(256 * sizeof(RGB), 1, WatchAbort);
    InitGame();
}

std::string ReportRegex(const std::string& condition, const std::string& file = "src/game.cpp")
{
    std::string escaped;
    for (char ch : condition) {
        if (strchr("()&[]", ch))
            escaped += '\\';
        escaped += ch;
    }
    const int line = SourceLineOf(file, "FATAL_CHECK(" + condition + ")");
    EXPECT_GT(line, 0) << "no check for " << condition << " in " << file;
    std::string fileRegex;
    for (char ch : file)
        fileRegex += ch == '.' ? std::string("\\.") : std::string(1, ch);
    return fileRegex + ":" + std::to_string(line) + ": .*Assertion `" + escaped + "' failed";
}

TEST(StartUpDeath, UnreadableCounterStopsBeforeAnyDrawAndBeforeTheLattice)
{
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const std::string report = ReportRegex("QueryPerformanceCounter(&startTime)");
    // The frequency read would fail too: reaching its check would show in the report.
    EXPECT_EXIT(
        {
            ResetTestPlatform();
            testCounterFails = true;
            testFrequencyFails = true;
            StartUpWatched();
        },
        testing::KilledBySignal(SIGABRT),
        report + ".*no lattice.*no board.*no text buffer.*no random draw.*no keyboard.*runGame clear");
}

TEST(StartUpDeath, UnreadableFrequencyStopsAfterTheLatticeAndBeforeTheKeyboard)
{
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const std::string report = ReportRegex("QueryPerformanceFrequency(&counterFrequency)");
    EXPECT_EXIT(
        {
            ResetTestPlatform();
            testFrequencyFails = true;
            StartUpWatched();
        },
        testing::KilledBySignal(SIGABRT),
        report + ".*lattice built.*board allocated.*text buffer allocated.*random numbers drawn"
                 ".*no keyboard.*runGame clear");
}

BITMAP* NoBitmap(int, int, int)
{
    return nullptr;
}

// The library's bitmaps come from its system driver when that offers them;
// set from the palette's allocation, just before the virtual screen is made.
void RefuseBitmaps()
{
    system_driver->create_bitmap = NoBitmap;
}

// Only the window-sized bitmap is refused; the others are made the
// library's usual way.
BITMAP* NoWindowSizedBitmap(int depth, int width, int height)
{
    if (width == SCREENW * 2)
        return nullptr;
    system_driver->create_bitmap = nullptr;
    BITMAP* made = create_bitmap_ex(depth, width, height);
    system_driver->create_bitmap = NoWindowSizedBitmap;
    return made;
}

void RefuseWindowSizedBitmaps()
{
    system_driver->create_bitmap = NoWindowSizedBitmap;
}

struct FailedAllocation {
    const char* what;
    std::size_t bytes;   // the allocation that fails: the nth of that size
    int nth;
    void (*hook)();      // or, with a hook, what that allocation does instead
    const char* file;
    const char* condition;
};

const FailedAllocation FAILED_ALLOCATIONS[] = {
    { "palette", 256 * sizeof(RGB), 1, nullptr, "src/palette.cpp", "palette" },
    { "virtual screen", 256 * sizeof(RGB), 1, RefuseBitmaps, "src/graphics.cpp", "virscr" },
    { "window-sized picture", 256 * sizeof(RGB), 1, RefuseWindowSizedBitmaps, "src/graphics.cpp", "doubledscr" },
    { "first piece grid", 16, 1, nullptr, "src/shape.cpp", "data" },
    { "last piece grid", 16, 19, nullptr, "src/shape.cpp", "data" },
    { "board", 200, 1, nullptr, "src/game.cpp", "world" },
    { "row pointers of worldX", 21 * sizeof(int16_t*), 1, nullptr, "src/game.cpp", "worldX" },
    { "row pointers of worldY", 21 * sizeof(int16_t*), 2, nullptr, "src/game.cpp", "worldY" },
    { "first row of worldX", 11 * sizeof(int16_t), 1, nullptr, "src/game.cpp", "worldX[y]" },
    { "first row of worldY", 11 * sizeof(int16_t), 2, nullptr, "src/game.cpp", "worldY[y]" },
    { "last row of worldX", 11 * sizeof(int16_t), 41, nullptr, "src/game.cpp", "worldX[y]" },
    { "last row of worldY", 11 * sizeof(int16_t), 42, nullptr, "src/game.cpp", "worldY[y]" },
    { "text buffer", TEXTBUFFER_SIZE, 1, nullptr, "src/game.cpp", "textbuffer" },
};

TEST(StartUpDeath, EveryFailedAllocationStopsWithTheReportOfItsCheck)
{
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    for (const FailedAllocation& k : FAILED_ALLOCATIONS) {
        SCOPED_TRACE(k.what);
        EXPECT_EXIT(
            {
                ResetTestPlatform();
                FailArrayAllocation(k.bytes, k.nth, k.hook);
                InitGame();
            },
            testing::KilledBySignal(SIGABRT), ReportRegex(k.condition, k.file));
    }
}

// The lattice and the first pieces dealt after a start-up whose counter reads
// the given value first.
std::string StartUpFingerprint(int64_t counter)
{
    return InChild([counter](std::ostream& out) {
        ResetTestPlatform();
        testCounterTicks = counter;
        InitGame();
        for (int r = 0; r <= 20; r++)
            for (int c = 0; c <= 10; c++)
                out << worldX[r][c] << ',' << worldY[r][c] << ' ';
        InitRound();
        out << "| " << (int)currentShape << ' ' << (int)nextShape;
        for (int i = 0; i < 6; i++) {
            NextPiece();
            out << ' ' << (int)nextShape;
        }
    });
}

TEST(StartUp, SeedsFromTheLow32BitsOfTheCounterOnly)
{
    const int64_t low = 0x12345678;
    const std::string a = StartUpFingerprint(low);
    const std::string b = StartUpFingerprint(((int64_t)0x7abc0001 << 32) | low);
    const std::string other = StartUpFingerprint(low + 1);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b) << "the high 32 bits changed the lattice or the pieces";
    EXPECT_NE(a, other) << "the counter value does not seed the sequence";
}

TEST(StartUp, ShutdownReleasesBoardAndTextBufferAndNullsThem)
{
    const std::string out = InChild([](std::ostream& out) {
        ResetTestPlatform();
        InitGame();
        const uint8_t* board = world;
        const char* text = textbuffer;
        int16_t** latticeX = worldX;
        StartReleaseLog();
        ShutdownGame();
        StopReleaseLog();
        out << "board released " << WasReleased(board) << "\n"
            << "text released " << WasReleased(text) << "\n"
            << "world null " << (world == nullptr) << "\n"
            << "textbuffer null " << (textbuffer == nullptr) << "\n"
            << "virscr null " << (virscr == nullptr) << "\n"
            << "lattice kept " << (worldX == latticeX && !WasReleased(latticeX)) << "\n";
    });
    EXPECT_EQ(out,
              "board released 1\n"
              "text released 1\n"
              "world null 1\n"
              "textbuffer null 1\n"
              "virscr null 1\n"
              "lattice kept 1\n");
}

// The game reads keys, never text: after start-up Xlib offers the process
// no input method, so the library's keyboard took none, and no press is
// filtered through the compose tables on its way to key[].
TEST(StartUp, LeavesTheKeyboardWithoutAnInputMethod)
{
    const std::string out = InChild([](std::ostream& out) {
        ResetTestPlatform();
        InitGame();
        XLOCK();
        XIM method = XOpenIM(_xwin.display, nullptr, nullptr, nullptr);
        if (method)
            XCloseIM(method);
        XUNLOCK();
        out << "input method " << (method != nullptr) << "\n";
    });
    EXPECT_EQ(out, "input method 0\n");
}

}  // namespace
