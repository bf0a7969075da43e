// Showing the game's picture in its window, doubled, the cheapest way the
// window's format allows, and sending the X server only the pixels that
// changed: the rectangle around them, or a few where the changes lie far
// apart. Changes are found against a kept copy of the last picture shown,
// at the picture's own size, so that only what changed is doubled and
// converted. The screen and the window's image are always kept whole and
// current, so that the driver's own redraws show the whole picture: on an
// expose (the window mapped again, a compositor gone or come) from the
// image, on a palette change from the screen.
#include "present.h"

#include <cstdint>
#include <cstring>
#include <allegro.h>
#include <allegro/internal/aintern.h>   // _gfx_mode_set_count
#include <xalleg.h>

#include "graphics.h"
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
static const int SPAN_GAP = 32;        // unchanged columns of the window between two changes that still make one span
static const int MOST_RECTS = 4;       // sent by one present
static const int OPEN_RECTS = 16;      // while the rows are read: the joining waits for all of them
static Rect rects[OPEN_RECTS + 1];     // one more, to be joined at once
static int rectCount = 0;

// Where the last picture shown went. The kept copy holds what the window
// shows only while all of these are the same: a new window, screen, image,
// mode or window-sized picture to copy from has never been sent it.
struct Destination {
    ::Window window;
    XImage* image;
    BITMAP* screen;
    BITMAP* doubled;      // the window-sized picture the blit copies from; null for the straight way
    int modeSets;         // the library's count of modes set: a screen made anew may reuse the old one's address
};

static uint8_t kept[SCREENW * SCREENH];   // the last picture shown, row after row
static int keptWidth = 0;                 // its size in pixels; 0 while nothing is kept
static int keptHeight = 0;
static Destination keptFor = {};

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

// ---------------------------------------------------------------------------
// The kept copy
// ---------------------------------------------------------------------------

static Destination DestinationNow(BITMAP* doubled)
{
    return Destination{ _xwin.window, _xwin.ximage, screen, doubled, _gfx_mode_set_count };
}

static bool SameDestination(const Destination& a, const Destination& b)
{
    return a.window == b.window && a.image == b.image && a.screen == b.screen && a.doubled == b.doubled &&
           a.modeSets == b.modeSets;
}

// Whether the kept copy is what the window shows, for a picture of this
// size going this way; where it is not, or cannot be kept, every row is
// sent whole and kept anew.
static bool KeptCopyShown(BITMAP* picture, const Destination& now)
{
    const bool fits = (int64_t)picture->w * picture->h <= (int64_t)sizeof kept;
    const bool shown = fits && keptWidth == picture->w && keptHeight == picture->h && SameDestination(keptFor, now);
    keptWidth = fits ? picture->w : 0;
    keptHeight = fits ? picture->h : 0;
    keptFor = now;
    return shown;
}

static uint8_t* KeptRow(int y)
{
    return kept + (size_t)y * (size_t)keptWidth;
}

