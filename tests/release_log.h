// A log of the arrays released with delete[], for tests that check who gives
// back which storage. Linking release_log.cpp replaces the global array
// allocation functions of the test binary with a pair that records releases.
#pragma once

#include <vector>

void StartReleaseLog();                      // forgets earlier releases and starts recording
void StopReleaseLog();
std::vector<const void*> ReleasedArrays();   // in the order they were released
bool WasReleased(const void* p);
