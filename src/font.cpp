// Text output. The library's text calls of this generation are deprecated
// but are the ones that honour text_mode(); we silence that warning here only.
#include "font.h"

#include <allegro.h>

#include "graphics.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void LoadFont()
{
    text_mode(-1);   // transparent text background for every text call of the run
}

void PrintString(const char* text, int32_t x, int32_t y, uint8_t unused, uint8_t colour)
{
    (void)unused;
    // Drawn as it stands, never read as a format, so a '%' is just a '%';
    // and unlike the formatted calls, whose formatter takes heap memory on
    // every call, this asks the heap for nothing in the middle of a frame.
    textout(virscr, font, text, x, y, colour);
}

#pragma GCC diagnostic pop
