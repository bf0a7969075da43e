// Showing the game's picture in its window, doubled, the cheapest way the
// window's format allows, and sending the X server only the pixels that
// changed: the rectangle around them, or a few where the changes lie far
// apart. The window's image is always kept whole and current, so that the
// driver's own redraw on an expose (the window mapped again, a compositor
// gone or come) shows the whole picture.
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

// A rectangle of the window to send: columns left to right - 1, rows top
// to bottom - 1.
struct Rect {
    int left, right, top, bottom;
};

// Each upload costs the X server a request, the setting up of a copy and a
// damage report to whoever watches the window, about what copying a few
// thousand pixels costs. Two rectangles are sent as one where the pixels
// that adds, unchanged or sent twice, cost less than the upload it saves;
// past a few the cheapest two are joined whatever it adds. Changed columns
// this close in a row are one span: an upload for fewer is never worth it.
static const int UPLOAD_COST = 2048;   // pixels of the window
static const int SPAN_GAP = 32;        // unchanged columns between two changes that still make one span
static const int MOST_RECTS = 4;       // sent by one present
static const int OPEN_RECTS = 16;      // while the rows are read: the joining waits for all of them
static Rect rects[OPEN_RECTS + 1];     // one more, to be joined at once
static int rectCount = 0;
static ::Window presentedWindow = 0;      // the window and image the last present went to: a new
static XImage* presentedImage = nullptr;  // one has never been sent, whatever the screen holds

// ---------------------------------------------------------------------------
// Rectangles of changed pixels
// ---------------------------------------------------------------------------

static int64_t Area(const Rect& r)
{
    return (int64_t)(r.right - r.left) * (r.bottom - r.top);
}

static Rect Union(const Rect& a, const Rect& b)
{
    return Rect{ a.left < b.left ? a.left : b.left, a.right > b.right ? a.right : b.right,
                 a.top < b.top ? a.top : b.top, a.bottom > b.bottom ? a.bottom : b.bottom };
}

// What sending two as one costs beyond sending them apart: the pixels it
// adds (negative where they overlap) less the upload it saves.
static int64_t JoinCost(const Rect& a, const Rect& b)
{
    return Area(Union(a, b)) - Area(a) - Area(b) - UPLOAD_COST;
}

static void Join(int a, int b)
{
    rects[a] = Union(rects[a], rects[b]);
    rects[b] = rects[--rectCount];
}

// Joins the two rectangles that cost least to join, if joining them costs
// no more than sending them apart or there are more than `most`; false
// where nothing was joined.
static bool JoinCheapestPair(int most)
{
    if (rectCount < 2)
        return false;
    int bestA = 0, bestB = 1;
    for (int a = 0; a < rectCount; a++)
        for (int b = a + 1; b < rectCount; b++)
            if (JoinCost(rects[a], rects[b]) < JoinCost(rects[bestA], rects[bestB])) {
                bestA = a;
                bestB = b;
            }
    if (rectCount <= most && JoinCost(rects[bestA], rects[bestB]) > 0)
        return false;
    Join(bestA, bestB);
    return true;
}

static void StartRects()
{
    rectCount = 0;
}

// Spans come a row at a time, top to bottom. A span grows the rectangle
// that ends on the rows just above it and reaches over its columns (or
// nearly), so that a shape's rows make one rectangle; any other makes a
// rectangle of its own, for the joining to weigh once all rows are in.
static void AddSpan(const Rect& span)
{
    for (int i = 0; i < rectCount; i++) {
        Rect& r = rects[i];
        if (span.top <= r.bottom && span.left <= r.right + SPAN_GAP && r.left <= span.right + SPAN_GAP) {
            r = Union(r, span);
            return;
        }
    }
    rects[rectCount++] = span;
    if (rectCount > OPEN_RECTS)
        JoinCheapestPair(OPEN_RECTS);
}

static void FinishRects()
{
    while (JoinCheapestPair(MOST_RECTS)) {
    }
}

// A window or an image the last present did not go to is sent whole once:
// what the screen held before may never have reached it.
static void WholeWindowIfNew(int width, int height)
{
    if (_xwin.window == presentedWindow && _xwin.ximage == presentedImage)
        return;
    presentedWindow = _xwin.window;
    presentedImage = _xwin.ximage;
    rects[0] = Rect{ 0, width, 0, height };
    rectCount = 1;
}

// ---------------------------------------------------------------------------
// Changed columns of a row
// ---------------------------------------------------------------------------

static bool SameWord(const uint8_t* a, const uint8_t* b)
{
    uint64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x == y;
}

