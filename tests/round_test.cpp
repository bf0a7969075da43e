// Round set-up and the placement test.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game_fixture.h"

namespace {

using RoundTest = GameTest;

std::vector<int16_t> Lattice()
{
    std::vector<int16_t> v;
    for (int r = 0; r <= 20; r++)
        for (int c = 0; c <= 10; c++)
            v.push_back(worldX[r][c]), v.push_back(worldY[r][c]);
    return v;
}

TEST_F(RoundTest, InitRoundEmptiesTheBoardAndStartsEveryRoundValueAfresh)
{
    const std::vector<int16_t> lattice = Lattice();
    for (bool running : { true, false }) {
        SCOPED_TRACE(running);
        memset(world, 0xab, 200);
        angle = 3, posX = -2, posY = 17, dropSpeed = 9.5f, repeatDelay = 0.07f;
        spinKeyState = 2, nrLines = 123, isdead = true, droptimer = 0.9;
        runGame = running;

        InitRound();

        for (int i = 0; i < 200; i++)
            ASSERT_EQ(world[i], 0) << "cell " << i;
        EXPECT_LT(currentShape, 7);
        EXPECT_LT(nextShape, 7);
        EXPECT_EQ(angle, 0);
        EXPECT_EQ(posX, 4);
        EXPECT_EQ(posY, 0);
        EXPECT_EQ(dropSpeed, 1.5f);
        EXPECT_EQ(repeatDelay, 0.0f);
        EXPECT_EQ(spinKeyState, 0);
        EXPECT_EQ(nrLines, 0u);
        EXPECT_FALSE(isdead);
        EXPECT_EQ(droptimer, 0.0);
        EXPECT_EQ(runGame, running);
        EXPECT_EQ(Lattice(), lattice);
    }
    runGame = true;
}

// Locked cells never reach the top four rows, so a new piece fits where it
// comes in however full the board is below them; and it fits exactly down to
// resting on row 4, with its lowest grid row in row 3, and no lower.
TEST_F(RoundTest, EveryPieceFitsAtItsStartOverAFullBoardAndRestsOnRow4)
{
    SetBoard(std::vector<const char*>(16, "##########"));
    for (int p = 0; p < 7; p++)
        for (int a = 0; a < 4; a++) {
            SCOPED_TRACE(testing::Message() << "piece " << p << " rotation " << a);
            int lowest = 0;
            for (int i = 0; i < 16; i++)
                if (Shape[p][a][i])
                    lowest = i / 4;
            currentShape = (uint8_t)p;
            angle = (uint8_t)a;
            EXPECT_TRUE(TryPosition(4, 0));
            EXPECT_TRUE(TryPosition(4, (int8_t)(3 - lowest)));
            EXPECT_FALSE(TryPosition(4, (int8_t)(4 - lowest)));
        }
}

// Two draws per round, the falling piece first, and no reseeding: the next
// round takes the third and fourth numbers of the sequence.
TEST_F(RoundTest, EachRoundDrawsTwoPiecesContinuingTheSequence)
{
    int bothOrdersTold = 0;
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        srand(seed);
        int draw[4];
        for (int& d : draw)
            d = rand() % 7;
        bothOrdersTold += draw[0] != draw[1];
        srand(seed);
        InitRound();
        EXPECT_EQ(currentShape, draw[0]);
        EXPECT_EQ(nextShape, draw[1]);
        InitRound();
        EXPECT_EQ(currentShape, draw[2]);
        EXPECT_EQ(nextShape, draw[3]);
    }
    EXPECT_GT(bothOrdersTold, 20);   // the seeds do tell the two draws apart
}

// Pieces by index, as the table deals them.
constexpr uint8_t SQUARE = 3, BAR = 4, T_PIECE = 2;

struct Placement {
    const char* what;
    std::vector<const char*> board;   // bottom rows of the board, for SetBoard
    int pokeCell, pokeValue;          // one cell set to any value, or -1
    uint8_t piece, rotation;
    int x, y;
    bool fits;
};

