// The frame loop driven frame by frame with the scripted clock: gravity and
// its accumulator, the input pause, the rotation key, the quit keys.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/stat.h>

#include "frame_script.h"

namespace {

class LoopTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        unlink("scrdump.pcx");
    }
    // A piece at its start with room on every side.
    void StartWith(uint8_t shape)
    {
        currentShape = shape;
        nextShape = shape;
    }
};

// --- Gravity ---------------------------------------------------------------

TEST_F(LoopTest, GravityAtTheStartSpeedFallsInTheSeventhTenthOfASecondThenEverySixth)
{
    StartWith(3);
    SetFrameSeconds(0.1);
    std::vector<int> fallFrames;
    double droptimerAfterFirstFall = -1;
    int lastY = posY;
    PlayFrames(Repeat(20), [&](int frame) {
        if (posY != lastY) {
            fallFrames.push_back(frame);
            if (fallFrames.size() == 1)
                droptimerAfterFirstFall = droptimer;
        }
        lastY = posY;
    });
    EXPECT_EQ(fallFrames, (std::vector<int>{ 7, 13, 19 }));
    EXPECT_NEAR(droptimerAfterFirstFall, 0.15, 1e-9) << "restarts from the increment, not from 0 or the remainder";
}

struct FirstFrameCase {
    const char* name;
    double seconds;   // length of frame 1; frame 2 lasts 0.1 s
    KeySet keys;      // held in both frames
    int posYAfter1;
    double droptimerAfter1;
    int posYAfter2;
    double droptimerAfter2;
};

class FirstFrameLength : public LoopTest, public ::testing::WithParamInterface<FirstFrameCase> {};

