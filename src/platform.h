// Platform services: the clock, the pause and the bell, plus the fatal check
// that guards every start-up step. Only platform.cpp touches the operating
// system for these, so a test build can link its own platform.cpp instead.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

bool QueryPerformanceCounter(int64_t* count);      // monotonic tick count; false if it cannot be read
bool QueryPerformanceFrequency(int64_t* frequency); // ticks per second; false if it cannot be read
void Sleep(uint32_t milliseconds);                  // lets other programs run for about that long
bool MessageBeep(uint32_t type);                    // starts a short system sound, returns at once

// Reports a failed start-up check the way the standard assertion does, then
// ends the process abnormally.
[[noreturn]] inline void FatalCheckFailed(const char* condition, const char* file,
                                          int line, const char* function)
{
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n",
            program_invocation_short_name, file, line, function, condition);
    fflush(stderr);
    abort();
}

// Unlike assert() this is never compiled out: several checked calls
// (allegro_init, the counter reads, install_keyboard) must run in every build.
#define FATAL_CHECK(condition) \
    ((condition) ? (void)0 : FatalCheckFailed(#condition, __FILE__, __LINE__, __func__))

// The same check, with a plain explanation for the player printed before the
// report (explanation is evaluated only when the check fails).
#define FATAL_CHECK_EXPLAINED(condition, explanation) \
    ((condition) ? (void)0 \
                 : ((void)(explanation), FatalCheckFailed(#condition, __FILE__, __LINE__, __func__)))
