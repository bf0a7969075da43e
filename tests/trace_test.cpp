// The trace of a key press through the program, as a trace build keeps it:
// which presses it keeps, and that it writes them out when the program ends.
// Each case runs in a child process of its own, which ends by exit() as the
// game does, so that the trace starts empty and is written by its own exit.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>

#include "trace.h"

namespace {

struct Written {
    std::string header;
    std::vector<std::string> readers;        // a press each
    std::vector<std::vector<long long>> at;  // its stages' clocks
};

Written ReadTrace(const std::string& path)
{
    Written written;
    std::ifstream in(path);
    std::getline(in, written.header);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string reader;
        fields >> reader;
        std::vector<long long> at;
        long long t;
        while (fields >> t)
            at.push_back(t);
        written.readers.push_back(reader);
        written.at.push_back(at);
    }
    return written;
}

// What a frame of the game does for a press: reads the keys, redraws,
// presents; the pause's step then flushes.
void FrameThatRedraws()
{
    TraceMark(TRACE_FRAME_SAW);
    TraceMark(TRACE_REDRAW_END);
    TraceMark(TRACE_PRESENT_END);
    TraceMark(TRACE_FLUSHING);
    TraceMark(TRACE_FLUSHED);
}

void StepThatReadsAPress()
{
    TraceKeyEvent(true);
    TraceMark(TRACE_STEP_END);
}

// Runs the marks in a child that then exits, and reads what it wrote.
template <typename Marks>
Written TraceOf(Marks marks)
{
    char path[] = "trace_test.XXXXXX";   // in the test's own folder
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    setenv("RORUVIR_TRACE_FILE", path, 1);
    EXPECT_EXIT(
        {
            marks();
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("RORUVIR_TRACE_FILE");
    Written written = ReadTrace(path);
    unlink(path);
    return written;
}

// Every press written has reached every stage, in order.
void ExpectWhole(const Written& written, const char* name)
{
    for (const std::vector<long long>& at : written.at) {
        ASSERT_EQ(at.size(), (size_t)TRACE_STAGES) << name;
        EXPECT_GT(at[0], 0) << name;
        for (int s = 1; s < TRACE_STAGES; s++)
            EXPECT_GE(at[s], at[s - 1]) << name << ", stage " << s;
    }
}

TEST(Trace, APressThroughEveryStageIsWrittenOutAtExitInOrder)
{
    const Written written = TraceOf([] {
        StepThatReadsAPress();
        FrameThatRedraws();
    });
    ASSERT_EQ(written.readers.size(), 1u);
    EXPECT_EQ(written.readers[0], "pause");
    ExpectWhole(written, "one press");
    EXPECT_NE(written.header.find("dropped 0"), std::string::npos) << written.header;
}

struct Case {
    const char* name;
    void (*marks)();
    size_t kept;
    int dropped;
};

const Case CASES[] = {
    { "a release begins no trace",
      [] {
          StepThatReadsAPress();
          TraceKeyEvent(false);
          FrameThatRedraws();
      },
      1, 0 },
    { "a stage out of turn is not taken",
      [] {
          StepThatReadsAPress();
          TraceMark(TRACE_PRESENT_END);
          TraceMark(TRACE_FLUSHED);
          FrameThatRedraws();
      },
      1, 0 },
    { "a press no frame redraws for is not taken for a later redraw's",
      [] {
          StepThatReadsAPress();
          TraceMark(TRACE_FRAME_SAW);   // a move into locked cells: nothing drawn
          TraceMark(TRACE_FLUSHING);
          TraceMark(TRACE_FLUSHED);
          FrameThatRedraws();           // the piece's fall
      },
      0, 1 },
    { "a press read before the last was sent replaces it",
      [] {
          StepThatReadsAPress();
          StepThatReadsAPress();
          FrameThatRedraws();
      },
      1, 1 },
    { "every press is kept",
      [] {
          for (int i = 0; i < 3; i++) {
              StepThatReadsAPress();
              FrameThatRedraws();
          }
      },
      3, 0 },
};

TEST(Trace, KeepsOnlyPressesAFrameRedrewFor)
{
    for (const Case& c : CASES) {
        const Written written = TraceOf(c.marks);
        EXPECT_EQ(written.readers.size(), c.kept) << c.name;
        ExpectWhole(written, c.name);
        EXPECT_NE(written.header.find("dropped " + std::to_string(c.dropped)), std::string::npos)
            << c.name << ": " << written.header;
    }
}

TEST(Trace, TellsAPressTheLibrarysThreadReadFromThePauses)
{
    const Written written = TraceOf([] {
        std::thread library(StepThatReadsAPress);
        library.join();
        FrameThatRedraws();
        StepThatReadsAPress();
        FrameThatRedraws();
    });
    ASSERT_EQ(written.readers.size(), 2u);
    EXPECT_EQ(written.readers[0], "library");
    EXPECT_EQ(written.readers[1], "pause");
}

}   // namespace