void ForgetShownPicture()
{
    keptWidth = keptHeight = 0;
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

// The first column from x on where the wanted row differs from the shown
// one; length for none. Eight columns a step over the unchanged, which
// most of a row is.
static int NextChanged(const uint8_t* want, const uint8_t* shown, int x, int length)
{
    while (x + 8 <= length && SameWord(want + x, shown + x))
        x += 8;
    while (x < length && want[x] == shown[x])
        x++;
    return x;
}

// The next span of changed columns of the picture from column `from` on, as
// left and right (one past its last column): changes that lie closer in the
// window than SPAN_GAP make one span. False where nothing from there on
// changed.
static bool NextSpan(const uint8_t* want, const uint8_t* shown, int from, int length, int* left, int* right)
{
    const int first = NextChanged(want, shown, from, length);
    if (first >= length)
        return false;
    int end = first + 1;
    for (;;) {
        const int next = NextChanged(want, shown, end, length);
        if (next >= length || 2 * (next - end) >= SPAN_GAP)
            break;
        end = next + 1;
    }
    *left = first;
    *right = end;
    return true;
}

// Hands each span of the picture's rows that changed since the kept copy
// (every row whole where nothing is kept) to `show`, copies it into the
// kept copy, and adds its place in the window to the rectangles to send.
template <typename Show>
static void ShowChangedSpans(BITMAP* picture, bool keptShown, Show show)
{
    const int width = picture->w;
    for (int y = 0; y < picture->h; y++) {
        const uint8_t* want = picture->line[y];
        uint8_t* shown = keptWidth ? KeptRow(y) : nullptr;
        const bool compared = keptShown && shown;
        int left = 0, right = width;
        if (compared && (memcmp(want, shown, (size_t)width) == 0 || !NextSpan(want, shown, 0, width, &left, &right)))
            continue;
        do {
            show(want, y, left, right);
            if (shown)
                memcpy(shown + left, want + left, (size_t)(right - left));
            AddSpan(Rect{ 2 * left, 2 * right, 2 * y, 2 * y + 2 });
        } while (compared && NextSpan(want, shown, right, width, &left, &right));
    }
}

// ---------------------------------------------------------------------------
// Straight into the window's image
// ---------------------------------------------------------------------------

// The screen is the driver's, 8-bit, converted to a 32-bit true-colour
// image of the window's size by the library's table, with nothing scrolled.
static bool WindowTakesDoubledPixels(BITMAP* picture)
{
    if (!WindowDriverUp() || !screen || !_xwin.screen_line || screen->line[0] != _xwin.screen_line[0])
        return false;
    return _xwin.ximage && _xwin.ximage->bits_per_pixel == 32 && _xwin.screen_depth == 8 && !_xwin.matching_formats &&
           _xwin.visual_is_truecolor && _colorconv_indexed_palette && bitmap_color_depth(picture) == 8 &&
           _xwin.screen_width == 2 * picture->w && _xwin.screen_height == 2 * picture->h &&
           _xwin.virtual_width == _xwin.screen_width && _xwin.virtual_height == _xwin.screen_height &&
           _xwin.scroll_x == 0 && _xwin.scroll_y == 0;
}

// Columns left to right - 1 of the picture's row y, doubled, into the
// screen's two rows and, converted, into the image's two. The screen must
// hold them too: the driver redraws the whole image from it when the
// palette changes.
static void ShowDoubledSpan(const uint8_t* from, int y, int left, int right, const int* colours)
{
    uint8_t* indices = _xwin.screen_line[2 * y];
    uint32_t* pixels = (uint32_t*)_xwin.buffer_line[2 * y];
    for (int x = left; x < right; x++) {
        indices[2 * x] = indices[2 * x + 1] = from[x];
        pixels[2 * x] = pixels[2 * x + 1] = (uint32_t)colours[from[x]];
    }
    const size_t count = 2 * (size_t)(right - left);
    memcpy(_xwin.screen_line[2 * y + 1] + 2 * left, indices + 2 * left, count);
    memcpy((uint32_t*)_xwin.buffer_line[2 * y + 1] + 2 * left, pixels + 2 * left, count * sizeof(uint32_t));
}

// Only the pixels that changed are doubled, converted and sent, a few
// thousand for a turn of the piece. Under the driver's lock, so that its
// thread never sends a half-written row.
bool PresentDoubled(BITMAP* picture)
{
    if (!WindowTakesDoubledPixels(picture))
        return false;
    const int* colours = _colorconv_indexed_palette;
    XLOCK();
    const bool keptShown = KeptCopyShown(picture, DestinationNow(nullptr));
    StartRects();
    ShowChangedSpans(picture, keptShown, [colours](const uint8_t* from, int y, int left, int right) {
        ShowDoubledSpan(from, y, left, right, colours);
    });
    FinishRects();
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

// Columns left to right - 1 of the picture's row y, doubled, into the
// window-sized picture's two rows.
static void DoubleSpan(const uint8_t* from, int y, int left, int right, BITMAP* doubled)
{
    uint8_t* to = doubled->line[2 * y];
    for (int x = left; x < right; x++)
        to[2 * x] = to[2 * x + 1] = from[x];
    memcpy(doubled->line[2 * y + 1] + 2 * left, to + 2 * left, 2 * (size_t)(right - left));
}

// The library's blit onto the screen converts and sends the area it covers
// in one upload, so each rectangle is one. `doubled` holds the kept copy
// doubled, so that only the changed spans need doubling.
void PresentDoubledByBlit(BITMAP* picture, BITMAP* doubled)
{
    if (bitmap_color_depth(picture) != 8 || bitmap_color_depth(doubled) != 8 || doubled->w != 2 * picture->w ||
        doubled->h != 2 * picture->h) {
        ForgetShownPicture();
        stretch_blit(picture, screen, 0, 0, picture->w, picture->h, 0, 0, 2 * picture->w, 2 * picture->h);
        return;
    }
    // Another driver's screen may change under the picture unseen: each present goes whole there.
    const bool keptShown = KeptCopyShown(picture, DestinationNow(doubled)) && WindowDriverUp();
    StartRects();
    ShowChangedSpans(picture, keptShown, [doubled](const uint8_t* from, int y, int left, int right) {
        DoubleSpan(from, y, left, right, doubled);
    });
    FinishRects();
    for (int i = 0; i < rectCount; i++) {
        const Rect& r = rects[i];
        blit(doubled, screen, r.left, r.top, r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
}
