// The piece actions on boards drawn as pictures: rotation with its kicks,
// sideways steps, locking and the round's end, and the line scan.
#include <vector>

#include "frame_script.h"

namespace {

using Picture = std::vector<const char*>;

// The board a picture describes, as SetBoard would fill it.
std::vector<uint8_t> BoardOf(const Picture& rows)
{
    std::vector<uint8_t> saved(world, world + 200);
    SetBoard(rows);
    std::vector<uint8_t> board(world, world + 200);
    std::copy(saved.begin(), saved.end(), world);
    return board;
}

void Place(const Picture& rows)
{
    SetBoard(rows);
}

std::vector<uint8_t> Board()
{
    return std::vector<uint8_t>(world, world + 200);
}

// Piece indices as the table holds them.
const uint8_t Z = 0, T = 2, SQUARE = 3, BAR = 4;

struct Piece {
    uint8_t shape, angle;
    int8_t x, y;
};

void Put(const Piece& p)
{
    currentShape = p.shape;
    angle = p.angle;
    posX = p.x;
    posY = p.y;
}

using ActionsTest = GameTest;

// --- Rotation --------------------------------------------------------------

struct RotationCase {
    const char* name;
    Piece before;
    Picture board;
    int angle, posX;   // afterwards
};

class Rotation : public ActionsTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, TriesInPlaceThenOneLeftOneRightTwoLeftTwoRight)
{
    const RotationCase& c = GetParam();
    Place(c.board);
    Put(c.before);
    EXPECT_TRUE(RotatePiece()) << "an attempt is always redrawn";
    EXPECT_EQ(angle, c.angle);
    EXPECT_EQ(posX, c.posX);
    EXPECT_EQ(posY, c.before.y);
}

// The bar stands in grid column 1 (rotation 1) and lies in grid row 1
// (rotation 2); the T's rotation 1 has its stem in grid column 1.
INSTANTIATE_TEST_SUITE_P(Kicks, Rotation, ::testing::Values(
    RotationCase{ "BarFitsInPlace", { BAR, 1, 3, 10 }, {}, 2, 3 },
    RotationCase{ "BarAtLeftWallKicksOneRight", { BAR, 1, -1, 10 }, {}, 2, 0 },
    RotationCase{ "BarAtRightWallKicksTwoLeft", { BAR, 1, 8, 10 }, {}, 2, 6 },
    RotationCase{ "OneLeftBeforeOneRight", { T, 0, 4, 10 },
                  { ".....#....",   // row 12: under the T's centre
                    "..........", "..........", "..........",
                    "..........", "..........", "..........", ".........." },
                  1, 3 },
    RotationCase{ "OneRightWhenOneLeftIsBlocked", { T, 0, 4, 10 },
                  { "....##....",
                    "..........", "..........", "..........",
                    "..........", "..........", "..........", ".........." },
                  1, 5 },
    // The upright Z in the leftmost column lies down over columns 0 to 2,
    // which the wall and a cell under the first kick to the right forbid.
    RotationCase{ "OnlyTwoRightFits", { Z, 1, -1, 10 },
                  { ".#........",   // row 12
                    "..........", "..........", "..........",
                    "..........", "..........", "..........", ".........." },
                  2, 1 },
    RotationCase{ "FitsNowhereKeepsAngleAndColumn", { BAR, 1, 4, 10 },
                  { "#####.####",   // row 11: the bar cannot lie down anywhere
                    "..........", "..........", "..........",
                    "..........", "..........", "..........", "..........", ".........." },
                  1, 4 }),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// --- Sideways step ---------------------------------------------------------

struct StepCase {
    const char* name;
    Piece before;
    int8_t dir;
    Picture board;
    bool moved;
};

class Step : public ActionsTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Step, MovesAndPausesOnlyWhenThePieceFits)
{
    const StepCase& c = GetParam();
    Place(c.board);
    Put(c.before);
    repeatDelay = -0.5f;
    EXPECT_EQ(MovePiece(c.dir), c.moved) << "redraw only after a step";
    EXPECT_EQ(posX, c.moved ? c.before.x + c.dir : c.before.x);
    EXPECT_EQ(angle, c.before.angle);
    EXPECT_EQ(posY, c.before.y);
    EXPECT_EQ(repeatDelay, c.moved ? 0.1f : -0.5f);
}