// Grids used below: lying bar = row 1 full; upright bar = column 1;
// square = rows 1-2, columns 1-2; T pointing down = row 1 columns 0-2 and (2, 1).
const std::vector<const char*> FULL_BOARD(20, "##########");

const Placement PLACEMENTS[] = {
    { "upright bar in column -1, above the board", {}, -1, 0, BAR, 1, -2, -6, false },
    { "upright bar in column 10, above the board", {}, -1, 0, BAR, 1, 9, -6, false },
    { "upright bar in column 9, above the board", {}, -1, 0, BAR, 1, 8, -6, true },
    { "lying bar partly above the board, one cell in column -1", {}, -1, 0, BAR, 0, -1, -1, false },
    { "lying bar partly above the board, one cell in column 10", {}, -1, 0, BAR, 0, 7, -1, false },
    { "lying bar in row 19", {}, -1, 0, BAR, 0, 3, 18, true },
    { "lying bar in row 20", {}, -1, 0, BAR, 0, 3, 19, false },
    { "upright bar down to row 19", {}, -1, 0, BAR, 1, 0, 16, true },
    { "upright bar down to row 20", {}, -1, 0, BAR, 1, 0, 17, false },
    { "square wholly above a full board", FULL_BOARD, -1, 0, SQUARE, 0, 4, -3, true },
    { "square with its lower row in row 0 of a full board", FULL_BOARD, -1, 0, SQUARE, 0, 4, -2, false },
    { "upright bar wholly above a full board", FULL_BOARD, -1, 0, BAR, 1, 0, -4, true },
    { "bar over a locked cell", { "....#....." }, -1, 0, BAR, 0, 3, 18, false },
    { "bar over a cell of value 1", {}, 194, 1, BAR, 0, 3, 18, false },
    { "bar over a cell of value 128", {}, 196, 128, BAR, 0, 3, 18, false },
    { "bar over a cell of value 255", {}, 193, 255, BAR, 0, 3, 18, false },
    { "bar beside an occupied cell", {}, 197, 255, BAR, 0, 3, 18, true },
    { "square over an occupied column", { "....#.....", "....#....." }, -1, 0, SQUARE, 0, 3, 17, false },
    { "occupied cells under empty grid cells only", { "#..##.....", "#..##....." }, -1, 0, SQUARE, 0, 0, 17, true },
    { "upright bar with its empty left column at x -1", {}, -1, 0, BAR, 1, -1, 5, true },
    { "square with its empty left column at x -1", {}, -1, 0, SQUARE, 0, -1, 5, true },
    { "square one further left", {}, -1, 0, SQUARE, 0, -2, 5, false },
    { "square with its empty right column at x 7", {}, -1, 0, SQUARE, 0, 7, 5, true },
    { "square one further right", {}, -1, 0, SQUARE, 0, 8, 5, false },
    { "T with its empty bottom rows below the board", {}, -1, 0, T_PIECE, 2, 0, 17, true },
    { "T with one cell in column -1", {}, -1, 0, T_PIECE, 2, -1, 17, false },
};

TEST_F(RoundTest, TryPositionAcceptsExactlyThePlacesThePieceFits)
{
    for (const Placement& k : PLACEMENTS) {
        SCOPED_TRACE(k.what);
        SetBoard(k.board);
        if (k.pokeCell >= 0)
            world[k.pokeCell] = (uint8_t)k.pokeValue;
        currentShape = k.piece;
        angle = k.rotation;
        posX = 4, posY = 0;
        const std::string before((const char*)world, 200);

        EXPECT_EQ(TryPosition((int8_t)k.x, (int8_t)k.y), k.fits);

        EXPECT_EQ(std::string((const char*)world, 200), before) << "the test changed the board";
        EXPECT_EQ(posX, 4);
        EXPECT_EQ(posY, 0);
        EXPECT_EQ(currentShape, k.piece);
        EXPECT_EQ(angle, k.rotation);
    }
}

}  // namespace
