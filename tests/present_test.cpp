// The present on the real library in the real window, with the real pause:
// what the window shows, read back from the X server, against the library's
// own stretch of the picture; how many pixels the server is sent, counted on
// their way into Xlib; and a present on the server, as a second client
// sees it, by the time the pause after it ends. It runs on an X server of
// its own, at the depth the command line's wrapper gives (24, 16 or 8 bits),
// so that no other window comes over it.
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>
#include <allegro.h>
#include <gtest/gtest.h>

#include "game.h"
#include "graphics.h"
#include "platform.h"
#include "upload_count.h"
#include "window_memory.h"

// Last: the X headers define macros (None, Bool) that clash with the test library's.
#include <xalleg.h>
#include <X11/Xlibint.h>   // the connection's output buffer, to see what a pause left unsent
#include <X11/extensions/Xcomposite.h>

namespace {

const int WINDOWW = SCREENW * 2;
const int WINDOWH = SCREENH * 2;
const int COLOURS = 16;   // the indices the pictures use: a power of two

// Sixteen colours far apart at any depth, an 8-bit display's colour map
// included: no index can pass for another. With a shift, each of the
// sixteen shows the colour of the one that many further on.
void SetDistinctPalette(int shift = 0)
{
    PALETTE distinct;
    for (int i = 0; i < 256; i++) {
        const int c = (i & ~(COLOURS - 1)) | ((i + shift) % COLOURS);
        distinct[i].r = (unsigned char)((c & 3) * 21);
        distinct[i].g = (unsigned char)(((c >> 2) & 3) * 21);
        distinct[i].b = (unsigned char)(c & 8 ? 63 : 0);
        distinct[i].filler = 0;
    }
    set_palette(distinct);
}

// The window's rows first to first + count - 1, as the server holds them,
// read on the given connection once it has carried out all that came before.
std::vector<unsigned long> ReadRows(Display* display, int first, int count)
{
    std::vector<unsigned long> pixels;
    XSync(display, False);
    XImage* image = XGetImage(display, _xwin.window, 0, first, WINDOWW, count, AllPlanes, ZPixmap);
    if (image) {
        for (int y = 0; y < count; y++)
            for (int x = 0; x < WINDOWW; x++)
                pixels.push_back(XGetPixel(image, x, y));
        XDestroyImage(image);
    }
    return pixels;
}

// The whole window, on the game's own connection.
std::vector<unsigned long> WindowPixels()
{
    XLOCK();
    std::vector<unsigned long> pixels = ReadRows(_xwin.display, 0, WINDOWH);
    XUNLOCK();
    return pixels;
}

int CountDifferences(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b)
{
    int n = a.size() == b.size() ? 0 : WINDOWW * WINDOWH;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n;
}

// The first row of the window whose pixels differ, -1 for none.
int FirstWrongRow(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return (int)(i / WINDOWW);
    return -1;
}

// Columns left to right and rows top to bottom of the picture, every pixel
// changed (the base picture has shift 0).
void FillBlock(int left, int right, int top, int bottom, int shift)
{
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++)
            PutPixel(x, y, (uint8_t)((x * 7 + y * 13 + shift) % COLOURS));
}

void FillRows(int first, int last, int shift)
{
    FillBlock(0, SCREENW - 1, first, last, shift);
}

// ---------------------------------------------------------------------------
// The window, its colours and the expected picture
// ---------------------------------------------------------------------------

class Present : public testing::Test {
protected:
    // The window's pixel for each index, as the server shows it once the
    // library's own drawing has put it on the screen.
    static std::vector<unsigned long> colours;

    static void SetUpTestSuite()
    {
        if (!colours.empty())
            return;
        // From here on the server keeps the window's whole contents, so that
        // another client can read them back.
        XLOCK();
        XCompositeRedirectWindow(_xwin.display, _xwin.window, CompositeRedirectAutomatic);
        XUNLOCK();
        SetDistinctPalette();
        for (int i = 0; i < COLOURS; i++)
            rectfill(screen, i * 8, 0, i * 8 + 7, 1, i);
        const std::vector<unsigned long> shown = WindowPixels();
        ASSERT_EQ(shown.size(), (size_t)(WINDOWW * WINDOWH));
        for (int i = 0; i < COLOURS; i++)
            colours.push_back(shown[i * 8 + 4]);
    }

    // Every test starts with the window showing the whole base picture.
    void SetUp() override
    {
        FillRows(0, SCREENH - 1, 0);
        Blit();
        ResetUploadCount();
    }

