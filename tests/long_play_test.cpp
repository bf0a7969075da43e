// Long scripted play with random keys from a fixed seed, at very short and
// at very long frames. After every frame the round state must be one the
// rules can reach; whenever the row count changes, the counter on screen
// must show it in full; and the piece steps sideways as often as the input
// pause lets it, never more. Rounds that end are followed by new ones, and
// rows are topped up below each new piece so that the count runs past 100
// and, with long frames, past 1000.
#include <algorithm>
#include <allegro.h>
#include <random>
#include <string>

#include "game_fixture.h"
#include "graphics.h"

namespace {

struct LongPlay {
    const char* name;
    double frameSeconds;
    int frames;
    int topUpRows;         // rows filled below each new piece
    uint32_t rowsWanted;   // the count the run must show on screen at least, if any
    int roundsWanted;      // rounds the run must play at least, if more than one
};

std::mt19937 rng;
int frames = 0;
int framesWanted = 0;
int topUpRows = 0;
bool broken = false;        // an invariant failed; the run stops at once
int8_t lastPosX = 0;
int8_t lastPosY = 0;
uint8_t lastAngle = 0;
int steps = 0;              // sideways steps of the falling piece
int newPieces = 0;
uint32_t lastLines = 0;
uint32_t countsShown = 0;   // row counts whose counter was checked on screen
uint32_t highestShown = 0;

void Stop()
{
    broken = true;
    key[KEY_ESC] = 1;
}

// What the rules promise after every frame.
void CheckInvariants()
{
    const std::string at = " after frame " + std::to_string(frames);
    if (!TryPosition(posX, posY)) {
        ADD_FAILURE() << "falling piece does not fit at (" << (int)posX << ", " << (int)posY << ")" << at;
        Stop();
    }
    if (posY < 0) {
        ADD_FAILURE() << "posY " << (int)posY << at;
        Stop();
    }
    for (int i = 0; i < 200; i++) {
        if (world[i] != 0 && world[i] != 2) {
            ADD_FAILURE() << "cell " << i << " holds " << (int)world[i] << at;
            Stop();
        } else if (i < 40 && world[i] != 0) {
            ADD_FAILURE() << "locked cell in the top rows, cell " << i << at;
            Stop();
        }
    }
}

// The counter's rows of the screen against the library's own rendering of
// the full text: nothing else is drawn above y 12.
void CheckCounterText()
{
    BITMAP* expected = create_bitmap_ex(8, SCREENW, 12);
    clear_to_color(expected, 1);
    textprintf_ex(expected, font, 2, 2, 2, -1, "LINES: %u", (unsigned)nrLines);
    for (int y = 0; y < 12 && !broken; y++) {
        for (int x = 0; x < SCREENW; x++) {
            if ((getpixel(expected, x, y) == 2) != (GetPixel(x, y) == 2)) {
                ADD_FAILURE() << "counter for " << nrLines << " rows differs at (" << x << ", " << y << ")";
                Stop();
                break;
            }
        }
    }
    destroy_bitmap(expected);
    countsShown++;
    if (nrLines > highestShown)
        highestShown = nrLines;
}

// Fills the topUpRows lowest rows that hold cells but are not yet full; the new
// piece is still in the top four rows, so it never overlaps them.
void TopUpRows()
{
    int filled = 0;
    for (int row = 19; row >= 4 && filled < topUpRows; row--) {
        int cells = 0;
        for (int c = 0; c < 10; c++)
            cells += world[row * 10 + c] != 0;
        if (cells == 0 || cells == 10)
            continue;
        memset(&world[row * 10], 2, 10);
        filled++;
    }
}

void PressRandomKeys()
{
    static const int keys[] = { KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_ENTER, KEY_SPACE };
    for (int k : keys)
        if (rng() % 8 == 0)
            key[k] = !key[k];
    key[KEY_P] = rng() % 20000 == 0;   // now and then a dump
}

void AfterFrame()
{
    frames++;
    CheckInvariants();
    if (broken)
        return;
    if (nrLines != lastLines) {
        CheckCounterText();   // a row count changes only in a redrawn frame
        lastLines = nrLines;
    }
    if (posY < lastPosY) {
        newPieces++;
        if (!isdead)
            TopUpRows();
    } else if (posX != lastPosX && angle == lastAngle) {
        steps++;   // not a kick: those come with a turn
    }
    lastPosX = posX;
    lastPosY = posY;
    lastAngle = angle;
    PressRandomKeys();
    if (frames >= framesWanted)
        key[KEY_ESC] = 1;
}

class LongPlayTest : public GameTest, public ::testing::WithParamInterface<LongPlay> {};

TEST_P(LongPlayTest, InvariantsHoldAfterEveryFrameAndTheCounterShowsEveryCount)
{
    rng.seed(20240601);
    frames = 0;
    framesWanted = GetParam().frames;
    topUpRows = GetParam().topUpRows;
    broken = false;
    countsShown = 0;
    highestShown = 0;
    steps = 0;
    newPieces = 0;
    SetFrameSeconds(GetParam().frameSeconds);
    testSleepHook = AfterFrame;

    int rounds = 0;
    while (frames < framesWanted && !broken) {
        ReleaseAllKeys();
        InitRound();
        lastPosX = posX;
        lastPosY = posY;
        lastAngle = angle;
        lastLines = nrLines;
        MainGameLoop();
        rounds++;
    }
    EXPECT_FALSE(broken);
    EXPECT_GE(frames, framesWanted);
    // After a step the movement keys wait 0.1 s of play, except that a new
    // piece starts without a pause; so a step is possible once a frame, or
    // once every 0.1 s with frames shorter than that. The random player holds
    // an arrow about three frames in four and meets walls and cells now and
    // then, but takes more than a third of those chances.
    const double playSeconds = frames * GetParam().frameSeconds;
    const int chances = std::min(frames, 1 + newPieces + (int)(playSeconds / 0.1));
    EXPECT_LE(steps, chances) << "in " << playSeconds << " s of play";
    EXPECT_GE(steps, chances / 3) << "in " << playSeconds << " s of play";
    // The run must have gone where it is meant to go.
    if (GetParam().rowsWanted > 0) {
        EXPECT_GE(highestShown, GetParam().rowsWanted) << "in " << rounds << " rounds";
    }
    if (GetParam().roundsWanted > 1) {
        EXPECT_GE(rounds, GetParam().roundsWanted) << "highest count " << highestShown;
    }
    RecordProperty("rounds", rounds);
    RecordProperty("highest_count", (int)highestShown);
    RecordProperty("steps", steps);
}

INSTANTIATE_TEST_SUITE_P(Frames, LongPlayTest,
    // Frames of a few ticks, where the pauses and gravity take thousands of
    // frames to run out; the 1 ms frames of the real game; and frames of a
    // whole second, where every frame falls a row, once with a board kept
    // low and once with one that fills up and ends round after round.
    ::testing::Values(LongPlay{ "TinyFrames", 0.00001, 100000, 2, 0, 0 },
                      LongPlay{ "OneMillisecondFrames", 0.001, 100000, 2, 101, 0 },
                      LongPlay{ "OneSecondFrames", 1.0, 10000, 2, 1001, 1 },
                      LongPlay{ "OneSecondFramesManyRounds", 1.0, 5000, 1, 0, 3 }),
    [](const ::testing::TestParamInfo<LongPlay>& info) { return std::string(info.param.name); });

}  // namespace
