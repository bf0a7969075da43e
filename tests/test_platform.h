// Controls of the scripted platform layer that test binaries link in place
// of src/platform.cpp: a clock that advances by a set step at every read,
// reads that can be made to fail, a counted beep and a hook run by Sleep.
#pragma once

#include <cstdint>
#include <vector>

extern int64_t testCounterTicks;      // what the next counter read returns
extern int64_t testCounterStep;       // added after every counter read
extern int64_t testFrequency;         // ticks per second reported
extern bool testCounterFails;         // QueryPerformanceCounter reports failure
extern bool testFrequencyFails;       // QueryPerformanceFrequency reports failure
extern int testCounterReads;

extern int testBeepCount;
extern std::vector<uint32_t> testBeepTypes;

extern int testSleepCalls;
extern void (*testSleepHook)();       // run by every Sleep, e.g. to set key[] for the next frame

// Back to a one-microsecond clock stepping 0.1 s, no failures, nothing counted.
void ResetTestPlatform();

// Frames of the given length in seconds.
void SetFrameSeconds(double seconds);