INSTANTIATE_TEST_SUITE_P(Walls, Step, ::testing::Values(
    StepCase{ "Right", { BAR, 0, 4, 10 }, +1, {}, true },
    StepCase{ "Left", { BAR, 0, 4, 10 }, -1, {}, true },
    StepCase{ "LeftWall", { BAR, 0, 0, 10 }, -1, {}, false },
    StepCase{ "RightWall", { BAR, 0, 6, 10 }, +1, {}, false },
    StepCase{ "UprightBarAtLeftWall", { BAR, 1, -1, 10 }, -1, {}, false },
    StepCase{ "LockedCell", { BAR, 0, 3, 10 }, +1,
              { ".......#..",   // row 11, right of the lying bar
                "..........", "..........", "..........",
                "..........", "..........", "..........", "..........", ".........." },
              false }),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// --- Locking ---------------------------------------------------------------

struct LockCase {
    const char* name;
    Piece piece;
    Picture after;   // the board afterwards, from row 0
    bool dead;
};

class Lock : public ActionsTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(Lock, WritesCellsBelowRow3AndEndsTheRoundForAnyCellAbove)
{
    const LockCase& c = GetParam();
    Put(c.piece);
    LockPiece();
    EXPECT_EQ(isdead, c.dead);
    EXPECT_EQ(Board(), BoardOf(c.after));
}

const char* const E = "..........";

INSTANTIATE_TEST_SUITE_P(TopRows, Lock, ::testing::Values(
    LockCase{ "BarFromRow3", { BAR, 1, 2, 3 },
              { E, E, E, E, "...#......", "...#......", "...#......", E, E, E,
                E, E, E, E, E, E, E, E, E, E }, true },
    LockCase{ "BarFromRow4", { BAR, 1, 2, 4 },
              { E, E, E, E, "...#......", "...#......", "...#......", "...#......", E, E,
                E, E, E, E, E, E, E, E, E, E }, false },
    LockCase{ "TPokingIntoRow3", { T, 0, 4, 3 },
              { E, E, E, E, "....###...", E, E, E, E, E,
                E, E, E, E, E, E, E, E, E, E }, true }),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// --- Line scan -------------------------------------------------------------

struct FourRowsCase {
    uint32_t linesBefore, linesAfter;
    float speedAfter;
};

class FourRows : public ActionsTest, public ::testing::WithParamInterface<FourRowsCase> {};

TEST_P(FourRows, BeepFourTimesAndSpeedUpOnceAtMostAcrossTen)
{
    const FourRowsCase& c = GetParam();
    Place({ ".....3....",
            ".#########",
            ".#########",
            ".#########",
            ".#########" });
    Put({ BAR, 1, -1, 16 });   // upright in column 0, on the floor
    nrLines = c.linesBefore;
    nextShape = T;
    EXPECT_TRUE(DropPiece());
    EXPECT_EQ(testBeepTypes, std::vector<uint32_t>(4, 0xFFFFFFFF));
    EXPECT_EQ(nrLines, c.linesAfter);
    EXPECT_EQ(dropSpeed, c.speedAfter);
    EXPECT_EQ(Board(), BoardOf({ ".....3...." }));
    EXPECT_FALSE(isdead);
    EXPECT_EQ(currentShape, T);
    EXPECT_EQ(posX, 4);
    EXPECT_EQ(posY, 0);
    EXPECT_EQ(angle, 0);
}

INSTANTIATE_TEST_SUITE_P(SpeedUps, FourRows, ::testing::Values(
    FourRowsCase{ 8, 12, 2.5f }, FourRowsCase{ 6, 10, 2.5f },
    FourRowsCase{ 4, 8, 1.5f }, FourRowsCase{ 0, 4, 1.5f }));

TEST_F(ActionsTest, RowsApartAreBothRemovedAndEverythingAboveFallsTwo)
{
    Place({ "....5.....",
            ".....6....",
            "......7...",
            ".1........",
            ".222222222",   // row 17: full once the bar is in
            ".33333.333",   // row 18: stays
            ".444444444" }); // row 19: full once the bar is in
    Put({ BAR, 1, -1, 16 });
    DropPiece();
    EXPECT_EQ(testBeepCount, 2);
    EXPECT_EQ(nrLines, 2u);
    EXPECT_EQ(Board(), BoardOf({ "....5.....",
                                 ".....6....",
                                 "......7...",
                                 "#1........",
                                 "#33333.333" }));
}

TEST_F(ActionsTest, TheRoundEndingFrameStillClearsRowsAndShowsTheNewPiece)
{
    Place({ E, E, E, E, E, E,
            ".#########",   // row 6: full once the bar is in
            "#.........",   // row 7: the bar rests on it
            E, E, E, E, E, E, E, E, E, E, E, E });
    Put({ BAR, 1, -1, 3 });   // rows 3 to 6 of column 0
    nextShape = SQUARE;
    EXPECT_EQ(PlayFrames({ { KEY_DOWN }, {}, {} }), 1) << "the loop ends after this frame";
    EXPECT_TRUE(isdead);
    EXPECT_EQ(nrLines, 1u);
    EXPECT_EQ(testBeepCount, 1);
    EXPECT_EQ(Board(), BoardOf({ E, E, E, E, E, "#.........", "#.........", "#.........",
                                 E, E, E, E, E, E, E, E, E, E, E, E }));
    EXPECT_EQ(currentShape, SQUARE);
    EXPECT_EQ(posX, 4);
    EXPECT_EQ(posY, 0);
    EXPECT_EQ(angle, 0);

    // The last picture is that of the final state: the cleared board and
    // the square at its start.
    std::vector<uint8_t> shown;
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            shown.push_back(GetPixel(x, y));
    ClearVirscr(0);
    DrawPlayfield();
    int differ = 0;
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            differ += shown[y * SCREENW + x] != GetPixel(x, y);
    EXPECT_EQ(differ, 0);
}

}  // namespace