    // The library's own stretch of the picture to the window's size, in
    // the window's pixels, or in what `of` gives for each index, taken
    // `shift` indices on.
    static std::vector<unsigned long> Expected(const std::vector<unsigned long>& of = colours, int shift = 0)
    {
        BITMAP* stretched = create_bitmap_ex(8, WINDOWW, WINDOWH);
        stretch_blit(virscr, stretched, 0, 0, SCREENW, SCREENH, 0, 0, WINDOWW, WINDOWH);
        std::vector<unsigned long> pixels;
        for (int y = 0; y < WINDOWH; y++)
            for (int x = 0; x < WINDOWW; x++)
                pixels.push_back(of[(stretched->line[y][x] + shift) % COLOURS]);
        destroy_bitmap(stretched);
        return pixels;
    }
};
std::vector<unsigned long> Present::colours;

// The run is at the depth its wrapper asked for, with shared memory or
// without as asked, and the colours tell every index apart there.
TEST_F(Present, ColoursAreAllDistinctAtTheDepthAsked)
{
    if (const char* depth = getenv("XVFB_DEPTH")) {
        EXPECT_EQ(DefaultDepth(_xwin.display, DefaultScreen(_xwin.display)), atoi(depth));
    }
    EXPECT_EQ(_xwin.use_shm == 0, getenv("PRESENT_NO_SHM") != nullptr);
    for (int i = 0; i < COLOURS; i++)
        for (int j = 0; j < i; j++)
            EXPECT_NE(colours[i], colours[j]) << "indices " << i << " and " << j;
}

// ---------------------------------------------------------------------------
// What a present changes, and what it sends
// ---------------------------------------------------------------------------

struct Change {
    const char* name;
    void (*draw)();
    int leastRows, mostRows;   // of the window, sent by the present
    int mostPixels;            // of the window, sent by the present; 0: the rows' whole width
};

void PrintTo(const Change& change, std::ostream* out)
{
    *out << change.name;
}

class PresentOf : public Present, public testing::WithParamInterface<Change> {};

// Every pixel of a block changes, so the pixels sent for one block alone
// are its doubled area; a present that sent whole rows would send them
// 640 wide.
const Change CHANGES[] = {
    { "OneRow", [] { FillRows(77, 77, 5); }, 2, 2, 0 },
    { "TheFirstAndTheLastRow", [] { FillRows(0, 0, 3); FillRows(SCREENH - 1, SCREENH - 1, 3); }, 4, 4, 0 },
    { "ABand", [] { FillRows(60, 79, 1); }, 40, 40, 0 },
    { "TwoBandsFarApart", [] { FillRows(10, 12, 2); FillRows(180, 183, 2); }, 14, 14, 0 },
    // More bands than are worth an upload each: a few, never the whole window.
    { "SixRowsFarApart", [] { for (int y : { 0, 40, 80, 120, 160, 199 }) FillRows(y, y, 9); }, 12, WINDOWH / 2, 0 },
    { "Nothing", [] {}, 0, 0, 0 },
    { "Everything", [] { FillRows(0, SCREENH - 1, 1); }, WINDOWH, WINDOWH, 0 },
    // Changes in part of a row: the preview and the counter lie right of
    // the board, a piece covers a fifth of its width.
    { "AFewColumnsAtTheLeft", [] { FillBlock(0, 5, 40, 79, 3); }, 80, 80, 12 * 80 },
    { "AFewColumnsInTheMiddle", [] { FillBlock(150, 169, 90, 109, 7); }, 40, 40, 40 * 40 },
    { "AFewColumnsAtTheRight", [] { FillBlock(SCREENW - 6, SCREENW - 1, 0, SCREENH - 1, 11); }, WINDOWH, WINDOWH,
      12 * WINDOWH },
    { "TheLeftEndOfOneRow", [] { FillBlock(0, 0, 120, 120, 2); }, 2, 2, 2 * 2 },
    { "TheRightEndOfOneRow", [] { FillBlock(SCREENW - 1, SCREENW - 1, 120, 120, 2); }, 2, 2, 2 * 2 },
    { "OnePixelInTheMiddle", [] { FillBlock(160, 160, 100, 100, 13); }, 2, 2, 2 * 2 },
    { "TwoPlacesFarApartInTheSameRows", [] { FillBlock(2, 9, 50, 59, 5); FillBlock(300, 309, 50, 59, 5); }, 20, 40,
      (16 + 20) * 20 },
    // One place right under the other's last row but far to its left (a
    // piece landing while the counter changes): two uploads, not the
    // rectangle around both.
    { "TwoPlacesOnConsecutiveRowsFarApart", [] { FillBlock(300, 309, 40, 59, 8); FillBlock(2, 9, 60, 79, 8); }, 80,
      80, (20 + 16) * 40 },
    // Two pixels at the ends of one row: a second upload would save less
    // than it costs, so the row goes whole, both ends right.
    { "TwoPixelsFarApartInOneRow", [] { FillBlock(3, 3, 150, 150, 6); FillBlock(316, 316, 150, 150, 6); }, 2, 2,
      0 },
    // Changes scattered all over: a few uploads, which may overlap, and
    // fewer pixels than the whole window.
    { "ScatteredPixels",
      [] {
          for (int i = 0; i < 40; i++)
              FillBlock(i * 37 % SCREENW, i * 37 % SCREENW, i * 53 % SCREENH, i * 53 % SCREENH, 4);
      },
      2, 4 * WINDOWH, WINDOWW * WINDOWH },
};

