// Showing the game's picture in its window, doubled, the cheapest way the
// window's format allows: straight into the window's image where it is the
// library's 8-bit screen on a 32-bit true-colour display.
#include "present.h"

#include <cstdint>
#include <cstring>
#include <allegro.h>
#include <xalleg.h>

#include "window.h"

// The 8-bit colour conversion's table: palette index to the display's pixel,
// as the driver converts the screen with it; null until such a conversion
// is set up. No header of the library declares it.
extern "C" int* _colorconv_indexed_palette;

// The screen is the driver's, 8-bit, converted to a 32-bit true-colour
// image of the window's size by the library's table, with nothing scrolled.
static const int WIDEST_WINDOW = 4096;   // pixels; a row of indices is built on the stack
static bool WindowTakesDoubledPixels(BITMAP* picture)
{
    if (!WindowDriverUp() || !screen || !_xwin.screen_line || screen->line[0] != _xwin.screen_line[0])
        return false;
    return _xwin.ximage && _xwin.ximage->bits_per_pixel == 32 && _xwin.screen_depth == 8 && !_xwin.matching_formats &&
           _xwin.visual_is_truecolor && _colorconv_indexed_palette && bitmap_color_depth(picture) == 8 &&
           _xwin.screen_width == 2 * picture->w && _xwin.screen_height == 2 * picture->h &&
           _xwin.screen_width <= WIDEST_WINDOW && _xwin.virtual_width == _xwin.screen_width &&
           _xwin.virtual_height == _xwin.screen_height && _xwin.scroll_x == 0 && _xwin.scroll_y == 0;
}

// The screen's two rows already hold this doubled row of indices, and so the
// window's image holds their pixels: everything drawn on the screen reaches
// the image by the library's conversion or by the pass below.
static bool RowShown(const uint8_t* doubled, int y, size_t length)
{
    return memcmp(_xwin.screen_line[2 * y], doubled, length) == 0 &&
           memcmp(_xwin.screen_line[2 * y + 1], doubled, length) == 0;
}

// Only the rows that changed are converted, a few dozen for a turn of the
// piece; the whole window is sent all the same.
bool PresentDoubled(BITMAP* picture)
{
    if (!WindowTakesDoubledPixels(picture))
        return false;
    const int* colours = _colorconv_indexed_palette;
    const int width = picture->w;
    const size_t screenRow = (size_t)_xwin.screen_width;
    const size_t imageRow = screenRow * sizeof(uint32_t);
    uint8_t doubled[WIDEST_WINDOW];
    XLOCK();
    for (int y = 0; y < picture->h; y++) {
        const uint8_t* from = picture->line[y];
        for (int x = 0; x < width; x++)
            doubled[2 * x] = doubled[2 * x + 1] = from[x];
        if (RowShown(doubled, y, screenRow))
            continue;
        memcpy(_xwin.screen_line[2 * y], doubled, screenRow);
        memcpy(_xwin.screen_line[2 * y + 1], doubled, screenRow);
        uint32_t* pixels = (uint32_t*)_xwin.buffer_line[2 * y];
        for (int x = 0; x < width; x++)
            pixels[2 * x] = pixels[2 * x + 1] = (uint32_t)colours[from[x]];
        memcpy(_xwin.buffer_line[2 * y + 1], pixels, imageRow);
    }
    _xwin_window_redrawer(0, 0, _xwin.screen_width, _xwin.screen_height);
    XUNLOCK();
    return true;
}
