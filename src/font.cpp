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
    // The text is an argument, never the format: a '%' in it is just a '%'.
    textprintf(virscr, font, x, y, colour, "%s", text);
}

#pragma GCC diagnostic pop
