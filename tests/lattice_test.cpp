// The warped lattice over many seeds, and one cell of it drawn on the
// virtual screen.
#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "game_fixture.h"
#include "graphics.h"

namespace {

constexpr int ROWS = 21;   // corner rows and columns
constexpr int COLS = 11;

void FreeLattice()
{
    delete[] world;
    world = nullptr;
    if (worldX)
        for (int r = 0; r < ROWS; r++)
            delete[] worldX[r];
    if (worldY)
        for (int r = 0; r < ROWS; r++)
            delete[] worldY[r];
    delete[] worldX;
    delete[] worldY;
    worldX = worldY = nullptr;
}

void BuildLattice(unsigned seed)
{
    FreeLattice();
    srand(seed);
    MessUpCoordinates();
}

std::vector<int16_t> Corners()
{
    std::vector<int16_t> v;
    for (int r = 0; r < ROWS; r++)
        for (int c = 0; c < COLS; c++) {
            v.push_back(worldX[r][c]);
            v.push_back(worldY[r][c]);
        }
    return v;
}

std::vector<unsigned> ManySeeds()
{
    std::vector<unsigned> seeds;
    for (unsigned s = 0; s < 2000; s++)
        seeds.push_back(s);
    for (unsigned s : { 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu })
        seeds.push_back(s);
    return seeds;
}

TEST(Lattice, KeepsSpacingAndStaysNearTheRegularGridOnTheScreen)
{
    for (unsigned seed : ManySeeds()) {
        BuildLattice(seed);
        SCOPED_TRACE(seed);
        int failures = 0;
        for (int r = 0; r < ROWS && failures < 5; r++) {
            for (int c = 0; c < COLS; c++) {
                const int x = worldX[r][c], y = worldY[r][c];
                bool ok = true;
                if (r > 0 && y < worldY[r - 1][c] + 4)
                    ok = false, ADD_FAILURE() << "corner (" << r << "," << c << ") y " << y
                                              << " is less than 4 below " << worldY[r - 1][c];
                if (c > 0 && x < worldX[r][c - 1] + 4)
                    ok = false, ADD_FAILURE() << "corner (" << r << "," << c << ") x " << x
                                              << " is less than 4 right of " << worldX[r][c - 1];
                if (abs(y - 8 * r) > 2 + c || abs(x - 8 * c) > 2 + r)
                    ok = false, ADD_FAILURE() << "corner (" << r << "," << c << ") at (" << x << ","
                                              << y << ") strays too far";
                // Corners and the inner lines one pixel beside them, with the board offset.
                if (x + 80 - 1 < 0 || x + 80 + 1 >= SCREENW || y + 16 - 1 < 0 || y + 16 + 1 >= SCREENH)
                    ok = false, ADD_FAILURE() << "corner (" << r << "," << c << ") leaves the screen";
                failures += !ok;
            }
        }
        if (failures)
            return;
    }
}

TEST(Lattice, SameSeedSameLatticeAndTheSeedMatters)
{
    BuildLattice(77);
    const std::vector<int16_t> first = Corners();
    for (int i = 0; i < 100; i++)
        rand();
    BuildLattice(77);
    EXPECT_EQ(Corners(), first);

    int differing = 0;
    for (unsigned seed = 78; seed < 88; seed++) {
        BuildLattice(seed);
        differing += Corners() != first;
    }
    EXPECT_EQ(differing, 10);
}

// The construction, written out plainly: rows wander vertically first, then
// columns horizontally, each corner after the first drifting with one chance
// in five and, where it comes too close to the line before, pushed away and
// given a new direction. Every rand() call stands where the game makes it.
struct ModelLattice {
    int x[ROWS][COLS], y[ROWS][COLS];
    int nextDraw;   // the first rand() after the lattice
    int pushes;     // corners pushed away from the line before
};

int Sign(int v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

int NewDirection(int direction)
{
    const int k = rand() % 3;
    return k == 0 ? 0 : k == 1 ? -direction : direction;
}

ModelLattice BuildModel(unsigned seed)
{
    ModelLattice m;
    m.pushes = 0;
    srand(seed);
    for (int r = 0; r < ROWS; r++) {
        const int start = rand() % 5 - 2;
        m.y[r][0] = 8 * r - start;
        int direction = Sign(start);
        for (int c = 1; c < COLS; c++) {
            m.y[r][c] = m.y[r][c - 1];
            if (rand() % 5 == 0)
                m.y[r][c] += direction;
            if (r > 0 && m.y[r][c] <= m.y[r - 1][c] + 3) {
                m.y[r][c] = m.y[r - 1][c] + 4;
                direction = NewDirection(direction);
                m.pushes++;
            }
        }
    }
    for (int c = 0; c < COLS; c++) {
        const int start = rand() % 5 - 2;
        m.x[0][c] = 8 * c - start;
        int direction = Sign(start);
        for (int r = 1; r < ROWS; r++) {
            m.x[r][c] = m.x[r - 1][c];
            if (rand() % 5 == 0)
                m.x[r][c] += direction;
            if (c > 0 && m.x[r][c] <= m.x[r][c - 1] + 3) {
                m.x[r][c] = m.x[r][c - 1] + 4;
                direction = NewDirection(direction);
                m.pushes++;
            }
        }
    }
    m.nextDraw = rand();
    return m;
}

// Every game's board and pieces hang on this sequence: one draw moved,
// added or dropped keeps every property above but changes them all.
TEST(Lattice, CornersAndTheDrawAfterThemFollowTheConstructionDrawForDraw)
{
    int pushes = 0;
    for (unsigned seed : { 1u, 42u, 2024u, 0xdeadbeefu }) {
        SCOPED_TRACE(seed);
        const ModelLattice m = BuildModel(seed);
        BuildLattice(seed);
        const int nextDraw = rand();
        for (int r = 0; r < ROWS; r++)
            for (int c = 0; c < COLS; c++) {
                ASSERT_EQ(worldY[r][c], m.y[r][c]) << "corner (" << r << "," << c << ")";
                ASSERT_EQ(worldX[r][c], m.x[r][c]) << "corner (" << r << "," << c << ")";
            }
        EXPECT_EQ(nextDraw, m.nextDraw);
        pushes += m.pushes;
    }
    EXPECT_GT(pushes, 0) << "no seed made a corner come too close, so no direction was drawn";
}

// A line that starts on its regular place has no drift: each corner keeps
// the value before it unless the spacing to the previous line raises it.
TEST(Lattice, LineStartingOnItsRegularPlaceNeverDrifts)
{
    int flatRows = 0, flatColumns = 0, raised = 0;
    for (unsigned seed = 0; seed < 2000; seed++) {
        BuildLattice(seed);
        SCOPED_TRACE(seed);
        for (int r = 0; r < ROWS; r++) {
            if (worldY[r][0] != 8 * r)
                continue;
            flatRows++;
            for (int c = 1; c < COLS; c++) {
                int want = worldY[r][c - 1];
                if (r > 0 && want < worldY[r - 1][c] + 4)
                    want = worldY[r - 1][c] + 4, raised++;
                ASSERT_EQ(worldY[r][c], want) << "row " << r << " column " << c;
            }
        }
        for (int c = 0; c < COLS; c++) {
            if (worldX[0][c] != 8 * c)
                continue;
            flatColumns++;
            for (int r = 1; r < ROWS; r++) {
                int want = worldX[r - 1][c];
                if (c > 0 && want < worldX[r][c - 1] + 4)
                    want = worldX[r][c - 1] + 4, raised++;
                ASSERT_EQ(worldX[r][c], want) << "column " << c << " row " << r;
            }
        }
    }
    // About one line in five starts on its place; some of them get raised.
    EXPECT_GT(flatRows, 2000 * ROWS / 10);
    EXPECT_GT(flatColumns, 2000 * COLS / 10);
    EXPECT_GT(raised, 0);
}

// The lattice's draws are the first after seeding, and the first of them is
// row 0's start offset; row 0 has no row above, so it drifts freely, always
// away from the side it started on.
TEST(Lattice, TopRowStartsFromTheFirstDrawAndDriftsOneWay)
{
    int drifting = 0;
    for (unsigned seed = 0; seed < 500; seed++) {
        srand(seed);
        const int start = rand() % 5 - 2;
        BuildLattice(seed);
        SCOPED_TRACE(seed);
        ASSERT_EQ(worldY[0][0], -start);
        for (int c = 1; c < COLS; c++) {
            const int step = worldY[0][c] - worldY[0][c - 1];
            if (start == 0)
                ASSERT_EQ(step, 0) << "column " << c;
            else
                ASSERT_TRUE(step == 0 || step == (start > 0 ? 1 : -1)) << "column " << c << " step " << step;
        }
        drifting += worldY[0][10] != worldY[0][0];
    }
    EXPECT_GT(drifting, 100);   // with ten one-in-five chances most moving rows do move
}

// ---------------------------------------------------------------------------
// Drawing one cell
// ---------------------------------------------------------------------------

using Pixels = std::vector<std::pair<int, int>>;

struct Corner { int x, y; };

// The pixels a straight line of the library covers, drawn on a scratch bitmap.
Pixels LinePixels(BITMAP* scratch, Corner from, Corner to)
{
    clear_to_color(scratch, 0);
    line(scratch, from.x, from.y, to.x, to.y, 1);
    Pixels p;
    for (int y = std::max(0, std::min(from.y, to.y)); y <= std::max(from.y, to.y); y++)
        for (int x = std::max(0, std::min(from.x, to.x)); x <= std::max(from.x, to.x); x++)
            if (getpixel(scratch, x, y))
                p.push_back({ x, y });
    return p;
}

struct Cell {
    Corner a, b, c, d;   // top left, top right, bottom left, bottom right, offset included
};

Cell CellAt(int column, int row, int dx, int dy)
{
    auto at = [&](int r, int c) { return Corner{ worldX[r][c] + dx, worldY[r][c] + dy }; };
    return { at(row, column), at(row, column + 1), at(row + 1, column), at(row + 1, column + 1) };
}

// The outline, both diagonals and the outline one pixel inside.
std::vector<std::pair<Corner, Corner>> TenLines(const Cell& k)
{
    return {
        { k.a, k.c }, { k.a, k.b }, { k.b, k.d }, { k.c, k.d }, { k.a, k.d }, { k.b, k.c },
        { { k.a.x + 1, k.a.y }, { k.c.x + 1, k.c.y } },
        { { k.a.x, k.a.y + 1 }, { k.b.x, k.b.y + 1 } },
        { { k.b.x - 1, k.b.y }, { k.d.x - 1, k.d.y } },
        { { k.c.x, k.c.y - 1 }, { k.d.x, k.d.y - 1 } },
    };
}

class DrawSquareTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        scratch = create_bitmap_ex(8, SCREENW, SCREENH);
        ASSERT_NE(scratch, nullptr);
    }
    void TearDown() override
    {
        destroy_bitmap(scratch);
        GameTest::TearDown();
    }
    BITMAP* scratch = nullptr;
};

