// The seven pieces: their grids, how the rotation slots share them, how a
// piece is drawn on the board and as the preview, and what destroying a
// piece gives back.
#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "game_fixture.h"
#include "graphics.h"
#include "release_log.h"
#include "shape.h"

namespace {

using Cells = std::set<std::pair<int, int>>;   // (row, column)

Cells FilledCells(const uint8_t* grid)
{
    Cells cells;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            if (grid[r * 4 + c])
                cells.insert({ r, c });
    return cells;
}

// Moved so that the topmost row and the leftmost column are 0.
Cells Normalised(const Cells& cells)
{
    int top = 4, left = 4;
    for (auto [r, c] : cells)
        top = std::min(top, r), left = std::min(left, c);
    Cells out;
    for (auto [r, c] : cells)
        out.insert({ r - top, c - left });
    return out;
}

// A quarter turn clockwise as seen on the screen, rows running down.
Cells TurnedClockwise(const Cells& cells)
{
    Cells out;
    for (auto [r, c] : cells)
        out.insert({ c, 3 - r });
    return out;
}

// The picture of the given board cells drawn one by one.
std::vector<uint8_t> CellsDrawn(const std::vector<std::pair<int, int>>& columnRow, int dx, int dy, uint8_t colour)
{
    ClearVirscr(0);
    for (auto [column, row] : columnRow)
        DrawSquare(column, row, dx, dy, colour);
    return Snapshot();
}

using ShapeTest = GameTest;

TEST_F(ShapeTest, AllSlotsHoldGridsOfFourCellsNineteenDistinct)
{
    std::set<const uint8_t*> distinct;
    for (int p = 0; p < 7; p++)
        for (int r = 0; r < 4; r++) {
            SCOPED_TRACE(testing::Message() << "piece " << p << " rotation " << r);
            const uint8_t* grid = Shape[p][r];
            ASSERT_NE(grid, nullptr);
            int ones = 0, zeros = 0;
            for (int i = 0; i < 16; i++)
                ones += grid[i] == 1, zeros += grid[i] == 0;
            EXPECT_EQ(ones, 4);
            EXPECT_EQ(zeros, 12);
            distinct.insert(grid);
        }
    EXPECT_EQ(distinct.size(), 19u);
}

TEST_F(ShapeTest, RotationsShareGridsOnlyWhereTheShapeRepeats)
{
    // Equal letters: the same grid, different letters: different grids.
    const char* sharing[7] = { "ABAB", "ABAB", "ABCD", "AAAA", "ABAB", "ABCD", "ABCD" };
    for (int p = 0; p < 7; p++)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                EXPECT_EQ(Shape[p][i] == Shape[p][j], sharing[p][i] == sharing[p][j])
                    << "piece " << p << " slots " << i << " and " << j;
    for (int p = 0; p < 7; p++)
        for (int q = p + 1; q < 7; q++)
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    EXPECT_NE(Shape[p][i], Shape[q][j]) << "pieces " << p << " and " << q << " share a grid";
}

TEST_F(ShapeTest, EachRotationIsAClockwiseQuarterTurnOfTheOneBefore)
{
    for (int p = 0; p < 7; p++)
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(Normalised(TurnedClockwise(FilledCells(Shape[p][r]))),
                      Normalised(FilledCells(Shape[p][(r + 1) % 4])))
                << "piece " << p << " from rotation " << r;
}

TEST_F(ShapeTest, DrawShapeCoversTheBoardCellsUnderItsGridInRed)
{
    struct Case {
        int piece, x, y, rotation;
        std::vector<std::pair<int, int>> columnRow;   // board cells expected
    };
    const Case cases[] = {
        { 4, 3, 0, 0, { { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 } } },       // lying bar
        { 4, 0, 16, 1, { { 1, 16 }, { 1, 17 }, { 1, 18 }, { 1, 19 } } },  // upright bar
        { 2, 5, 10, 2, { { 5, 11 }, { 6, 11 }, { 7, 11 }, { 6, 12 } } },  // T pointing down
        { 3, -1, 17, 0, { { 0, 18 }, { 1, 18 }, { 0, 19 }, { 1, 19 } } }, // square in the corner
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "piece " << k.piece << " rotation " << k.rotation);
        const std::vector<uint8_t> want = CellsDrawn(k.columnRow, 80, 16, 4);
        ClearVirscr(0);
        angle = (uint8_t)((k.rotation + 1) % 4);   // the piece's own state plays no part
        Shape[k.piece].DrawShape(k.x, k.y, k.rotation);
        EXPECT_EQ(Snapshot(), want);
    }
}

// The top four rows of the board as a new piece comes in and is turned
// there once, twice and three times: one panel per turn, 12 characters apart.
// The place of each shape in its square shows here, since a grid shifted in
// its square moves the piece when it turns.
struct StartView {
    const char* name;
    uint8_t piece;
    const char* rows[4];
};

