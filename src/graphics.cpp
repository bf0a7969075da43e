// The virtual screen, its drawing primitives, presenting it in the window,
// and the drawing of one warped cell. Everything is a thin forwarder to the
// graphics library, which clips all drawing to the bitmap.
#include "graphics.h"

#include "ending.h"
#include "game.h"
#include "palette.h"
#include "platform.h"
#include "present.h"
#include "window.h"

BITMAP* virscr = nullptr;   // SCREENW x SCREENH, 8-bit palette indices
BITMAP* doubledscr = nullptr;   // virscr doubled to the window's size, made once, for the present by blit

void InitGraphics()
{
    BuildPalette();
    virscr = create_bitmap_ex(8, SCREENW, SCREENH);   // one byte a pixel, as Blit reads it
    FATAL_CHECK(virscr);
    doubledscr = create_bitmap_ex(8, SCREENW * 2, SCREENH * 2);
    FATAL_CHECK(doubledscr);
    clear_to_color(virscr, 0);
    // The library shows the window and waits until the window manager has.
    // Virtual size 0 x 0: no screen larger than the window is asked for.
    BeginWaitForTheWindow();
    const int modeSet = set_gfx_mode(GFX_AUTODETECT_WINDOWED, SCREENW * 2, SCREENH * 2, 0, 0);
    EndWaitForTheWindow();
    FATAL_CHECK_EXPLAINED(modeSet >= 0, ExplainNoWindow("cannot open its window"));
    TieWindowMemoryToTheProgram();
    SetPalette();   // only once the mode is set, or the driver forgets it
}

void ShutdownGraphics()
{
    destroy_bitmap(virscr);
    virscr = nullptr;
    destroy_bitmap(doubledscr);
    doubledscr = nullptr;
    DeletePalette();
}

uint8_t GetPixel(uint32_t x, uint32_t y)
{
    return (uint8_t)getpixel(virscr, (int)x, (int)y);
}

void PutPixel(uint32_t x, uint32_t y, uint8_t colour)
{
    putpixel(virscr, (int)x, (int)y, colour);
}

void DrawLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t colour)
{
    line(virscr, x1, y1, x2, y2, colour);
}

void ClearVirscr(uint32_t colour)
{
    clear_to_color(virscr, (int)colour);
}

// Blocky mode. Straight into the window's image where the desktop can;
// else doubled in memory first: the X11 driver sends a stretch onto the
// screen as one upload per row, but a plain copy of a rectangle as one
// upload. Either way only the pixels that changed are doubled and reach
// the X server.
void Blit()
{
    if (!PresentDoubled(virscr))
        PresentDoubledByBlit(virscr, doubledscr);
}

// One cell of the warped lattice: its outline, both diagonals and an outline
// one pixel inside, which gives the cell its hand-drawn weight.
void DrawSquare(int16_t column, int16_t row, int16_t xOffset, int16_t yOffset, uint8_t colour)
{
    const int16_t ax = (int16_t)(worldX[row][column] + xOffset);
    const int16_t ay = (int16_t)(worldY[row][column] + yOffset);
    const int16_t bx = (int16_t)(worldX[row][column + 1] + xOffset);
    const int16_t by = (int16_t)(worldY[row][column + 1] + yOffset);
    const int16_t cx = (int16_t)(worldX[row + 1][column] + xOffset);
    const int16_t cy = (int16_t)(worldY[row + 1][column] + yOffset);
    const int16_t dx = (int16_t)(worldX[row + 1][column + 1] + xOffset);
    const int16_t dy = (int16_t)(worldY[row + 1][column + 1] + yOffset);

    DrawLine(ax, ay, cx, cy, colour);   // left
    DrawLine(ax, ay, bx, by, colour);   // top
    DrawLine(bx, by, dx, dy, colour);   // right
    DrawLine(cx, cy, dx, dy, colour);   // bottom
    DrawLine(ax, ay, dx, dy, colour);   // diagonals
    DrawLine(bx, by, cx, cy, colour);
    DrawLine((int16_t)(ax + 1), ay, (int16_t)(cx + 1), cy, colour);   // inner outline
    DrawLine(ax, (int16_t)(ay + 1), bx, (int16_t)(by + 1), colour);
    DrawLine((int16_t)(bx - 1), by, (int16_t)(dx - 1), dy, colour);
    DrawLine(cx, (int16_t)(cy - 1), dx, (int16_t)(dy - 1), colour);
}
