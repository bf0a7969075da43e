// Scripted platform layer for the tests: a deterministic clock, a counted
// beep and a Sleep that runs a test's hook instead of pausing.
#include "platform.h"
#include "test_platform.h"

// The platform calls below answer from these globals, which tests set and read directly; values
// persist until ResetTestPlatform restores them.
int64_t testCounterTicks = 0;
int64_t testCounterStep = 100000;
int64_t testFrequency = 1000000;
bool testCounterFails = false;
bool testFrequencyFails = false;
int testCounterReads = 0;

int testBeepCount = 0;
std::vector<uint32_t> testBeepTypes;

int testSleepCalls = 0;
void (*testSleepHook)() = nullptr;

void ResetTestPlatform()
{
    testCounterTicks = 0;
    testCounterStep = 100000;
    testFrequency = 1000000;
    testCounterFails = false;
    testFrequencyFails = false;
    testCounterReads = 0;
    testBeepCount = 0;
    testBeepTypes.clear();
    testSleepCalls = 0;
    testSleepHook = nullptr;
}

void SetFrameSeconds(double seconds)
{
    // Adding 0.5 rounds to the nearest tick: 0.05 s at 1000000 gives 50000. Changing testFrequency
    // afterwards does not rescale the step.
    testCounterStep = (int64_t)(seconds * (double)testFrequency + 0.5);
}

bool QueryPerformanceCounter(int64_t* count)
{
    // A failed read leaves *count, the clock and testCounterReads untouched.
    if (testCounterFails)
        return false;
    testCounterReads++;
    *count = testCounterTicks;
    // Advances after the value is handed out, so the first reads after a reset give 0, then
    // 100000.
    testCounterTicks += testCounterStep;
    return true;
}

bool QueryPerformanceFrequency(int64_t* frequency)
{
    if (testFrequencyFails)
        return false;
    *frequency = testFrequency;
    return true;
}

void Sleep(uint32_t milliseconds)
{
    (void)milliseconds;
    // Counted before the hook runs, so the hook sees 1 during the first call.
    testSleepCalls++;
    if (testSleepHook)
        testSleepHook();
}

bool MessageBeep(uint32_t type)
{
    testBeepCount++;
    testBeepTypes.push_back(type);
    return true;
}
