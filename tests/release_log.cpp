// The array forms of new and delete, on malloc and free so that they pair
// with each other under every allocator a test build may use (the sanitizer
// runtime checks that new[] storage is not released by another form).
#include "release_log.h"

#include <cstdlib>
#include <new>

namespace {
bool recording = false;
const void* released[256];   // fixed, so recording never allocates
int releasedCount = 0;

std::size_t failBytes = 0;   // 0: no allocation is made to fail
int failCountdown = 0;
void (*failHook)() = nullptr;

// Whether this allocation is the one planned to fail; runs the hook there.
bool FailsNow(std::size_t size)
{
    if (failBytes == 0 || size != failBytes || --failCountdown > 0)
        return false;
    failBytes = 0;
    if (!failHook)
        return true;
    failHook();
    return false;
}
}

void* operator new[](std::size_t size)
{
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (FailsNow(size))
        return nullptr;
    return malloc(size ? size : 1);
}

void operator delete[](void* p) noexcept
{
    if (recording && p && releasedCount < 256)
        released[releasedCount++] = p;
    free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    operator delete[](p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    operator delete[](p);
}

void StartReleaseLog()
{
    releasedCount = 0;
    recording = true;
}

void StopReleaseLog()
{
    recording = false;
}

std::vector<const void*> ReleasedArrays()
{
    return std::vector<const void*>(released, released + releasedCount);
}

bool WasReleased(const void* p)
{
    for (int i = 0; i < releasedCount; i++)
        if (released[i] == p)
            return true;
    return false;
}

void FailArrayAllocation(std::size_t bytes, int nth, void (*hook)())
{
    failBytes = bytes;
    failCountdown = nth;
    failHook = hook;
}
