// The key changes the game reads. The graphics library reports each press
// and release it makes in key[] to its low-level keyboard callback, whether
// its own step took the event, the input step handed it over, or its
// focus-out let the key go; they are collected there, in order, and the
// game's reads take them one change of a key a read. The X connection
// itself is the input step's.
#include "keys.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <allegro.h>

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

// Collected under the X11 driver's lock, which the library holds on every
// path that reports a change; taken by the game's thread without it.
static const uint32_t COLLECTED_MAX = 1024;   // far more changes than a player makes between two reads
static bool libraryHolds[KEY_MAX];             // the library's last word on the key was a press
static uint8_t collected[COLLECTED_MAX];       // scancode, bit 7 for a release, oldest first
static std::atomic<uint32_t> collectedEnd{ 0 };     // changes ever collected
static std::atomic<uint32_t> collectedTaken{ 0 };   // changes ever taken by the reads
static std::atomic<bool> collectedLost{ false };    // a change found no room

// The reads' own, on the game's thread alone.
static const int WAITING_MAX = 64;    // how far behind the reads may fall
static uint8_t waiting[WAITING_MAX];  // changes taken but not shown yet, oldest first
static int waitingCount = 0;
static uint8_t waitingFor[KEY_MAX];   // of those, the key's
static bool showing[KEY_MAX];         // reads give the key's last change shown, not key[]
static bool shown[KEY_MAX];           // that change: down or up
static uint32_t readBy[KEY_MAX];      // the change shown is read once readsEnded reaches this
static bool found[KEY_MAX];           // what the last read that gave key[] found there
static uint32_t foundReadBy[KEY_MAX]; // and when that read counts as ended
static uint32_t readsEnded = 0;       // reads of the keys the game has finished

// ---------------------------------------------------------------------------
// Collecting
// ---------------------------------------------------------------------------

// A press of a key already down is a held key's repeat and changes
// nothing; nor does a release of a key the library never pressed (its
// focus-out lets go of keys set by other means too).
static void CollectChange(int change)
{
    const int scancode = change & 0x7F;
    const bool press = !(change & 0x80);
    if (scancode >= KEY_MAX || press == libraryHolds[scancode])
        return;
    libraryHolds[scancode] = press;
    const uint32_t end = collectedEnd.load(std::memory_order_relaxed);
    if (end - collectedTaken.load(std::memory_order_acquire) == COLLECTED_MAX) {
        collectedLost.store(true, std::memory_order_release);
        return;
    }
    collected[end % COLLECTED_MAX] = (uint8_t)change;
    collectedEnd.store(end + 1, std::memory_order_release);
}

void CollectKeyChanges()
{
    keyboard_lowlevel_callback = CollectChange;
}

bool LibraryHoldsKey(int scancode)
{
    return scancode > 0 && scancode < KEY_MAX && libraryHolds[scancode];
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

static bool ShownWasRead(int scancode)
{
    return !showing[scancode] || (int32_t)(readsEnded - readBy[scancode]) >= 0;
}

// A change the last read already found in key[] (the library sets key[]
// before it reports) was read with that read; any other with the next.
static void Show(uint8_t change)
{
    const int scancode = change & 0x7F;
    const bool down = !(change & 0x80);
    waitingFor[scancode]--;
    readBy[scancode] = !showing[scancode] && found[scancode] == down ? foundReadBy[scancode] : readsEnded + 1;
    showing[scancode] = true;
    shown[scancode] = down;
}

static void Wait(uint8_t change)
{
    if (waitingCount == WAITING_MAX) {
        // Far behind: the oldest goes on unread rather than be lost.
        Show(waiting[0]);
        memmove(&waiting[0], &waiting[1], sizeof waiting[0] * (WAITING_MAX - 1));
        waitingCount--;
    }
    waiting[waitingCount++] = change;
    waitingFor[change & 0x7F]++;
}

// With changes lost, the reads start again from key[], the library's own.
static void ForgetWhatWaits()
{
    collectedLost.store(false, std::memory_order_relaxed);
    waitingCount = 0;
    memset(waitingFor, 0, sizeof waitingFor);
    memset(showing, 0, sizeof showing);
    collectedTaken.store(collectedEnd.load(std::memory_order_acquire), std::memory_order_release);
}

static void TakeCollected()
{
    if (collectedLost.load(std::memory_order_acquire))
        ForgetWhatWaits();
    const uint32_t end = collectedEnd.load(std::memory_order_acquire);
    uint32_t taken = collectedTaken.load(std::memory_order_relaxed);
    for (; taken != end; taken++)
        Wait(collected[taken % COLLECTED_MAX]);
    collectedTaken.store(taken, std::memory_order_release);
}

// Each key's first waiting change goes on once what the key showed was
// read; a change shown makes its key's next one wait for the next read.
static void ShowWhatWasRead()
{
    int kept = 0;
    for (int i = 0; i < waitingCount; i++) {
        const uint8_t change = waiting[i];
        if (ShownWasRead(change & 0x7F))
            Show(change);
        else
            waiting[kept++] = change;
    }
    waitingCount = kept;
}

void BeginKeysRead()
{
    TakeCollected();
    if (waitingCount > 0)
        ShowWhatWasRead();
}

bool KeyDown(int scancode)
{
    if (waitingFor[scancode] > 0 || !ShownWasRead(scancode))
        return shown[scancode];
    showing[scancode] = false;
    found[scancode] = key[scancode] != 0;
    foundReadBy[scancode] = readsEnded + 1;
    return found[scancode];
}

void EndKeysRead(bool leftForTheNext)
{
    if (!leftForTheNext)
        readsEnded++;
}
