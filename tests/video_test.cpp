// The virtual screen, its primitives, the palette, text and presentation,
// on the real library in the real window.
#include <string>
#include <sys/shm.h>
#include <allegro.h>
#include <gtest/gtest.h>
#include <X11/Xutil.h>
#include <X11/xpm.h>
#include <xalleg.h>

#include "font.h"
#include "game_fixture.h"
#include "graphics.h"
#include "palette.h"
#include "present.h"
#include "roruvir.xpm"

// Last: the X headers define macros (None, Bool) that clash with the test library's.
#include <xalleg.h>
#include <X11/extensions/Xcomposite.h>

namespace {

int CountPixels(uint8_t colour)
{
    int n = 0;
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            n += GetPixel(x, y) == colour;
    return n;
}

// From here on the server keeps the window's whole contents, even where
// another test's window lies over it, so that they can be read back.
void KeepWindowContents()
{
    XLOCK();
    XCompositeRedirectWindow(_xwin.display, _xwin.window, CompositeRedirectAutomatic);
    XSync(_xwin.display, False);
    XUNLOCK();
}

// What the window itself shows, read back from the X server once every
// request before has been carried out.
std::vector<unsigned long> WindowPixels()
{
    std::vector<unsigned long> pixels;
    XLOCK();
    XSync(_xwin.display, False);
    XImage* image = XGetImage(_xwin.display, _xwin.window, 0, 0, SCREENW * 2, SCREENH * 2, AllPlanes, ZPixmap);
    if (image) {
        for (int y = 0; y < SCREENH * 2; y++)
            for (int x = 0; x < SCREENW * 2; x++)
                pixels.push_back(XGetPixel(image, x, y));
        XDestroyImage(image);
    }
    XUNLOCK();
    return pixels;
}

int CountDifferences(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b)
{
    int n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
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

// Blit goes to the window by a way of its own (one upload, not one per row);
// the window must show exactly what the library's plain stretch onto the
// screen shows, under a palette where all 256 indices differ.
TEST(Video, WindowShowsBlitExactlyAsTheLibrarysStretchOntoTheScreen)
{
    KeepWindowContents();
    PALETTE distinct;
    for (int i = 0; i < 256; i++) {
        distinct[i].r = (unsigned char)(i >> 2);
        distinct[i].g = (unsigned char)((i * 5) & 63);
        distinct[i].b = (unsigned char)(63 - (i & 63));
        distinct[i].filler = 0;
    }
    set_palette(distinct);
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            PutPixel(x, y, (uint8_t)((x * 7 + y * 13) & 0xFF));

    stretch_blit(virscr, screen, 0, 0, SCREENW, SCREENH, 0, 0, SCREENW * 2, SCREENH * 2);
    const std::vector<unsigned long> expected = WindowPixels();
    ASSERT_EQ(expected.size(), (size_t)(SCREENW * 2 * SCREENH * 2));
    clear_to_color(screen, 0);
    ForgetShownPicture();   // the screen no longer shows what the last Blit did
    ASSERT_GT(CountDifferences(WindowPixels(), expected), SCREENW * SCREENH)
        << "the window must not show the picture before Blit";

    Blit();
    const std::vector<unsigned long> shown = WindowPixels();
    SetPalette();
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(CountDifferences(shown, expected), 0);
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

// The window's picture travels through shared memory that is the game's
// alone and already marked for removal, so that the kernel frees it
// however the program ends (killed, or on a lost display).
TEST(Window, PictureMemoryIsPrivateAndGoesWithTheProgram)
{
    ASSERT_TRUE(_xwin.use_shm) << "this X server offers shared memory, so the window should use it";
    shmid_ds segment = {};
    ASSERT_EQ(shmctl(_xwin.shminfo.shmid, IPC_STAT, &segment), 0);
    EXPECT_TRUE(segment.shm_perm.mode & SHM_DEST) << "not marked for removal";
    EXPECT_EQ(segment.shm_perm.mode & 0777, 0600u);
}

}  // namespace
