// A log of the arrays released with delete[], for tests that check who gives
// back which storage, and array allocations made to fail on purpose, for
// tests of the start-up checks. Linking release_log.cpp replaces the global
// array allocation functions of the test binary with ones that do both.
#pragma once

#include <cstddef>
#include <vector>

void StartReleaseLog();                      // forgets earlier releases and starts recording
void StopReleaseLog();
std::vector<const void*> ReleasedArrays();   // in the order they were released
bool WasReleased(const void* p);

// The nth (counting from 1) array allocation of exactly that many bytes made
// with new (std::nothrow) gets null, as when memory has run out. With a hook
// given, that allocation runs the hook instead and then succeeds.
void FailArrayAllocation(std::size_t bytes, int nth, void (*hook)() = nullptr);
