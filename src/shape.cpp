// The piece table. Each grid is 16 bytes, cell (r, c) at r * 4 + c, 1 for a
// filled cell. Pieces whose rotations repeat share one grid between the
// repeating slots: 19 grids serve the 28 slots. The table is built once at
// start-up and only read afterwards.
#include "shape.h"

#include <new>

#include "graphics.h"
#include "platform.h"

CShape Shape[7];

CShape::CShape()
{
    for (int i = 0; i < 4; i++)
        rotation[i] = nullptr;
}

// Releases each distinct grid once, however the slots share them.
CShape::~CShape()
{
    for (int i = 0; i < 4; i++) {
        bool sharedWithLower = false;
        for (int j = 0; j < i; j++)
            if (rotation[j] == rotation[i])
                sharedWithLower = true;
        if (rotation[i] && !sharedWithLower)
            delete[] rotation[i];
    }
    for (int i = 0; i < 4; i++)
        rotation[i] = nullptr;
}

// Frees whatever the slot held without looking at the other slots, so it
// must only ever fill empty slots; InitShapes does just that.
void CShape::SetShape(int32_t rotationIndex, uint8_t* grid)
{
    delete[] rotation[rotationIndex];
    rotation[rotationIndex] = grid;
}

uint8_t* CShape::operator[](int32_t rotationIndex)
{
    return rotation[rotationIndex];
}

void CShape::DrawShape(int16_t x, int16_t y, int16_t rotationIndex)
{
    const uint8_t* grid = rotation[rotationIndex];
    for (int16_t r = 0; r < 4; r++)
        for (int16_t c = 0; c < 4; c++)
            if (grid[r * 4 + c])
                DrawSquare((int16_t)(x + c), (int16_t)(y + r), 80, 16, 4);
}

// The preview borrows the board's top-left 4 x 4 cells of the lattice and
// shows them left of the board, always in rotation 0.
void CShape::DrawAsNextShape()
{
    const uint8_t* grid = rotation[0];
    for (int16_t r = 0; r < 4; r++)
        for (int16_t c = 0; c < 4; c++)
            if (grid[r * 4 + c])
                DrawSquare(c, r, 8, 32, 2);
}

uint8_t* GetHeapArray(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3,
                      uint8_t c4, uint8_t c5, uint8_t c6, uint8_t c7,
                      uint8_t c8, uint8_t c9, uint8_t c10, uint8_t c11,
                      uint8_t c12, uint8_t c13, uint8_t c14, uint8_t c15)
{
    uint8_t* data = new (std::nothrow) uint8_t[16];
    FATAL_CHECK(data);
    const uint8_t cells[16] = { c0, c1, c2, c3, c4, c5, c6, c7,
                                c8, c9, c10, c11, c12, c13, c14, c15 };
    for (int i = 0; i < 16; i++)
        data[i] = cells[i];
    return data;
}

// Installs a grid read from a picture of four rows, '#' filled, '.' empty.
static uint8_t* NewGrid(const char* r0, const char* r1, const char* r2, const char* r3)
{
    const char* rows[4] = { r0, r1, r2, r3 };
    uint8_t c[16];
    for (int r = 0; r < 4; r++)
        for (int col = 0; col < 4; col++)
            c[r * 4 + col] = rows[r][col] == '#' ? 1 : 0;
    return GetHeapArray(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                        c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
}

// Each rotation index turns the piece a quarter turn clockwise on screen.
// The place of a shape inside its square matters: placement, kicks and
// locking all work on the squares as they stand.
void InitShapes()
{
    // 0: Z
    Shape[0].SetShape(0, NewGrid("....", "##..", ".##.", "...."));
    Shape[0].SetShape(1, NewGrid("..#.", ".##.", ".#..", "...."));
    Shape[0].SetShape(2, Shape[0][0]);
    Shape[0].SetShape(3, Shape[0][1]);
    // 1: S
    Shape[1].SetShape(0, NewGrid("....", ".##.", "##..", "...."));
    Shape[1].SetShape(1, NewGrid(".#..", ".##.", "..#.", "...."));
    Shape[1].SetShape(2, Shape[1][0]);
    Shape[1].SetShape(3, Shape[1][1]);
    // 2: T
    Shape[2].SetShape(0, NewGrid(".#..", "###.", "....", "...."));
    Shape[2].SetShape(1, NewGrid(".#..", ".##.", ".#..", "...."));
    Shape[2].SetShape(2, NewGrid("....", "###.", ".#..", "...."));
    Shape[2].SetShape(3, NewGrid(".#..", "##..", ".#..", "...."));
    // 3: square
    Shape[3].SetShape(0, NewGrid("....", ".##.", ".##.", "...."));
    Shape[3].SetShape(1, Shape[3][0]);
    Shape[3].SetShape(2, Shape[3][0]);
    Shape[3].SetShape(3, Shape[3][0]);
    // 4: bar of four
    Shape[4].SetShape(0, NewGrid("....", "####", "....", "...."));
    Shape[4].SetShape(1, NewGrid(".#..", ".#..", ".#..", ".#.."));
    Shape[4].SetShape(2, Shape[4][0]);
    Shape[4].SetShape(3, Shape[4][1]);
    // 5: L
    Shape[5].SetShape(0, NewGrid("....", ".##.", "..#.", "..#."));
    Shape[5].SetShape(1, NewGrid("....", "..#.", "###.", "...."));
    Shape[5].SetShape(2, NewGrid(".#..", ".#..", ".##.", "...."));
    Shape[5].SetShape(3, NewGrid("....", ".###", ".#..", "...."));
    // 6: J
    Shape[6].SetShape(0, NewGrid("....", ".##.", ".#..", ".#.."));
    Shape[6].SetShape(1, NewGrid("....", "###.", "..#.", "...."));
    Shape[6].SetShape(2, NewGrid("..#.", "..#.", ".##.", "...."));
    Shape[6].SetShape(3, NewGrid("....", ".#..", ".###", "...."));
}
