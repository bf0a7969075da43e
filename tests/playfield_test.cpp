// The playfield picture: what lies where and in which colour, checked
// against the exact pixels of each line the picture is made of.
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "font.h"
#include "frame_script.h"

namespace {

using Point = std::pair<int, int>;
using Points = std::set<Point>;

Points* collecting = nullptr;

void Collect(BITMAP*, int x, int y, int)
{
    collecting->insert({ x, y });
}

// The pixels the library's line from one point to another sets.
void AddLine(Points& into, int x1, int y1, int x2, int y2)
{
    collecting = &into;
    do_line(virscr, x1, y1, x2, y2, 0, Collect);
    collecting = nullptr;
}

// Lattice vertex (r, c) on the screen.
int VX(int r, int c) { return worldX[r][c] + 80; }
int VY(int r, int c) { return worldY[r][c] + 16; }

void AddEdge(Points& into, int r1, int c1, int r2, int c2)
{
    AddLine(into, VX(r1, c1), VY(r1, c1), VX(r2, c2), VY(r2, c2));
}

// The top side of every cell and its right side.
Points LatticeLines()
{
    Points p;
    for (int j = 0; j < 20; j++)
        for (int k = 1; k <= 10; k++) {
            AddEdge(p, j, k - 1, j, k);
            AddEdge(p, j, k, j + 1, k);
        }
    return p;
}

// Straight from corner to corner: left, top, under row 3, right, bottom.
Points FrameLines()
{
    Points p;
    AddEdge(p, 0, 0, 20, 0);
    AddEdge(p, 0, 0, 0, 10);
    AddEdge(p, 4, 0, 4, 10);
    AddEdge(p, 0, 10, 20, 10);
    AddEdge(p, 20, 0, 20, 10);
    return p;
}

// The lattice edges the lattice pass leaves to the frame: column 0, row 20.
Points LeftEdge()
{
    Points p;
    for (int j = 0; j < 20; j++)
        AddEdge(p, j, 0, j + 1, 0);
    return p;
}

Points BottomEdge()
{
    Points p;
    for (int k = 0; k < 10; k++)
        AddEdge(p, 20, k, 20, k + 1);
    return p;
}

struct Box {
    int x0, y0, x1, y1;
    bool Has(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// The box of a cell's four corners, at the given offset.
Box CellBox(int row, int column, int dx = 80, int dy = 16)
{
    Box b{ 1 << 20, 1 << 20, -(1 << 20), -(1 << 20) };
    for (int r = row; r <= row + 1; r++)
        for (int c = column; c <= column + 1; c++) {
            b.x0 = std::min(b.x0, worldX[r][c] + dx);
            b.x1 = std::max(b.x1, worldX[r][c] + dx);
            b.y0 = std::min(b.y0, worldY[r][c] + dy);
            b.y1 = std::max(b.y1, worldY[r][c] + dy);
        }
    return b;
}

// The boxes of a piece's filled cells at a board position (or, with the
// preview's offset, in the preview).
std::vector<Box> PieceBoxes(uint8_t shape, int rotation, int x, int y, int dx = 80, int dy = 16)
{
    std::vector<Box> boxes;
    const uint8_t* grid = Shape[shape][rotation];
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            if (grid[r * 4 + c])
                boxes.push_back(CellBox(y + r, x + c, dx, dy));
    return boxes;
}

bool InAny(const std::vector<Box>& boxes, int x, int y)
{
    for (const Box& b : boxes)
        if (b.Has(x, y))
            return true;
    return false;
}

const int GLYPH = 8;   // the built-in font's cell size

class PlayfieldTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        // The square in the middle of the board, the T in the preview.
        currentShape = 3;
        angle = 0;
        posX = 4;
        posY = 8;
        nextShape = 2;
    }
    const std::vector<Box> piece() { return PieceBoxes(currentShape, angle, posX, posY); }
};

TEST_F(PlayfieldTest, EmptyBoardShowsLatticeFrameAndPiecesOnTheBackground)
{
    DrawPlayfield();
    const Points lattice = LatticeLines();
    const Points frame = FrameLines();
    const std::vector<Box> falling = piece();
    const std::vector<Box> preview = PieceBoxes(nextShape, 0, 0, 0, 8, 32);
    const Box counter{ 2, 2, 2 + 8 * GLYPH - 1, 2 + GLYPH - 1 };   // "LINES: 0"
    const int creditWidth = (int)strlen(CREDIT_TEXT) * GLYPH;
    const Box credit{ SCREENW - creditWidth, 190, SCREENW - 1, 190 + GLYPH - 1 };

    int wrongFrame = 0, wrongLattice = 0, wrongBackground = 0, ink[5] = {};
    for (int y = 0; y < SCREENH; y++) {
        for (int x = 0; x < SCREENW; x++) {
            const uint8_t p = GetPixel(x, y);
            if (p < 5)
                ink[p]++;
            if (frame.count({ x, y }))
                wrongFrame += p != 2;
            else if (InAny(falling, x, y))
                continue;   // piece and lattice lines
            else if (lattice.count({ x, y }))
                wrongLattice += p != 3;
            else if (!InAny(preview, x, y) && !counter.Has(x, y) && !credit.Has(x, y))
                wrongBackground += p != 1;
        }
    }
    EXPECT_EQ(wrongFrame, 0) << "frame pixels not in colour 2";
    EXPECT_EQ(wrongLattice, 0) << "lattice pixels not in colour 3";
    EXPECT_EQ(wrongBackground, 0) << "pixels drawn where nothing belongs";
    EXPECT_GT(ink[4], 4 * 20) << "the falling piece";
    EXPECT_EQ(ink[0], 0);

    // The window holds the same picture, every pixel doubled.
    int wrongWindow = 0;
    for (int y = 0; y < SCREENH * 2; y++)
        for (int x = 0; x < SCREENW * 2; x++)
            wrongWindow += getpixel(screen, x, y) != GetPixel(x / 2, y / 2);
    EXPECT_EQ(wrongWindow, 0);
}

TEST_F(PlayfieldTest, NoLatticeAlongColumn0OrRow20OnlyTheStraightFrame)
{
    // Bend the left edge, so that it leaves the straight frame line (and
    // put it back afterwards: the lattice is the whole binary's).
    int16_t left[21];
    for (int r = 0; r <= 20; r++)
        left[r] = worldX[r][0];
    for (int r = 8; r <= 12; r++)
        worldX[r][0] = (int16_t)(worldX[r][1] - 7);
    DrawPlayfield();
    const Points lattice = LatticeLines();
    const Points frame = FrameLines();
    const Points edges[] = { LeftEdge(), BottomEdge() };
    for (int r = 0; r <= 20; r++)
        worldX[r][0] = left[r];

    for (const Points& edge : edges) {
        int checked = 0, drawn = 0;
        for (const Point& p : edge) {
            if (frame.count(p) || lattice.count(p))
                continue;   // where the warped edge meets the straight one or a drawn side
            checked++;
            drawn += GetPixel(p.first, p.second) != 1;
        }
        ASSERT_GT(checked, 10) << "this edge runs along the frame line: nothing to see";
        EXPECT_EQ(drawn, 0) << "of " << checked << " pixels along the edge";
    }
}

TEST_F(PlayfieldTest, CellsInTheirOwnValueUnderThePieceAndTheFrame)
{
    struct Cell { int row, column; uint8_t value; };
    // Beside the left, right and bottom frame lines, under the line below
    // row 3, and right under the falling square.
    const Cell cells[] = { { 19, 0, 5 }, { 12, 9, 7 }, { 19, 6, 9 }, { 4, 3, 200 }, { 11, 5, 6 } };
    memset(world, 0, 200);
    for (const Cell& c : cells)
        world[c.row * 10 + c.column] = c.value;
    DrawPlayfield();

    for (const Cell& c : cells) {
        SCOPED_TRACE(c.value);
        const Box box = CellBox(c.row, c.column);
        int inside = 0, outside = 0;
        for (int y = 0; y < SCREENH; y++)
            for (int x = 0; x < SCREENW; x++)
                if (GetPixel(x, y) == c.value)
                    (box.Has(x, y) ? inside : outside)++;
        EXPECT_GE(inside, 20);
        EXPECT_EQ(outside, 0);
    }

    int wrongFrame = 0;
    for (const Point& p : FrameLines())
        wrongFrame += GetPixel(p.first, p.second) != 2;
    EXPECT_EQ(wrongFrame, 0) << "the frame is drawn over cells";

    // The square's bottom edge is the top edge of the cell at (11, 5).
    Points shared;
    AddEdge(shared, 11, 5, 11, 6);
    int notPiece = 0;
    for (const Point& p : shared)
        notPiece += GetPixel(p.first, p.second) != 4;
    EXPECT_EQ(notPiece, 0) << "the falling piece's colour on the shared edge";
}

struct CounterCase {
    uint32_t lines;
    const char* text;
};

class Counter : public PlayfieldTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(Counter, ShowsTheWholeNumberAtTheTopLeft)
{
    nrLines = GetParam().lines;
    DrawPlayfield();
    const std::vector<uint8_t> shown = Snapshot();
    ClearVirscr(0x01010101);
    PrintString(GetParam().text, 2, 2, 0, 2);
    const std::vector<uint8_t> expected = Snapshot();
    // The counter's band above the board.
    int differ = 0;
    for (int i = 0; i < 13 * SCREENW; i++)
        differ += shown[i] != expected[i];
    EXPECT_EQ(differ, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, Counter, ::testing::Values(
    CounterCase{ 0, "LINES: 0" }, CounterCase{ 99, "LINES: 99" },
    CounterCase{ 100, "LINES: 100" }, CounterCase{ 4294967295u, "LINES: 4294967295" }));

TEST_F(PlayfieldTest, CreditEndsAtTheRightEdgeInColour3)
{
    DrawPlayfield();
    const std::vector<uint8_t> shown = Snapshot();
    ClearVirscr(0x01010101);
    PrintString(CREDIT_TEXT, SCREENW - (int)strlen(CREDIT_TEXT) * GLYPH, 190, 0, 3);
    const std::vector<uint8_t> expected = Snapshot();
    int differ = 0, ink = 0;
    for (int i = 186 * SCREENW; i < SCREENH * SCREENW; i++) {
        differ += shown[i] != expected[i];
        ink += shown[i] == 3;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(ink, 30);
    EXPECT_EQ(strchr(CREDIT_TEXT, '%'), nullptr);
}

}  // namespace
