// The game's five colours. Components are 6-bit (0 to 63): the library
// masks larger values silently. Every other entry and every filler byte is
// zero, so a screen dump never saves uninitialised memory.
#include "palette.h"

#include <cstring>
#include <new>

#include "platform.h"

RGB* palette = nullptr;   // 256 entries, null before BuildPalette and after DeletePalette

static const RGB GAME_COLOURS[] = {
    //  r   g   b
    {   0,  0,  0, 0 },   // 0 black
    {  59, 58, 47, 0 },   // 1 pale cream: background
    {  10, 34, 12, 0 },   // 2 green: locked cells, frame, counter, preview
    {  46, 52, 39, 0 },   // 3 pale grey-green: lattice, credit line
    {  47, 12, 12, 0 },   // 4 red: falling piece
};

void BuildPalette()
{
    palette = new (std::nothrow) RGB[256];
    FATAL_CHECK(palette);
    memset(palette, 0, 256 * sizeof(RGB));
    memcpy(palette, GAME_COLOURS, sizeof(GAME_COLOURS));
}

void SetPalette()
{
    set_palette(palette);
}

void DeletePalette()
{
    delete[] palette;
    palette = nullptr;
}
