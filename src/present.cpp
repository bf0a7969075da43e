// Showing the game's picture in its window, doubled, the cheapest way the
// window's format allows, and sending the X server only the rows that
// changed: one upload from the first changed row to the last, or a few
// where the changes lie far apart. The window's image is always kept whole
// and current, so that the driver's own redraw on an expose (the window
// mapped again, a compositor gone or come) shows the whole picture.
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

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

// A run of the window's rows to send, first to end - 1.
struct Band {
    int first, end;
};

// Each upload costs the X server a request and the setting up of a copy,
// about what copying a few rows costs: changed rows this close are sent
// as one band, unchanged rows between them and all. Past a few bands the
// closest two are joined.
static const int JOIN_GAP = 16;      // unchanged rows of the window between two changes that still make one band
static const int MOST_BANDS = 4;
static Band bands[MOST_BANDS + 1];   // one more, to be joined at once
static int bandCount = 0;
static ::Window presentedWindow = 0;      // the window and image the last present went to: a new
static XImage* presentedImage = nullptr;  // one has never been sent, whatever the screen holds

// ---------------------------------------------------------------------------
// Bands of changed rows
// ---------------------------------------------------------------------------

static void StartBands()
{
    bandCount = 0;
}

// Rows come in order, each once.
static void AddChangedRow(int y)
{
    if (bandCount > 0 && y - bands[bandCount - 1].end <= JOIN_GAP) {
        bands[bandCount - 1].end = y + 1;
        return;
    }
    bands[bandCount++] = Band{ y, y + 1 };
    if (bandCount <= MOST_BANDS)
        return;
    int closest = 0;
    for (int i = 1; i + 1 < bandCount; i++)
        if (bands[i + 1].first - bands[i].end < bands[closest + 1].first - bands[closest].end)
            closest = i;
    bands[closest].end = bands[closest + 1].end;
    memmove(&bands[closest + 1], &bands[closest + 2], sizeof bands[0] * (size_t)(bandCount - closest - 2));
    bandCount--;
}

// ---------------------------------------------------------------------------
// Straight into the window's image
// ---------------------------------------------------------------------------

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
// the image by the library's conversion or by the pass below, and the
// window by the driver's upload or by the bands below.
static bool RowShown(const uint8_t* doubled, int y, size_t length)
{
    return memcmp(_xwin.screen_line[2 * y], doubled, length) == 0 &&
           memcmp(_xwin.screen_line[2 * y + 1], doubled, length) == 0;
}

// A window or an image the last present did not go to is sent whole once:
// what the screen held before may never have reached it.
static void WholeWindowIfNew(int rows)
{
    if (_xwin.window == presentedWindow && _xwin.ximage == presentedImage)
        return;
    presentedWindow = _xwin.window;
    presentedImage = _xwin.ximage;
    bands[0] = Band{ 0, rows };
    bandCount = 1;
}

// Only the rows that changed are converted and sent, a few dozen for a turn
// of the piece. Under the driver's lock, so that its thread never sends a
// half-written row.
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
    StartBands();
    for (int y = 0; y < picture->h; y++) {
        const uint8_t* from = picture->line[y];
        for (int x = 0; x < width; x++)
            doubled[2 * x] = doubled[2 * x + 1] = from[x];
        if (RowShown(doubled, y, screenRow))
            continue;
        AddChangedRow(2 * y);
        AddChangedRow(2 * y + 1);
        memcpy(_xwin.screen_line[2 * y], doubled, screenRow);
        memcpy(_xwin.screen_line[2 * y + 1], doubled, screenRow);
        uint32_t* pixels = (uint32_t*)_xwin.buffer_line[2 * y];
        for (int x = 0; x < width; x++)
            pixels[2 * x] = pixels[2 * x + 1] = (uint32_t)colours[from[x]];
        memcpy(_xwin.buffer_line[2 * y + 1], pixels, imageRow);
    }
    WholeWindowIfNew(_xwin.screen_height);
    for (int i = 0; i < bandCount; i++)
        _xwin_window_redrawer(0, bands[i].first, _xwin.screen_width, bands[i].end - bands[i].first);
    XUNLOCK();
    return true;
}

// ---------------------------------------------------------------------------
// By the library's blit
// ---------------------------------------------------------------------------

// The screen's rows are plain memory of 8-bit indices the picture's size,
// as the X11 driver keeps them whatever the display's depth.
static bool ScreenRowsReadable(BITMAP* picture)
{
    return WindowDriverUp() && screen && is_linear_bitmap(screen) && bitmap_color_depth(screen) == 8 &&
           bitmap_color_depth(picture) == 8 && screen->w == picture->w && screen->h == picture->h;
}

// The library's blit onto the screen converts and sends the area it covers
// in one upload, so each band is one.
void PresentChangedRows(BITMAP* picture)
{
    if (!ScreenRowsReadable(picture)) {
        blit(picture, screen, 0, 0, 0, 0, picture->w, picture->h);
        return;
    }
    StartBands();
    for (int y = 0; y < picture->h; y++)
        if (memcmp(screen->line[y], picture->line[y], (size_t)picture->w) != 0)
            AddChangedRow(y);
    WholeWindowIfNew(picture->h);
    for (int i = 0; i < bandCount; i++)
        blit(picture, screen, 0, bands[i].first, 0, bands[i].first, picture->w, bands[i].end - bands[i].first);
}
