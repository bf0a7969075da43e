// The trace of key presses through the program (see trace.h): a buffer of
// timestamps filled as the presses go, written out when the program ends,
// so that nothing but a clock read lies on a press's way.
#include "trace.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <sys/syscall.h>

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

// The step that reads the connection runs on the game's thread (the pause)
// or on the library's; the rest on the game's. Every field is atomic, so a
// press handed from one to the other is seen whole.
struct Press {
    int64_t at[TRACE_STAGES];   // monotonic clock, ns; 0 for not yet
    long reader;                // thread id of the step that read it
};

static const int PRESSES_MAX = 8192;            // a long figures run has a few thousand
static Press presses[PRESSES_MAX];              // complete, oldest first
static std::atomic<int> pressCount{ 0 };
static std::atomic<int> dropped{ 0 };           // read but never redrawn for, or overwritten
static std::atomic<int64_t> current[TRACE_STAGES];   // the press being followed
static std::atomic<long> currentReader{ 0 };
static std::atomic<long> gameThread{ 0 };       // the thread that reads the frame's keys

// ---------------------------------------------------------------------------
// Marks
// ---------------------------------------------------------------------------

static int64_t NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static long ThreadId()
{
    return (long)syscall(SYS_gettid);
}

static bool Reached(TraceStage stage)
{
    return current[stage].load(std::memory_order_acquire) != 0;
}

static void Clear()
{
    for (auto& at : current)
        at.store(0, std::memory_order_release);
}

void TraceKeyEvent(bool press)
{
    if (!press)
        return;
    if (Reached(TRACE_KEY_READ))
        dropped.fetch_add(1, std::memory_order_relaxed);
    Clear();
    currentReader.store(ThreadId(), std::memory_order_relaxed);
    current[TRACE_KEY_READ].store(NowNs(), std::memory_order_release);
}

static void Keep()
{
    const int n = pressCount.load(std::memory_order_relaxed);
    if (n == PRESSES_MAX) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    for (int s = 0; s < TRACE_STAGES; s++)
        presses[n].at[s] = current[s].load(std::memory_order_acquire);
    presses[n].reader = currentReader.load(std::memory_order_relaxed);
    pressCount.store(n + 1, std::memory_order_release);
}

// A frame that read the press and drew nothing for it leaves it unanswered:
// the next frame's read drops it rather than take a later redraw for its.
void TraceMark(TraceStage stage)
{
    if (stage == TRACE_FRAME_SAW) {
        gameThread.store(ThreadId(), std::memory_order_relaxed);
        if (Reached(TRACE_FRAME_SAW) && !Reached(TRACE_REDRAW_END)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            Clear();
            return;
        }
    }
    if (stage == TRACE_KEY_READ || !Reached((TraceStage)(stage - 1)) || Reached(stage))
        return;
    current[stage].store(NowNs(), std::memory_order_release);
    if (stage == TRACE_FLUSHED) {
        Keep();
        Clear();
    }
}

// ---------------------------------------------------------------------------
// Writing out
// ---------------------------------------------------------------------------

// A line a press: which thread's step read it, then the clock at each stage.
// A run in which no key was pressed leaves no file.
static void WriteTrace()
{
    if (pressCount.load(std::memory_order_acquire) == 0 && dropped.load(std::memory_order_relaxed) == 0 &&
        !Reached(TRACE_KEY_READ))
        return;   // no key was ever pressed: nothing to write
    const char* path = getenv("RORUVIR_TRACE_FILE");
    FILE* out = fopen(path && *path ? path : "roruvir-trace.txt", "w");
    if (!out)
        return;
    fprintf(out, "# reader read step frame redraw present flushing flushed (ns, monotonic); dropped %d\n",
            dropped.load(std::memory_order_relaxed));
    const long game = gameThread.load(std::memory_order_relaxed);
    const int n = pressCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        fprintf(out, "%s", presses[i].reader == game ? "pause" : "library");
        for (int64_t at : presses[i].at)
            fprintf(out, " %lld", (long long)at);
        fprintf(out, "\n");
    }
    fclose(out);
}

// Written however the program ends in order: from main, or by exit after a
// quit signal.
static struct TraceWriter {
    ~TraceWriter() { WriteTrace(); }
} traceWriter;
