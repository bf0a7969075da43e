// Timings of the game's own work per frame and at start-up, each set beside
// the least any redraw and present must cost on this machine: filling the
// 320 x 200 virtual screen and copying it doubled into a 640 x 400 picture
// with plain loops. The ratios hold on a noisy machine where raw times don't.
//
// The presents go to a 640 x 400 memory bitmap that stands in for the window
// (the library's `screen` is pointed at it while the benchmark runs), except
// in DrawPlayfieldToWindow and the PresentToWindow ones, which present into
// the real window. A present sends only the pixels that changed, so those
// that present the same picture over and over (BlitOnly, DrawPlayfieldToWindow)
// time the redraw and the comparison with nothing sent. Frames are
// driven by the scripted clock, so their pause costs nothing.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>
#include <allegro.h>
#include <benchmark/benchmark.h>

#include "game.h"
#include "graphics.h"
#include "shape.h"
#include "test_platform.h"
#include "upload_count.h"

// Last: the X headers define macros that clash with the benchmark library's.
#include <xalleg.h>

// The X11 driver's switch that holds back its per-row uploads during a
// drawing call, and its upload of a part of the screen.
extern "C" int _xwin_in_gfx_call;
extern "C" void _xwin_update_screen(int x, int y, int w, int h);

namespace {

const char LOWER_BOUND[] = "LowerBound/FillPlusDoublingCopy";

// Points the library's screen at a memory bitmap for as long as it lives.
class OffscreenWindow {
public:
    OffscreenWindow() : window(screen), stand(create_bitmap(SCREENW * 2, SCREENH * 2)) { screen = stand; }
    ~OffscreenWindow()
    {
        screen = window;
        destroy_bitmap(stand);
    }
    BITMAP* bitmap() const { return stand; }

private:
    BITMAP* window;
    BITMAP* stand;
};

// Rows 4 to 19 all locked, the falling piece and the preview in place.
void FillBoard()
{
    InitRound();
    memset(world, 0, 200);
    memset(world + 40, 2, 160);
}

void PlainFill(BITMAP* bitmap, uint8_t colour)
{
    for (int y = 0; y < bitmap->h; y++)
        memset(bitmap->line[y], colour, (size_t)bitmap->w);
}

// Each source pixel becomes two bytes of one row, and the row is repeated. A
// plain byte loop, which the compiler turns into vector code, 16 pixels a
// step: quicker than spreading four at a time with shifts and masks by hand.
void PlainDoublingCopy(BITMAP* from, BITMAP* to)
{
    // Read once: a byte store may alias the bitmaps' fields, and a bound read
    // afresh on every pixel keeps the loop from being vectorised.
    const int w = from->w;
    const int h = from->h;
    for (int y = 0; y < h; y++) {
        const uint8_t* src = from->line[y];
        uint8_t* even = to->line[2 * y];
        for (int x = 0; x < w; x++)
            even[2 * x] = even[2 * x + 1] = src[x];
        memcpy(to->line[2 * y + 1], even, (size_t)w * 2);
    }
}

void BM_LowerBoundFill(benchmark::State& state)
{
    uint8_t colour = 1;
    for (auto _ : state) {
        PlainFill(virscr, colour);
        colour ^= 3;   // a different value each time, so no pass can be skipped
        benchmark::ClobberMemory();
    }
}

void BM_LowerBoundDoublingCopy(benchmark::State& state)
{
    OffscreenWindow window;
    for (auto _ : state) {
        PlainDoublingCopy(virscr, window.bitmap());
        benchmark::ClobberMemory();
    }
}

void BM_LowerBoundFillPlusDoublingCopy(benchmark::State& state)
{
    OffscreenWindow window;
    uint8_t colour = 1;
    for (auto _ : state) {
        PlainFill(virscr, colour);
        colour ^= 3;
        PlainDoublingCopy(virscr, window.bitmap());
        benchmark::ClobberMemory();
    }
}

void BM_DrawPlayfieldFullBoard(benchmark::State& state)
{
    OffscreenWindow window;
    FillBoard();
    for (auto _ : state) {
        DrawPlayfield();
        benchmark::ClobberMemory();
    }
}

// The present alone: Blit doubles the virtual screen in memory and copies it
// to the screen (here the memory bitmap) in one blit.
void BM_BlitOnly(benchmark::State& state)
{
    OffscreenWindow window;
    FillBoard();
    DrawPlayfield();
    for (auto _ : state) {
        Blit();
        benchmark::ClobberMemory();
    }
}

// The same into the real 640 x 400 window: the library converts the 8-bit
// picture to the display's depth and queues it for the X server.
void BM_DrawPlayfieldToWindow(benchmark::State& state)
{
    FillBoard();
    for (auto _ : state)
        DrawPlayfield();
}

// Waits until the X server has carried out every request sent so far, so a
// present's upload is done before the next one starts ("Time" is wall time).
void WaitForTheServer()
{
    XLOCK();
    XSync(_xwin.display, False);
    XUNLOCK();
}

// A picture to present, kept apart from the virtual screen.
BITMAP* CopyOfVirscr()
{
    BITMAP* copy = create_bitmap_ex(8, SCREENW, SCREENH);
    blit(virscr, copy, 0, 0, 0, 0, SCREENW, SCREENH);
    return copy;
}

double ThreadSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// Presents two pictures in turn into the real window, each up to the
// server's answer, and counts what the server was sent for each present
// (the image uploads, counted on their way into Xlib). Where the
// benchmark times by hand, its time is the processor time of Blit alone:
// the wait for the server, and what the machine's load adds to it, stay
// out.
void PresentInTurns(benchmark::State& state, BITMAP* a, BITMAP* b)
{
    bool first = true;
    ResetUploadCount();
    for (auto _ : state) {
        blit(first ? a : b, virscr, 0, 0, 0, 0, SCREENW, SCREENH);
        first = !first;
        const double start = ThreadSeconds();
        Blit();
        state.SetIterationTime(ThreadSeconds() - start);
        WaitForTheServer();
    }
    const UploadCount sent = UploadsSince();
    state.counters["bytes"] = benchmark::Counter((double)sent.bytes, benchmark::Counter::kAvgIterations);
    state.counters["rows"] = benchmark::Counter((double)sent.rows, benchmark::Counter::kAvgIterations);
    destroy_bitmap(a);
    destroy_bitmap(b);
}

// The first piece whose first two angles differ in shape.
void ChooseAPieceWhoseTurnShows()
{
    currentShape = 0;
    while (currentShape < 6 && memcmp(Shape[currentShape][0], Shape[currentShape][1], 16) == 0)
        currentShape++;
}

// A turn of the falling piece on the full board: the present sends the
// rectangle the piece covers.
void BM_PresentToWindowOnePieceChange(benchmark::State& state)
{
    FillBoard();
    ChooseAPieceWhoseTurnShows();
    angle = 0;
    DrawPlayfield();
    BITMAP* before = CopyOfVirscr();
    angle = 1;
    DrawPlayfield();
    PresentInTurns(state, before, CopyOfVirscr());
}

// A move of the falling piece one column on the full board: the present
// sends the rectangle around its old and new place.
void BM_PresentToWindowOnePieceMove(benchmark::State& state)
{
    FillBoard();
    DrawPlayfield();
    BITMAP* before = CopyOfVirscr();
    posX = (int8_t)(posX + 1);
    DrawPlayfield();
    BITMAP* after = CopyOfVirscr();
    posX = (int8_t)(posX - 1);
    PresentInTurns(state, before, after);
}

// What a turn of the falling piece costs the program from the drawing on:
// the whole playfield drawn anew, then presented into the real window,
// each time in the other of two angles.
void BM_RedrawAndPresentOnePieceChange(benchmark::State& state)
{
    FillBoard();
    ChooseAPieceWhoseTurnShows();
    ResetUploadCount();
    for (auto _ : state) {
        angle = (uint8_t)(angle ^ 1);
        DrawPlayfield();
        WaitForTheServer();
    }
    const UploadCount sent = UploadsSince();
    state.counters["bytes"] = benchmark::Counter((double)sent.bytes, benchmark::Counter::kAvgIterations);
    angle = 0;
}

// Every row changed: the full board and the same with each pixel's colour
// moved one on, so the present sends the whole window.
void BM_PresentToWindowWholeWindow(benchmark::State& state)
{
    FillBoard();
    DrawPlayfield();
    BITMAP* board = CopyOfVirscr();
    BITMAP* moved = CopyOfVirscr();
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            moved->line[y][x] = (uint8_t)(moved->line[y][x] + 1);
    PresentInTurns(state, moved, board);   // the window shows the board already
}

// The whole window the library's ways, for comparison: its stretch
// straight onto the screen, which the driver uploads row by row (400
// uploads), and that stretch with the driver's own switch that holds back
// the rows, then one upload of the whole window.
void BM_PresentToWindowRowByRow(benchmark::State& state)
{
    FillBoard();
    DrawPlayfield();
    for (auto _ : state) {
        stretch_blit(virscr, screen, 0, 0, SCREENW, SCREENH, 0, 0, SCREENW * 2, SCREENH * 2);
        WaitForTheServer();
    }
}

void BM_PresentToWindowRowsHeldBack(benchmark::State& state)
{
    FillBoard();
    DrawPlayfield();
    for (auto _ : state) {
        _xwin_in_gfx_call = 1;
        stretch_blit(virscr, screen, 0, 0, SCREENW, SCREENH, 0, 0, SCREENW * 2, SCREENH * 2);
        _xwin_in_gfx_call = 0;
        _xwin_update_screen(0, 0, SCREENW * 2, SCREENH * 2);
        WaitForTheServer();
    }
}

// A whole frame of MainGameLoop with no key down and no fall due: only the
// timing arithmetic and the key reads. The scripted Sleep counts the frames
// and ends the round with ESC after the batch.
const int FRAMES_PER_BATCH = 1000;

void CountFrameAndQuitAfterBatch()
{
    if (testSleepCalls >= FRAMES_PER_BATCH)
        key[KEY_ESC] = 1;
}

void BM_FrameWithNoChange(benchmark::State& state)
{
    OffscreenWindow window;
    FillBoard();
    clear_to_color(window.bitmap(), 0);   // a present would leave colour 1 here
    const int8_t startX = posX;
    testCounterStep = 1;
    testSleepHook = CountFrameAndQuitAfterBatch;
    for (auto _ : state) {
        key[KEY_ESC] = 0;
        testSleepCalls = 0;
        droptimer = 0.0;
        MainGameLoop();
        if (testSleepCalls != FRAMES_PER_BATCH || posX != startX || posY != 0 || isdead ||
            getpixel(window.bitmap(), 0, 0) != 0) {
            state.SkipWithError("the frames did more than nothing");
            break;
        }
    }
    key[KEY_ESC] = 0;
    testSleepHook = nullptr;
    ResetTestPlatform();
    state.SetItemsProcessed(state.iterations() * FRAMES_PER_BATCH);
    state.counters["frames_per_iteration"] = FRAMES_PER_BATCH;
}

// Every piece and rotation at every column and row a piece can be tested at,
// over a board with a ragged stack, so both answers and every early exit
// are taken.
void BM_TryPosition(benchmark::State& state)
{
    InitRound();
    memset(world, 0, 200);
    for (int r = 8; r < 20; r++)
        for (int c = 0; c < 10; c++)
            world[r * 10 + c] = (uint8_t)(((r * 7 + c * 3) % 5) != 0 ? 2 : 0);
    const uint8_t shapeBefore = currentShape;
    const uint8_t angleBefore = angle;
    int64_t calls = 0;
    int fits = 0;
    for (auto _ : state) {
        for (uint8_t s = 0; s < 7; s++) {
            currentShape = s;
            for (uint8_t a = 0; a < 4; a++) {
                angle = a;
                for (int8_t y = -3; y <= 20; y++)
                    for (int8_t x = -3; x <= 10; x++)
                        fits += TryPosition(x, y);
            }
        }
        calls += 7 * 4 * 24 * 14;
    }
    benchmark::DoNotOptimize(fits);
    currentShape = shapeBefore;
    angle = angleBefore;
    state.SetItemsProcessed(calls);
    state.counters["calls_per_iteration"] = 7 * 4 * 24 * 14;
}

void ReleaseLattice()
{
    for (int y = 0; y <= 20; y++) {
        delete[] worldX[y];
        delete[] worldY[y];
    }
    delete[] worldX;
    delete[] worldY;
    delete[] world;
}

// A fresh lattice with its storage each time; the release of the storage is
// timed too, and the game's own lattice is put back afterwards.
void BM_MessUpCoordinates(benchmark::State& state)
{
    uint8_t* const keptWorld = world;
    int16_t** const keptX = worldX;
    int16_t** const keptY = worldY;
    for (auto _ : state) {
        MessUpCoordinates();
        benchmark::DoNotOptimize(worldX[20][10]);
        ReleaseLattice();
    }
    world = keptWorld;
    worldX = keptX;
    worldY = keptY;
}

// Into the working folder the runner gives us; the file is rewritten each time.
void BM_ScreenDump(benchmark::State& state)
{
    OffscreenWindow window;
    FillBoard();
    DrawPlayfield();
    for (auto _ : state)
        ScreenDump();
    if (access("scrdump.pcx", R_OK) != 0)
        state.SkipWithError("no scrdump.pcx was written");
}

BENCHMARK(BM_LowerBoundFill);
BENCHMARK(BM_LowerBoundDoublingCopy);
BENCHMARK(BM_LowerBoundFillPlusDoublingCopy);
BENCHMARK(BM_DrawPlayfieldFullBoard);
BENCHMARK(BM_BlitOnly);
BENCHMARK(BM_DrawPlayfieldToWindow);
BENCHMARK(BM_PresentToWindowOnePieceChange);
// The same, timed by Blit's processor time alone.
BENCHMARK(BM_PresentToWindowOnePieceChange)->Name("BM_PresentAloneOnePieceChange")->UseManualTime();
BENCHMARK(BM_PresentToWindowOnePieceMove);
BENCHMARK(BM_RedrawAndPresentOnePieceChange);
BENCHMARK(BM_PresentToWindowWholeWindow);
BENCHMARK(BM_PresentToWindowRowByRow);
BENCHMARK(BM_PresentToWindowRowsHeldBack);
BENCHMARK(BM_FrameWithNoChange);
BENCHMARK(BM_TryPosition);
BENCHMARK(BM_MessUpCoordinates);
BENCHMARK(BM_ScreenDump);

// Whether a run ended without a time. Google Benchmark 1.7 says so with
// error_occurred, later versions with skipped; whichever this one has is used.
template <typename R>
auto EndedWithoutTime(const R& run, int) -> decltype(bool(run.error_occurred))
{
    return run.error_occurred;
}
template <typename R>
auto EndedWithoutTime(const R& run, long) -> decltype(bool(run.skipped))
{
    return bool(run.skipped);
}

// The usual console table, then every result as a multiple of the lower
// bound measured in the same run (the median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}   // plain text, fit for a README

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (EndedWithoutTime(run, 0))
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // A benchmark timed by hand measures processor time itself, of a part of its iteration.
            const bool byHand = run.run_name.time_type == "manual_time";
            if (run.run_type == Run::RT_Iteration || median)
                perIteration[run.run_name.function_name] = (byHand ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                                                           benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto bound = perIteration.find(std::string("BM_") + "LowerBoundFillPlusDoublingCopy");
        if (bound == perIteration.end() || bound->second <= 0) {
            fprintf(stdout, "\n(no lower bound measured; ratios need %s)\n", LOWER_BOUND);
            return;
        }
        // A unit is one frame for the frame batch, one call for TryPosition,
        // one run of the benchmarked step for the rest.
        fprintf(stdout, "\n%-34s %14s %14s\n", "Benchmark", "CPU per unit", "x lower bound");
        for (const auto& [name, seconds] : perIteration) {
            const double per = seconds / UnitsPerIteration(name);
            fprintf(stdout, "%-34s %11.4f us %14.4f\n", name.c_str() + 3, per * 1e6, per / bound->second);
        }
        fprintf(stdout, "lower bound: fill of 320 x 200 plus doubling copy into 640 x 400 = %.3f us\n",
                bound->second * 1e6);
    }

private:
    static double UnitsPerIteration(const std::string& name)
    {
        if (name == "BM_FrameWithNoChange")
            return FRAMES_PER_BATCH;
        if (name == "BM_TryPosition")
            return 7 * 4 * 24 * 14;
        return 1;
    }
    std::map<std::string, double> perIteration;   // seconds of CPU per iteration
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ResetTestPlatform();
    InitGame();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