// The first column from x on where the wanted row differs from either of
// the two shown (the same row twice where there is one); length for none.
// Eight columns a step over the unchanged, which most of a row is.
static int NextChanged(const uint8_t* want, const uint8_t* shownA, const uint8_t* shownB, int x, int length)
{
    while (x + 8 <= length && SameWord(want + x, shownA + x) && SameWord(want + x, shownB + x))
        x += 8;
    while (x < length && want[x] == shownA[x] && want[x] == shownB[x])
        x++;
    return x;
}

// The next span of changed columns from column `from` on, as left and right
// (one past its last column): changes closer than SPAN_GAP make one span.
// False where nothing from there on changed.
static bool NextSpan(const uint8_t* want, const uint8_t* shownA, const uint8_t* shownB, int from, int length,
                     int* left, int* right)
{
    const int first = NextChanged(want, shownA, shownB, from, length);
    if (first >= length)
        return false;
    int end = first + 1;
    for (;;) {
        const int next = NextChanged(want, shownA, shownB, end, length);
        if (next >= length || next - end >= SPAN_GAP)
            break;
        end = next + 1;
    }
    *left = first;
    *right = end;
    return true;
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
// window by the driver's upload or by the rectangles below.
static bool RowShown(const uint8_t* doubled, int y, size_t length)
{
    return memcmp(_xwin.screen_line[2 * y], doubled, length) == 0 &&
           memcmp(_xwin.screen_line[2 * y + 1], doubled, length) == 0;
}

// Columns left to right - 1 of the doubled row into the screen's two rows
// and, converted, into the image's two.
static void ShowSpan(const uint8_t* doubled, int y, int left, int right, const int* colours)
{
    const size_t count = (size_t)(right - left);
    memcpy(_xwin.screen_line[2 * y] + left, doubled + left, count);
    memcpy(_xwin.screen_line[2 * y + 1] + left, doubled + left, count);
    uint32_t* pixels = (uint32_t*)_xwin.buffer_line[2 * y];
    for (int x = left; x < right; x++)
        pixels[x] = (uint32_t)colours[doubled[x]];
    memcpy((uint32_t*)_xwin.buffer_line[2 * y + 1] + left, pixels + left, count * sizeof(uint32_t));
}

// Only the pixels that changed are converted and sent, a few thousand for
// a turn of the piece. Under the driver's lock, so that its thread never
// sends a half-written row.
bool PresentDoubled(BITMAP* picture)
{
    if (!WindowTakesDoubledPixels(picture))
        return false;
    const int* colours = _colorconv_indexed_palette;
    const int width = picture->w;
    const int screenRow = _xwin.screen_width;
    uint8_t doubled[WIDEST_WINDOW];
    XLOCK();
    StartRects();
    for (int y = 0; y < picture->h; y++) {
        const uint8_t* from = picture->line[y];
        for (int x = 0; x < width; x++)
            doubled[2 * x] = doubled[2 * x + 1] = from[x];
        if (RowShown(doubled, y, (size_t)screenRow))
            continue;
        int left = 0, right = 0;
        while (NextSpan(doubled, _xwin.screen_line[2 * y], _xwin.screen_line[2 * y + 1], right, screenRow, &left,
                        &right)) {
            ShowSpan(doubled, y, left, right, colours);
            AddSpan(Rect{ left, right, 2 * y, 2 * y + 2 });
        }
    }
    FinishRects();
    WholeWindowIfNew(_xwin.screen_width, _xwin.screen_height);
    for (int i = 0; i < rectCount; i++) {
        const Rect& r = rects[i];
        _xwin_window_redrawer(r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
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
// in one upload, so each rectangle is one.
void PresentChangedRows(BITMAP* picture)
{
    if (!ScreenRowsReadable(picture)) {
        blit(picture, screen, 0, 0, 0, 0, picture->w, picture->h);
        return;
    }
    StartRects();
    for (int y = 0; y < picture->h; y++) {
        const uint8_t* want = picture->line[y];
        const uint8_t* shown = screen->line[y];
        if (memcmp(shown, want, (size_t)picture->w) == 0)
            continue;
        int left = 0, right = 0;
        while (NextSpan(want, shown, shown, right, picture->w, &left, &right))
            AddSpan(Rect{ left, right, y, y + 1 });
    }
    FinishRects();
    WholeWindowIfNew(picture->w, picture->h);
    for (int i = 0; i < rectCount; i++) {
        const Rect& r = rects[i];
        blit(picture, screen, r.left, r.top, r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
}