TEST_P(FirstFrameLength, FallsAtMostOneRowAndKeepsOnlyTheLow8BitsOfTheTrigger)
{
    const FirstFrameCase& c = GetParam();
    StartWith(3);
    SetFrameSeconds(c.seconds);
    int y1 = -1;
    double timer1 = -1;
    PlayFrames(Repeat(2, c.keys), [&](int frame) {
        if (frame == 1) {
            y1 = posY;
            timer1 = droptimer;
            NextFramesLast(0.1);
        }
    });
    EXPECT_EQ(y1, c.posYAfter1);
    EXPECT_NEAR(timer1, c.droptimerAfter1, 1e-9);
    EXPECT_EQ(posY, c.posYAfter2);
    EXPECT_NEAR(droptimer, c.droptimerAfter2, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Stalls, FirstFrameLength, ::testing::Values(
    FirstFrameCase{ "ShortFrame", 0.1, {}, 0, 0.15, 0, 0.30 },
    // 3 rows due: one falls, the accumulator keeps 3.0 so the next frame falls too.
    FirstFrameCase{ "TwoSecondStall", 2.0, {}, 1, 3.0, 2, 0.15 },
    FirstFrameCase{ "Stall255Rows", 170.0, {}, 1, 255.0, 2, 0.15 },
    // 256.5 rows is a trigger of 0: no fall, and the sum is kept whole.
    FirstFrameCase{ "Stall256Rows", 171.0, {}, 0, 256.5, 0, 256.65 },
    FirstFrameCase{ "Stall258Rows", 172.0, {}, 1, 258.0, 2, 0.15 },
    // A soft drop in a frame that gravity moves too still makes one row.
    FirstFrameCase{ "StallWithSoftDrop", 2.0, { KEY_DOWN }, 1, 3.0, 2, 0.15 },
    FirstFrameCase{ "SoftDropThenPause", 0.1, { KEY_DOWN }, 1, 0.15, 1, 0.30 }),
    [](const ::testing::TestParamInfo<FirstFrameCase>& info) { return std::string(info.param.name); });

// --- Input -----------------------------------------------------------------

TEST_F(LoopTest, InputPauseRunsOutInTheFourthFrameOf30msAndThenStaysPut)
{
    StartWith(3);
    SetFrameSeconds(0.03);
    std::vector<int> stepFrames;
    std::vector<float> pause;
    int lastX = posX;
    std::vector<KeySet> keys = Repeat(9, { KEY_LEFT });
    for (int i = 0; i < 7; i++)
        keys.push_back({});
    PlayFrames(keys, [&](int frame) {
        if (posX != lastX)
            stepFrames.push_back(frame);
        lastX = posX;
        pause.push_back(repeatDelay);
    });
    EXPECT_EQ(stepFrames, (std::vector<int>{ 1, 5, 9 }));
    ASSERT_EQ(pause.size(), 16u);
    EXPECT_NEAR(pause[1], 0.07, 1e-6);
    EXPECT_NEAR(pause[2], 0.04, 1e-6);
    EXPECT_NEAR(pause[3], 0.01, 1e-6);
    // Released after frame 9: the pause runs out in frame 13 and is not
    // counted down any further.
    EXPECT_NEAR(pause[12], -0.02, 1e-6);
    EXPECT_EQ(pause[15], pause[12]);
}

struct OneFrameCase {
    const char* name;
    KeySet keys;
    int framesDone;   // 0: the round ended in frame 1
    int posX, posY, angle;
};

class OneFrame : public LoopTest, public ::testing::WithParamInterface<OneFrameCase> {};

TEST_P(OneFrame, KeysOfTheFirstFrame)
{
    const OneFrameCase& c = GetParam();
    StartWith(2);   // the T: every rotation differs and fits at the start
    runGame = true;
    EXPECT_EQ(PlayFrames({ c.keys }), c.framesDone);
    EXPECT_EQ(posX, c.posX);
    EXPECT_EQ(posY, c.posY);
    EXPECT_EQ(angle, c.angle);
    EXPECT_TRUE(runGame);
}

INSTANTIATE_TEST_SUITE_P(Keys, OneFrame, ::testing::Values(
    OneFrameCase{ "Nothing", {}, 1, 4, 0, 0 },
    OneFrameCase{ "Right", { KEY_RIGHT }, 1, 5, 0, 0 },
    OneFrameCase{ "LeftWinsOverRight", { KEY_RIGHT, KEY_LEFT }, 1, 3, 0, 0 },
    OneFrameCase{ "LeftAndDownStepAndFall", { KEY_LEFT, KEY_DOWN }, 1, 3, 1, 0 },
    OneFrameCase{ "Enter", { KEY_ENTER }, 1, 4, 0, 1 },
    OneFrameCase{ "Space", { KEY_SPACE }, 1, 4, 0, 1 },
    OneFrameCase{ "AltAlone", { KEY_ALT }, 1, 4, 0, 0 },
    OneFrameCase{ "F4Alone", { KEY_F4 }, 1, 4, 0, 0 },
    OneFrameCase{ "Esc", { KEY_ESC, KEY_LEFT, KEY_ENTER }, 0, 4, 0, 0 },
    OneFrameCase{ "Q", { KEY_Q, KEY_LEFT, KEY_ENTER }, 0, 4, 0, 0 },
    OneFrameCase{ "X", { KEY_X, KEY_LEFT, KEY_ENTER }, 0, 4, 0, 0 },
    OneFrameCase{ "AltF4", { KEY_ALT, KEY_F4, KEY_LEFT, KEY_ENTER }, 0, 4, 0, 0 }),
    [](const ::testing::TestParamInfo<OneFrameCase>& info) { return std::string(info.param.name); });

class QuitKey : public LoopTest, public ::testing::WithParamInterface<KeySet> {};

TEST_P(QuitKey, EndsTheRoundAtOnceDuringAPauseAndLeavesTheFlagsAlone)
{
    StartWith(2);
    runGame = true;
    KeySet second = GetParam();
    for (int k : { KEY_ENTER, KEY_DOWN, KEY_P })
        second.push_back(k);
    int sleepsBefore = testSleepCalls;
    // Frame 1 steps right and sets the pause; frame 2 holds the quit key.
    EXPECT_EQ(PlayFrames({ { KEY_RIGHT }, second, {}, {} }), 1);
    EXPECT_EQ(testSleepCalls - sleepsBefore, 1) << "no pause after the quit";
    EXPECT_TRUE(runGame);
    EXPECT_FALSE(isdead);
    EXPECT_EQ(posX, 5);
    EXPECT_EQ(posY, 0) << "no soft drop";
    EXPECT_EQ(angle, 0) << "no rotation";
    struct stat st;
    EXPECT_NE(stat("scrdump.pcx", &st), 0) << "no dump";
}

INSTANTIATE_TEST_SUITE_P(Keys, QuitKey, ::testing::Values(
    KeySet{ KEY_ESC }, KeySet{ KEY_Q }, KeySet{ KEY_X }, KeySet{ KEY_ALT, KEY_F4 }));

TEST_F(LoopTest, RotatesOncePerPressWithEnterAndSpaceCountingAsOneKey)
{
    // The previous round ended with ENTER held; the new round starts afresh.
    spinKeyState = 2;
    InitRound();
    StartWith(2);
    std::vector<int> angles;
    PlayFrames({ { KEY_ENTER }, { KEY_ENTER }, { KEY_ENTER, KEY_SPACE }, { KEY_SPACE },
                 {}, { KEY_SPACE }, { KEY_SPACE }, {}, { KEY_ENTER } },
               [&](int) { angles.push_back(angle); });
    EXPECT_EQ(angles, (std::vector<int>{ 1, 1, 1, 1, 1, 2, 2, 2, 3 }));
}

// The counter stops at 2 however long the key is held: a counter that went
// on counting would wrap at 256 and turn the piece again every 256 frames.
TEST_F(LoopTest, HoldingARotationKeyForHundredsOfFramesTurnsOnce)
{
    StartWith(2);
    SetFrameSeconds(0.001);
    std::vector<KeySet> keys = Repeat(400, { KEY_ENTER });
    for (const KeySet& held : Repeat(400, { KEY_SPACE, KEY_ENTER }))
        keys.push_back(held);
    keys.push_back({});
    keys.push_back({ KEY_SPACE });
    std::vector<int> turns;
    int lastAngle = angle;
    PlayFrames(keys, [&](int frame) {
        if (angle != lastAngle)
            turns.push_back(frame);
        lastAngle = angle;
    });
    EXPECT_EQ(turns, (std::vector<int>{ 1, 802 })) << "one turn per press, and a new press still turns";
}

TEST_F(LoopTest, RotationKeyHeldThroughALockRotatesTheNextPiece)
{
    currentShape = 3;   // the square, resting on the floor after one more fall
    nextShape = 2;
    posY = 17;
    std::vector<int> angles;
    std::vector<int> shapes;
    PlayFrames({ { KEY_ENTER }, { KEY_ENTER, KEY_DOWN }, { KEY_ENTER }, { KEY_ENTER } },
               [&](int) { angles.push_back(angle); shapes.push_back(currentShape); });
    EXPECT_EQ(shapes, (std::vector<int>{ 3, 2, 2, 2 }));
    EXPECT_EQ(angles, (std::vector<int>{ 1, 0, 1, 1 }));
}

// The lock clears the input pause that the soft drop of the same frame set,
// so a key still held acts on the new piece in the very next frame.
class NextPieceKey : public LoopTest, public ::testing::WithParamInterface<KeySet> {};

TEST_P(NextPieceKey, HeldThroughALockActsAtOnceOnTheNewPiece)
{
    currentShape = 3;   // the square, on the floor: the soft drop locks it
    nextShape = 2;
    posY = 17;
    SetFrameSeconds(0.01);
    const KeySet held = GetParam();
    int8_t x = -1, y = -1;
    EXPECT_EQ(PlayFrames({ { KEY_DOWN }, held }, [&](int frame) {
        if (frame == 1) {
            EXPECT_EQ(currentShape, 2) << "the soft drop locked the square";
            EXPECT_EQ(posY, 0);
        }
        x = posX, y = posY;
    }), 2);
    const int8_t dir = held[0] == KEY_RIGHT ? +1 : held[0] == KEY_LEFT ? -1 : 0;
    EXPECT_EQ(x, 4 + dir);
    EXPECT_EQ(y, held[0] == KEY_DOWN ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, NextPieceKey, ::testing::Values(
    KeySet{ KEY_RIGHT }, KeySet{ KEY_LEFT }, KeySet{ KEY_DOWN }),
    [](const ::testing::TestParamInfo<KeySet>& info) {
        const int k = info.param[0];
        return std::string(k == KEY_RIGHT ? "Right" : k == KEY_LEFT ? "Left" : "Down");
    });

TEST_F(LoopTest, AlreadyOverReadsTheClockOnceAndRunsNoFrame)
{
    isdead = true;
    testCounterTicks = 5000;
    const int reads = testCounterReads;
    MainGameLoop();
    EXPECT_EQ(testCounterReads - reads, 1);
    EXPECT_EQ(testSleepCalls, 0);
    EXPECT_TRUE(isdead);
    EXPECT_EQ(startTime, 5000);
    EXPECT_EQ(lastTime, 5000);
}

// --- Requests to end the program -------------------------------------------

// 0 a quit key, -1 the close button, else the signal raised.
class QuitRequest : public LoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuitRequest, EndsTheRoundInTheNextFrameAndTheTitleScreenAtOnce)
{
    StartWith(2);
    runGame = true;
    // Made during frame 1's pause; frame 2 would rotate the piece.
    const int frames = PlayFrames({ {}, { KEY_ENTER }, {} }, [](int frame) {
        if (frame == 1 && GetParam() == 0)
            key[KEY_ESC] = -1;
        else if (frame == 1)
            RequestQuit(GetParam());
    });
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(angle, 0);
    EXPECT_FALSE(isdead);
    EXPECT_TRUE(runGame) << "the round leaves runGame to the title screen";

    // The title screen after it, with a start key down and nothing to arm
    // the quit keys: only a request quits here.
    ClearVirscr(0x04040404);
    key[KEY_ENTER] = -1;
    TitleScreen();
    EXPECT_EQ(runGame, GetParam() == 0);
    const std::vector<uint8_t> shown = Snapshot();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 4) == SCREENW * SCREENH, GetParam() != 0)
        << "the title is drawn exactly when the program goes on";
}

INSTANTIATE_TEST_SUITE_P(Requests, QuitRequest, ::testing::Values(0, -1, SIGINT, SIGTERM, SIGHUP, SIGQUIT),
    [](const ::testing::TestParamInfo<int>& info) {
        return std::string(info.param == 0 ? "QuitKey" : info.param < 0 ? "CloseButton" : strsignal(info.param));
    });

}  // namespace
