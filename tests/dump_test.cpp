// The screen dump, read back by an independent decoder (ImageMagick), and
// what it does to the files already at its name.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frame_script.h"
#include "palette.h"

namespace {

const char* const DUMP = "scrdump.pcx";

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;   // 8 bits a component
};

// Decodes a picture file with ImageMagick into raw RGB; false if it cannot.
bool Decode(const char* file, Image* image)
{
    const std::string ppm = std::string(file) + ".ppm";
    const std::string command = std::string("convert '") + file + "' -depth 8 'ppm:" + ppm + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> image->width >> image->height >> maxval;
    in.get();
    image->rgb.assign(std::istreambuf_iterator<char>(in), {});
    unlink(ppm.c_str());
    return magic == "P6" && maxval == 255 && image->rgb.size() == (size_t)image->width * image->height * 3;
}

// How many pixels of the image are not the virtual screen's pixel seen
// through the palette. The file holds 8-bit components and the palette
// 6-bit ones: the top six bits must match.
int PixelsUnlike(const Image& image, const std::vector<uint8_t>& indices, const PALETTE pal)
{
    int unlike = 0;
    for (int i = 0; i < SCREENW * SCREENH; i++) {
        const RGB& c = pal[indices[i]];
        const uint8_t* p = &image.rgb[i * 3];
        unlike += (p[0] >> 2) != c.r || (p[1] >> 2) != c.g || (p[2] >> 2) != c.b;
    }
    return unlike;
}

// Names in the working folder other than the dump itself.
std::vector<std::string> StrayFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    while (dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != DUMP)
            names.push_back(n);
    }
    closedir(dir);
    return names;
}

bool IsRegularFile(const char* name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

std::string Contents(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DumpTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        std::system("rm -rf ./scrdump* ./target.txt");
        ASSERT_TRUE(StrayFiles().empty()) << "the working folder is the test's own";
    }
    void TearDown() override
    {
        SetPalette();   // the game's own colours back
        GameTest::TearDown();
    }
};

TEST_F(DumpTest, PlayfieldDumpDecodesToTheScreenThroughTheGamePalette)
{
    SetBoard({ "..1.2.3.4.", "#########." });
    DrawPlayfield();
    ScreenDump();
    Image image;
    ASSERT_TRUE(Decode(DUMP, &image));
    EXPECT_EQ(image.width, SCREENW);
    EXPECT_EQ(image.height, SCREENH);
    PALETTE game;
    get_palette(game);
    EXPECT_EQ(game[1].r, palette[1].r);
    EXPECT_EQ(PixelsUnlike(image, Snapshot(), game), 0);
    EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(DumpTest, EveryIndexMapsToItsOwnPaletteEntry)
{
    // A palette of 256 distinct colours, so that any mixed-up index shows.
    PALETTE distinct;
    for (int i = 0; i < 256; i++) {
        distinct[i].r = (unsigned char)(i & 63);
        distinct[i].g = (unsigned char)(63 - (i & 63));
        distinct[i].b = (unsigned char)((i >> 6) * 21);
        distinct[i].filler = 0;
    }
    set_palette(distinct);
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            PutPixel(x, y, (uint8_t)(x + y * 7));
    ScreenDump();
    Image image;
    ASSERT_TRUE(Decode(DUMP, &image));
    EXPECT_EQ(PixelsUnlike(image, Snapshot(), distinct), 0);
}

TEST_F(DumpTest, ALinkAtTheNameIsReplacedAndItsTargetLeftAlone)
{
    { std::ofstream("target.txt") << "not a picture"; }
    ASSERT_EQ(symlink("target.txt", DUMP), 0);
    DrawPlayfield();
    ScreenDump();
    EXPECT_EQ(Contents("target.txt"), "not a picture");
    EXPECT_TRUE(IsRegularFile(DUMP));
    Image image;
    EXPECT_TRUE(Decode(DUMP, &image));
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{ "target.txt" });
}

TEST_F(DumpTest, ADumpThatCannotBeWrittenLeavesNothingBehindAndPlayGoesOn)
{
    // A folder at the dump's name: the finished dump cannot take its place.
    ASSERT_EQ(mkdir(DUMP, 0755), 0);
    { std::ofstream(std::string(DUMP) + "/inside.txt") << "kept"; }
    DrawPlayfield();
    const int frames = PlayFrames(Repeat(3, { KEY_P }));
    EXPECT_EQ(frames, 3);
    struct stat st;
    ASSERT_EQ(lstat(DUMP, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Contents("scrdump.pcx/inside.txt"), "kept");
    EXPECT_TRUE(StrayFiles().empty()) << "no half-written temporary dump";
}

TEST_F(DumpTest, AnUnwritableFolderGetsNoFileAndKeepsTheLastDump)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    DrawPlayfield();
    ScreenDump();
    const std::string good = Contents(DUMP);
    ASSERT_FALSE(good.empty());
    ClearVirscr(0x04040404);
    ASSERT_EQ(chmod(".", 0555), 0);
    ScreenDump();
    chmod(".", 0755);
    EXPECT_EQ(Contents(DUMP), good);
    EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(DumpTest, HoldingPDumpsEveryFrameThePictureOfTheLastRedraw)
{
    ClearVirscr(0x03030303);   // what the window showed before the round
    const std::vector<uint8_t> before = Snapshot();
    PALETTE game;
    get_palette(game);
    std::vector<int> unlikeBefore, unlikeLastRedraw;
    std::vector<bool> written;
    std::vector<uint8_t> lastPicture = before;
    // Frame 1 steps right and redraws after its dump; frames 2 and 3 change
    // nothing; P is up in frame 4.
    PlayFrames({ { KEY_P, KEY_RIGHT }, { KEY_P }, { KEY_P }, {} }, [&](int) {
        Image image;
        written.push_back(Decode(DUMP, &image));
        if (written.back()) {
            unlikeLastRedraw.push_back(PixelsUnlike(image, lastPicture, game));
            unlikeBefore.push_back(PixelsUnlike(image, before, game));
        }
        unlink(DUMP);
        lastPicture = Snapshot();
    });
    EXPECT_EQ(written, (std::vector<bool>{ true, true, true, false }));
    ASSERT_EQ(unlikeLastRedraw.size(), 3u);
    EXPECT_EQ(unlikeLastRedraw, (std::vector<int>{ 0, 0, 0 }));
    EXPECT_EQ(unlikeBefore[0], 0) << "frame 1's dump comes before its redraw";
    EXPECT_GT(unlikeBefore[1], 1000) << "frame 2's dump holds frame 1's redraw";
}

}  // namespace