const StartView START_VIEWS[] = {
    { "Z", 0, { "..........  ......#...  ..........  ......#...",
                "....##....  .....##...  ....##....  .....##...",
                ".....##...  .....#....  .....##...  .....#....",
                "..........  ..........  ..........  .........." } },
    { "S", 1, { "..........  .....#....  ..........  .....#....",
                ".....##...  .....##...  .....##...  .....##...",
                "....##....  ......#...  ....##....  ......#...",
                "..........  ..........  ..........  .........." } },
    { "T", 2, { ".....#....  .....#....  ..........  .....#....",
                "....###...  .....##...  ....###...  ....##....",
                "..........  .....#....  .....#....  .....#....",
                "..........  ..........  ..........  .........." } },
    { "square", 3, { "..........  ..........  ..........  ..........",
                     ".....##...  .....##...  .....##...  .....##...",
                     ".....##...  .....##...  .....##...  .....##...",
                     "..........  ..........  ..........  .........." } },
    { "bar", 4, { "..........  .....#....  ..........  .....#....",
                  "....####..  .....#....  ....####..  .....#....",
                  "..........  .....#....  ..........  .....#....",
                  "..........  .....#....  ..........  .....#...." } },
    { "L", 5, { "..........  ..........  .....#....  ..........",
                ".....##...  ......#...  .....#....  .....###..",
                "......#...  ....###...  .....##...  .....#....",
                "......#...  ..........  ..........  .........." } },
    { "J", 6, { "..........  ..........  ......#...  ..........",
                ".....##...  ....###...  ......#...  .....#....",
                ".....#....  ......#...  .....##...  .....###..",
                ".....#....  ..........  ..........  .........." } },
};

// (column, row) of the board cells in one panel.
std::vector<std::pair<int, int>> PanelCells(const StartView& view, int turns)
{
    std::vector<std::pair<int, int>> cells;
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 10; column++)
            if (view.rows[row][turns * 12 + column] == '#')
                cells.push_back({ column, row });
    return cells;
}

// The same cells moved straight down until the lowest rests on row 19.
std::vector<uint8_t> LandedBoard(const std::vector<std::pair<int, int>>& cells)
{
    int lowest = 0;
    for (auto [column, row] : cells)
        lowest = std::max(lowest, row);
    std::vector<uint8_t> board(200, 0);
    for (auto [column, row] : cells)
        board[(row + 19 - lowest) * 10 + column] = 2;
    return board;
}

// Turned at its start on an empty board, each piece covers the cells of its
// panel (seen in what is drawn), and dropped from there it locks exactly
// those cells, moved down to the floor.
TEST_F(ShapeTest, EachTurnAtTheStartCoversItsCellsAndLocksThemOnTheFloor)
{
    for (const StartView& view : START_VIEWS) {
        for (int turns = 0; turns < 4; turns++) {
            SCOPED_TRACE(testing::Message() << view.name << " turned " << turns << " times");
            InitRound();
            currentShape = nextShape = view.piece;
            for (int t = 0; t < turns; t++)
                RotatePiece();
            const std::vector<std::pair<int, int>> cells = PanelCells(view, turns);
            const std::vector<uint8_t> want = CellsDrawn(cells, 80, 16, 4);
            ClearVirscr(0);
            Shape[currentShape].DrawShape(posX, posY, angle);
            EXPECT_EQ(Snapshot(), want) << "at column " << (int)posX << " row " << (int)posY;

            for (int falls = 0; falls < 20 && posY == falls; falls++)
                DropPiece();
            EXPECT_FALSE(isdead);
            EXPECT_EQ(std::vector<uint8_t>(world, world + 200), LandedBoard(cells));
        }
    }
}

TEST_F(ShapeTest, PreviewDrawsRotationZeroInGreenBesideTheBoard)
{
    for (int p = 0; p < 7; p++) {
        SCOPED_TRACE(testing::Message() << "piece " << p);
        std::vector<std::pair<int, int>> cells;
        for (auto [r, c] : FilledCells(Shape[p][0]))
            cells.push_back({ c, r });
        const std::vector<uint8_t> want = CellsDrawn(cells, 8, 32, 2);
        ClearVirscr(0);
        angle = 3;
        Shape[p].DrawAsNextShape();
        EXPECT_EQ(Snapshot(), want);
    }
}

TEST_F(ShapeTest, DestroyingAPieceReleasesEachDistinctGridOnce)
{
    struct Case {
        const char* sharing;   // equal letters: one grid shared by those slots
        int grids;
    };
    for (const Case& k : { Case{ "ABAB", 2 }, Case{ "AAAA", 1 }, Case{ "ABCD", 4 }, Case{ "AABB", 2 } }) {
        SCOPED_TRACE(k.sharing);
        std::map<char, uint8_t*> grid;
        {
            CShape piece;
            for (int slot = 0; slot < 4; slot++) {
                uint8_t*& g = grid[k.sharing[slot]];
                if (!g)
                    g = GetHeapArray(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
                piece.SetShape(slot, g);
            }
            StartReleaseLog();
        }
        StopReleaseLog();
        std::vector<const void*> want;
        for (auto& [letter, g] : grid)
            want.push_back(g);
        std::vector<const void*> got = ReleasedArrays();
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ((int)want.size(), k.grids);
        EXPECT_EQ(got, want);
    }

    StartReleaseLog();
    {
        CShape empty;
    }
    StopReleaseLog();
    EXPECT_TRUE(ReleasedArrays().empty()) << "a piece with no grids released something";
}

// The table is torn down piece by piece, last first, as at the end of the
// run, then rebuilt so that the other tests still find it.
TEST_F(ShapeTest, DestroyingTheTableReleasesAllNineteenGridsOnce)
{
    std::vector<const void*> held;
    for (int p = 0; p < 7; p++)
        for (int r = 0; r < 4; r++)
            held.push_back(Shape[p][r]);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    ASSERT_EQ(held.size(), 19u);

    StartReleaseLog();
    for (int p = 6; p >= 0; p--)
        Shape[p].~CShape();
    StopReleaseLog();
    std::vector<const void*> got = ReleasedArrays();
    for (int p = 0; p < 7; p++)
        new (&Shape[p]) CShape();
    InitShapes();

    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, held);
}

}  // namespace