TEST_P(PresentOf, ShowsTheLibrarysStretchAndSendsOnlyWhatChanged)
{
    GetParam().draw();
    Blit();
    const UploadCount sent = UploadsSince();
    const std::vector<unsigned long> shown = WindowPixels(), expected = Expected();
    EXPECT_EQ(CountDifferences(shown, expected), 0) << "first wrong row of the window: " << FirstWrongRow(shown, expected);
    EXPECT_GE(sent.rows, GetParam().leastRows);
    EXPECT_LE(sent.rows, GetParam().mostRows) << "in " << sent.uploads << " uploads";
    const int64_t mostPixels = GetParam().mostPixels ? GetParam().mostPixels : (int64_t)GetParam().mostRows * WINDOWW;
    EXPECT_LE(sent.bytes, mostPixels * _xwin.ximage->bits_per_pixel / 8) << "in " << sent.uploads << " uploads";
}

INSTANTIATE_TEST_SUITE_P(Present, PresentOf, testing::ValuesIn(CHANGES),
                         [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The window shown again: the driver redraws it from its own image
// ---------------------------------------------------------------------------

struct Disturbance {
    const char* name;
    void (*make)(Display* other);
};

void PrintTo(const Disturbance& disturbance, std::ostream* out)
{
    *out << disturbance.name;
}

class PresentAfter : public Present, public testing::WithParamInterface<Disturbance> {};

const Disturbance DISTURBANCES[] = {
    { "TheWindowMappedAgain",
      [](Display* other) {
          XUnmapWindow(other, _xwin.window);
          XSync(other, False);
          XMapWindow(other, _xwin.window);
      } },
    { "TheCompositorLostAndRegained",
      [](Display* other) {
          (void)other;
          XLOCK();
          XCompositeUnredirectWindow(_xwin.display, _xwin.window, CompositeRedirectAutomatic);
          XSync(_xwin.display, False);
          XCompositeRedirectWindow(_xwin.display, _xwin.window, CompositeRedirectAutomatic);
          XUNLOCK();
      } },
};

// After presents of a band each, the window is disturbed: what the server
// then shows once the exposure is handled is the whole current picture.
TEST_P(PresentAfter, TheWholePictureIsShown)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    FillRows(30, 49, 4);
    Blit();
    FillRows(150, 151, 6);
    Blit();
    GetParam().make(other);
    XSync(other, False);
    const std::vector<unsigned long> expected = Expected();
    int wrong = -1;
    for (int tries = 0; tries < 500 && wrong != 0; tries++) {
        Sleep(10);   // the pause runs the input step, which leaves the exposure to the driver
        wrong = CountDifferences(WindowPixels(), expected);
    }
    EXPECT_EQ(wrong, 0);
    XCloseDisplay(other);
}

INSTANTIATE_TEST_SUITE_P(Present, PresentAfter, testing::ValuesIn(DISTURBANCES),
                         [](const testing::TestParamInfo<Disturbance>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A present is on the server when the pause after it ends
// ---------------------------------------------------------------------------

// The library sends what was drawn only every 10 ms from its own thread:
// the pause must send it itself: nothing of it may be left in the game's
// connection when the pause ends. A round trip on that connection then
// waits for the server to carry out what it was sent (a large upload can
// be read in pieces, and a second client's request served between them),
// and a second client reads the band back. Twenty presents, so that one
// the library's thread happened to send in the pause's millisecond cannot
// pass for all.
TEST_F(Present, IsOnTheServerWhenThePauseAfterItEnds)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    int late = 0;
    for (int i = 1; i <= 20; i++) {
        FillRows(100, 119, i);
        const std::vector<unsigned long> picture = Expected();
        Blit();
        Sleep(1);
        XLOCK();
        const bool unsent = _xwin.display->bufptr != _xwin.display->buffer;
        XSync(_xwin.display, False);
        XUNLOCK();
        const std::vector<unsigned long> shown = ReadRows(other, 200, 40);
        const std::vector<unsigned long> band(picture.begin() + 200 * WINDOWW, picture.begin() + 240 * WINDOWW);
        late += unsent || shown != band;
    }
    EXPECT_EQ(late, 0) << "presents not yet on the server when the pause ended, of 20";
    XCloseDisplay(other);
}

// ---------------------------------------------------------------------------
// Presents found against the picture shown last
// ---------------------------------------------------------------------------

// Going back to an earlier picture, in part or whole, is a change like any
// other: what the last present showed is what each present is found against.
TEST_F(Present, EveryPictureOfASequenceIsShown)
{
    struct Step {
        const char* name;
        void (*draw)();
    };
    const Step steps[] = {
        { "a block", [] { FillBlock(100, 139, 50, 89, 3); } },
        { "the block undone", [] { FillBlock(100, 139, 50, 89, 0); } },
        { "the block again", [] { FillBlock(100, 139, 50, 89, 3); } },
        { "part of it undone", [] { FillBlock(110, 119, 60, 69, 0); } },
        { "its last column undone", [] { FillBlock(139, 139, 50, 89, 0); } },
        { "everything changed", [] { FillRows(0, SCREENH - 1, 7); } },
        { "everything undone", [] { FillRows(0, SCREENH - 1, 0); } },
    };
    for (const Step& step : steps) {
        step.draw();
        Blit();
        const std::vector<unsigned long> shown = WindowPixels(), expected = Expected();
        EXPECT_EQ(CountDifferences(shown, expected), 0)
            << step.name << ": first wrong row of the window: " << FirstWrongRow(shown, expected);
    }
}

// The colour each of the window's pixels shows, as the window's colour map
// gives it: at 8 bits a palette change alters the map, not the pixels.
std::vector<unsigned long> ShownColours(const std::vector<unsigned long>& pixels)
{
    std::map<unsigned long, unsigned long> colourOf;
    XLOCK();
    XWindowAttributes window;
    XGetWindowAttributes(_xwin.display, _xwin.window, &window);
    for (unsigned long pixel : pixels)
        if (!colourOf.count(pixel)) {
            XColor colour = {};
            colour.pixel = pixel;
            XQueryColor(_xwin.display, window.colormap, &colour);
            colourOf[pixel] = (unsigned long)colour.red << 32 | (unsigned long)colour.green << 16 | colour.blue;
        }
    XUNLOCK();
    std::vector<unsigned long> shown;
    for (unsigned long pixel : pixels)
        shown.push_back(colourOf[pixel]);
    return shown;
}

// A new palette shows on the picture the window already has, though the
// present after it finds no pixel of the picture changed.
TEST_F(Present, APaletteChangeReachesTheWindowWithThePictureUnchanged)
{
    const std::vector<unsigned long> expected = Expected(ShownColours(colours), 1);
    SetDistinctPalette(1);
    Blit();
    const std::vector<unsigned long> shown = ShownColours(WindowPixels());
    SetDistinctPalette();
    EXPECT_EQ(CountDifferences(shown, expected), 0) << "first wrong row of the window: " << FirstWrongRow(shown, expected);
    Blit();
    EXPECT_EQ(CountDifferences(WindowPixels(), Expected()), 0) << "with the palette back";
}

// The mode set again makes the screen and the window's image anew, empty:
// the next present sends the whole picture, though it did not change. (How
// much is sent is not counted: the window's exposure after the mode set
// may have the driver send it whole too.) Three times over, as a screen or
// image made anew may take the place in memory of the one before.
TEST_F(Present, ANewScreenAndImageAreSentTheWholePicture)
{
    for (int time = 1; time <= 3; time++) {
        SCOPED_TRACE(time);
        ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT_WINDOWED, WINDOWW, WINDOWH, 0, 0), 0);
        TieWindowMemoryToTheProgram();
        XLOCK();
        XCompositeRedirectWindow(_xwin.display, _xwin.window, CompositeRedirectAutomatic);
        XUNLOCK();
        SetDistinctPalette();
        ASSERT_GT(CountDifferences(WindowPixels(), Expected()), WINDOWW * WINDOWH / 2)
            << "the new screen must not show the picture before the present";
        Blit();
        EXPECT_EQ(CountDifferences(WindowPixels(), Expected()), 0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    InitGame();
    return RUN_ALL_TESTS();
}
