// The virtual screen, its primitives, the palette, text and presentation,
// on the real library in the real window.
#include <string>
#include <allegro.h>
#include <gtest/gtest.h>
#include <X11/Xutil.h>
#include <X11/xpm.h>
#include <xalleg.h>

#include "font.h"
#include "game_fixture.h"
#include "graphics.h"
#include "palette.h"
#include "roruvir.xpm"

namespace {

int CountPixels(uint8_t colour)
{
    int n = 0;
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            n += GetPixel(x, y) == colour;
    return n;
}

TEST(Video, FreshVirtualScreenIsAllColourZeroAndWindowIs640x400x8)
{
    ShutdownGraphics();
    EXPECT_EQ(virscr, nullptr);
    EXPECT_EQ(palette, nullptr);
    InitGraphics();
    ASSERT_NE(virscr, nullptr);
    EXPECT_EQ(CountPixels(0), SCREENW * SCREENH);
    EXPECT_EQ(SCREEN_W, 640);
    EXPECT_EQ(SCREEN_H, 400);
    EXPECT_EQ(bitmap_color_depth(screen), 8);
    EXPECT_EQ(bitmap_color_depth(virscr), 8);
}

TEST(Video, PaletteDefinesTheFiveColoursAndZeroesTheRest)
{
    const int expected[5][3] = { { 0, 0, 0 }, { 59, 58, 47 }, { 10, 34, 12 }, { 46, 52, 39 }, { 47, 12, 12 } };
    for (int i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        const int* want = i < 5 ? expected[i] : expected[0];
        EXPECT_EQ(palette[i].r, want[0]);
        EXPECT_EQ(palette[i].g, want[1]);
        EXPECT_EQ(palette[i].b, want[2]);
        EXPECT_EQ(palette[i].filler, 0);
    }
    PALETTE shown;
    get_palette(shown);
    EXPECT_EQ(shown[4].r, 47);
    EXPECT_EQ(shown[1].b, 47);
}

TEST(Video, ClearFillsEveryPixelWithColourOne)
{
    ClearVirscr(0x01010101);
    EXPECT_EQ(CountPixels(1), SCREENW * SCREENH);
}

TEST(Video, PutPixelRoundTripsEveryColour)
{
    for (int colour = 0; colour < 256; colour++) {
        PutPixel(colour, colour % SCREENH, (uint8_t)colour);
        EXPECT_EQ(GetPixel(colour, colour % SCREENH), colour);
    }
}

TEST(Video, BlitDoublesEveryPixelIntoTheWindow)
{
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            PutPixel(x, y, (uint8_t)((x * 7 + y * 13) & 0xFF));
    Blit();
    int wrong = 0;
    for (int y = 0; y < SCREENH * 2; y++)
        for (int x = 0; x < SCREENW * 2; x++)
            wrong += getpixel(screen, x, y) != GetPixel(x / 2, y / 2);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(getpixel(screen, 639, 399), GetPixel(319, 199));
}

TEST(Video, TextChangesOnlyGlyphPixelsAndIgnoresTheFourthArgument)
{
    ClearVirscr(0x01010101);
    PrintString("LINES: 42", 2, 2, 1, 2);
    const std::vector<uint8_t> first = Snapshot();
    int ink = 0, other = 0;
    for (uint8_t p : first) {
        ink += p == 2;
        other += p != 1 && p != 2;
    }
    EXPECT_GT(ink, 20);
    EXPECT_EQ(other, 0) << "the background between strokes must stay as it was";

    ClearVirscr(0x01010101);
    PrintString("LINES: 42", 2, 2, 200, 2);
    EXPECT_EQ(Snapshot(), first);
}

TEST(Video, PercentSignsAreDrawnNotInterpreted)
{
    ClearVirscr(0x01010101);
    PrintString("%s%n%d", 0, 0, 0, 2);
    const std::vector<uint8_t> withPercent = Snapshot();
    // Six glyphs wide: nothing right of x 48 is touched.
    int inkInside = 0, inkOutside = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < SCREENW; x++)
            (x < 48 ? inkInside : inkOutside) += withPercent[y * SCREENW + x] == 2;
    EXPECT_GT(inkInside, 20);
    EXPECT_EQ(inkOutside, 0);
}

TEST(Video, DrawingOutsideTheScreenIsClipped)
{
    ClearVirscr(0x01010101);
    DrawLine(-50, -50, 250, 250, 4);   // crosses the screen from corner (0, 0)
    DrawLine(-10, 250, 330, 250, 4);   // wholly below
    PutPixel(320, 0, 4);
    PutPixel(0, 200, 4);
    // Only the diagonal's visible part, (0, 0) to (199, 199), is drawn.
    EXPECT_EQ(CountPixels(4), 200);
    EXPECT_EQ(GetPixel(0, 0), 4);
    EXPECT_EQ(GetPixel(199, 199), 4);
}

// A desktop matches the window to the game's menu entry by its class, and
// shows the icon of its hints in the title bar: the game's own, not the
// library's.
TEST(Window, CarriesTheGameClassAndIcon)
{
    XLOCK();   // the library's thread uses the same connection
    Display* display = _xwin.display;
    XClassHint hint = {};
    const bool hasClass = XGetClassHint(display, _xwin.wm_window, &hint);
    const std::string name = hasClass ? hint.res_name : "", group = hasClass ? hint.res_class : "";
    if (hasClass) {
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XWMHints* hints = XGetWMHints(display, _xwin.wm_window);
    XImage *expected = nullptr, *expectedMask = nullptr;
    const int decoded = XpmCreateImageFromData(display, const_cast<char**>(roruvir_xpm), &expected,
                                               &expectedMask, nullptr);
    XImage *shown = nullptr, *shownMask = nullptr;
    if (hints && (hints->flags & IconPixmapHint) && (hints->flags & IconMaskHint) && decoded == XpmSuccess) {
        shown = XGetImage(display, hints->icon_pixmap, 0, 0, expected->width, expected->height, AllPlanes, ZPixmap);
        shownMask = XGetImage(display, hints->icon_mask, 0, 0, expected->width, expected->height, 1, ZPixmap);
    }
    int differ = 0, opaque = 0;
    if (shown && shownMask) {
        for (int y = 0; y < expected->height; y++) {
            for (int x = 0; x < expected->width; x++) {
                const bool inside = XGetPixel(expectedMask, x, y);
                opaque += inside;
                differ += inside != (bool)XGetPixel(shownMask, x, y);
                differ += inside && XGetPixel(expected, x, y) != XGetPixel(shown, x, y);
            }
        }
    }
    for (XImage* image : { expected, expectedMask, shown, shownMask })
        if (image)
            XDestroyImage(image);
    if (hints)
        XFree(hints);
    XUNLOCK();

    EXPECT_EQ(name, "roruvir");
    EXPECT_EQ(group, "Roruvir");
    ASSERT_TRUE(shown && shownMask) << "no icon pixmap and mask in the window's hints";
    EXPECT_GT(opaque, 48 * 48 / 2);
    EXPECT_EQ(differ, 0) << "pixels of the window's icon that are not the game's";
}

}  // namespace