TEST_F(DrawSquareTest, EveryCellDrawsItsTenLinesInItsColourWithinItsCornersBox)
{
    for (unsigned seed : { 5u, 123u, 99991u }) {
        BuildLattice(seed);
        for (int row = 0; row < 20; row++) {
            for (int column = 0; column < 10; column++) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " cell row " << row << " column " << column);
                const uint8_t colour = (uint8_t)(2 + (row * 10 + column) % 250);
                const Cell k = CellAt(column, row, 80, 16);
                const int left = std::min({ k.a.x, k.b.x, k.c.x, k.d.x });
                const int right = std::max({ k.a.x, k.b.x, k.c.x, k.d.x });
                const int top = std::min({ k.a.y, k.b.y, k.c.y, k.d.y });
                const int bottom = std::max({ k.a.y, k.b.y, k.c.y, k.d.y });

                ClearVirscr(0);
                DrawSquare(column, row, 80, 16, colour);
                const std::vector<uint8_t> once = Snapshot();
                for (int y = 0; y < SCREENH; y++)
                    for (int x = 0; x < SCREENW; x++) {
                        const uint8_t p = once[y * SCREENW + x];
                        if (p == 0)
                            continue;
                        ASSERT_EQ(p, colour) << "at " << x << "," << y;
                        ASSERT_TRUE(x >= left && x <= right && y >= top && y <= bottom)
                            << "pixel " << x << "," << y << " outside the corners' box";
                    }
                int n = 0;
                for (const auto& l : TenLines(k)) {
                    n++;
                    for (const auto& p : LinePixels(scratch, l.first, l.second))
                        ASSERT_EQ(once[p.second * SCREENW + p.first], colour)
                            << "line " << n << " lacks pixel " << p.first << "," << p.second;
                }
                DrawSquare(column, row, 80, 16, colour);
                ASSERT_EQ(Snapshot(), once) << "drawing twice differs from drawing once";
            }
        }
    }
}

