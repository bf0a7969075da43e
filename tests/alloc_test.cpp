// Play allocates nothing: once the game is up, frame after frame of moving,
// rotating, falling, locking, clearing rows and redrawing asks the heap for
// nothing; only the screen dump does. This binary replaces the C allocation
// functions (operator new reaches them too) with counting ones.
//
// One caller is counted apart: the X connection library (libxcb) keeps a
// record of every event or reply the X server sends, and reads them while
// it writes our picture out. Those depend on what else happens on the
// display (other windows opening over ours), not on the game.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <pthread.h>

#include "game_fixture.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Only the test's own thread is counted: the library's background thread
// runs on its own timer, outside the game's frames.
std::atomic<bool> counting{ false };
pthread_t countedThread;
std::atomic<long> allocations{ 0 };
std::atomic<long> eventRecords{ 0 };       // made by libxcb for what the server sent
uintptr_t xcbStart = 0, xcbEnd = 0;         // where libxcb's code is mapped

// Noted before counting starts: reading the map allocates.
void FindXcb()
{
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return;
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        unsigned long from, to;
        if (strstr(line, "/libxcb.so") && sscanf(line, "%lx-%lx", &from, &to) == 2) {
            xcbStart = xcbStart ? (from < xcbStart ? from : xcbStart) : from;
            xcbEnd = to > xcbEnd ? to : xcbEnd;
        }
    }
    fclose(maps);
}

// Always inlined, so the return address is the allocation function's caller.
__attribute__((always_inline)) inline void CountAllocation()
{
    if (!counting.load(std::memory_order_relaxed) || !pthread_equal(pthread_self(), countedThread))
        return;
    const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    if (caller >= xcbStart && caller < xcbEnd)
        eventRecords.fetch_add(1, std::memory_order_relaxed);
    else
        allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    CountAllocation();
    return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size)
{
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *block = p;
    return 0;
}
void free(void* block)
{
    __libc_free(block);
}
}

namespace {

long CountAllocationsDuring(void (*run)())
{
    if (!xcbEnd)
        FindXcb();
    countedThread = pthread_self();
    allocations = 0;
    eventRecords = 0;
    counting = true;
    run();
    counting = false;
    return allocations;
}

// The scripted player: random movement and rotation keys (a generator of its
// own, so the game's random sequence is untouched), never a quit key or P.
// Every 300 frames the bottom row is filled, so the next lock clears a row.
const int FRAMES = 10000;
int framesRun = 0;
int roundsEnded = 0;
uint32_t playerSeed = 12345;

uint32_t NextRandom()
{
    playerSeed = playerSeed * 1664525u + 1013904223u;
    return playerSeed >> 8;
}

void PressRandomKeys()
{
    static const int KEYS[] = { KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_ENTER, KEY_SPACE };
    framesRun++;
    for (int k : KEYS)
        key[k] = (NextRandom() % 4) == 0;
    if (framesRun % 300 == 0)
        memset(world + 190, 2, 10);
    if (framesRun >= FRAMES)
        key[KEY_ESC] = 1;
}

void PlayScriptedRounds()
{
    while (framesRun < FRAMES) {
        InitRound();
        MainGameLoop();
        if (isdead)
            roundsEnded++;
    }
}

using AllocationTest = GameTest;

TEST_F(AllocationTest, TenThousandFramesOfPlayAllocateNothing)
{
    testBeepTypes.reserve(FRAMES);   // the scripted beep's own record must not grow
    SetFrameSeconds(0.02);
    testSleepHook = PressRandomKeys;
    const long counted = CountAllocationsDuring(PlayScriptedRounds);
    EXPECT_EQ(counted, 0);
    ASSERT_GT(xcbEnd, 0u) << "libxcb not found in the process map";
    printf("records of X server events and replies made meanwhile: %ld\n", eventRecords.load());
    // The script did play: every kind of frame was in it.
    EXPECT_GE(framesRun, FRAMES);
    EXPECT_GT(roundsEnded, 0);
    EXPECT_GT(testBeepCount, 0);
}

void OneFrameWithPDown()
{
    key[KEY_P] = 1;
    testSleepHook = [] { key[KEY_ESC] = 1; };
    MainGameLoop();
}

TEST_F(AllocationTest, TheCounterSeesNewAndTheScreenDump)
{
    EXPECT_GT(CountAllocationsDuring([] { char* volatile block = new char[16]; delete[] block; }), 0);
    EXPECT_GT(CountAllocationsDuring(OneFrameWithPDown), 0);
}

}  // namespace