TEST_F(DrawSquareTest, OffsetMovesTheCellAndLaterCellColoursTheSharedEdge)
{
    BuildLattice(31337);
    ClearVirscr(0);
    DrawSquare(2, 3, 80, 16, 2);
    const std::vector<uint8_t> board = Snapshot();
    ClearVirscr(0);
    DrawSquare(2, 3, 8, 32, 2);
    const std::vector<uint8_t> moved = Snapshot();
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++) {
            const int sx = x + 72, sy = y - 16;   // the same pixel of the cell drawn at (80, 16)
            const uint8_t want = sx < SCREENW && sy >= 0 ? board[sy * SCREENW + sx] : 0;
            ASSERT_EQ(moved[y * SCREENW + x], want) << "at " << x << "," << y;
        }

    for (int row = 0; row < 19; row++)
        for (int column = 0; column < 9; column++) {
            SCOPED_TRACE(testing::Message() << "cell row " << row << " column " << column);
            const Cell k = CellAt(column, row, 80, 16);
            ClearVirscr(0);
            DrawSquare(column, row, 80, 16, 2);
            DrawSquare(column + 1, row, 80, 16, 4);
            for (const auto& p : LinePixels(scratch, k.b, k.d))
                ASSERT_EQ(GetPixel(p.first, p.second), 4) << "right edge at " << p.first << "," << p.second;
            ClearVirscr(0);
            DrawSquare(column, row, 80, 16, 2);
            DrawSquare(column, row + 1, 80, 16, 3);
            for (const auto& p : LinePixels(scratch, k.c, k.d))
                ASSERT_EQ(GetPixel(p.first, p.second), 3) << "bottom edge at " << p.first << "," << p.second;
        }
}

}  // namespace
