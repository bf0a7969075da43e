// The title-picture tool, run as a player runs it: PNGs made here go in,
// the title.raw that comes out is read back, and finally shown by the game.
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "game_fixture.h"
#include "graphics.h"
#include "palette.h"

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

using Painter = std::function<Rgba(int x, int y)>;

void WritePng(const std::string& path, int width, int height, const Painter& paint)
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const Rgba p = paint(x, y);
            pixels.insert(pixels.end(), { p.r, p.g, p.b, p.a });
        }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)width;
    image.height = (png_uint_32)height;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
}

int RunTool(const std::string& arguments)
{
    const std::string command = std::string(PNG2TITLE) + " " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the player sees of a run: its status and both streams apart.
struct ToolRun {
    int status;
    std::string out, err;
};

ToolRun RunToolSeen(const std::string& arguments)
{
    const std::string command = std::string(PNG2TITLE) + " " + arguments + " >tool.out 2>tool.err";
    const int status = std::system(command.c_str());
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile("tool.out"), ReadFile("tool.err") };
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Every character of the title, checked against the digit expected there;
// stops at the first few mismatches so a wrong picture stays readable.
void ExpectTitle(const std::string& title, const std::function<char(int x, int y)>& expected)
{
    ASSERT_EQ(title.size(), 64000u);
    int wrong = 0;
    for (int y = 0; y < 200 && wrong < 5; y++)
        for (int x = 0; x < 320 && wrong < 5; x++) {
            const char got = title[(size_t)y * 320 + x];
            const char want = expected(x, y);
            if (got != want) {
                ADD_FAILURE() << "at (" << x << ", " << y << ") got '" << got << "', want '" << want << "'";
                wrong++;
            }
        }
}

Rgba Opaque(int r, int g, int b)
{
    return { (uint8_t)r, (uint8_t)g, (uint8_t)b, 255 };
}

// Colours the game's window shows, near misses, and colours outside the
// palette, each with the digit it must become.
struct ColourCase {
    Rgba colour;
    char digit;
};

const ColourCase COLOUR_CASES[] = {
    { Opaque(0, 0, 0), '0' },
    { Opaque(239, 235, 190), '1' },     // cream as the window shows it
    { Opaque(40, 138, 48), '2' },       // green
    { Opaque(186, 211, 158), '3' },     // grey-green
    { Opaque(190, 48, 48), '4' },       // red
    { Opaque(30, 30, 30), '0' },        // dark grey is black
    { Opaque(255, 255, 255), '1' },     // white is nearest the cream
    { Opaque(255, 0, 0), '4' },
    { Opaque(0, 255, 0), '2' },
    { Opaque(170, 200, 150), '3' },
    { { 0, 0, 0, 0 }, '1' },            // transparent shows the cream background
    { { 190, 48, 48, 0 }, '1' },        // even where its colour is red
};
const int COLOUR_COUNT = sizeof COLOUR_CASES / sizeof COLOUR_CASES[0];

const ColourCase& CaseAt(int x, int y)
{
    return COLOUR_CASES[(x * 7 + y * 3) % COLOUR_COUNT];
}

TEST(TitleTool, PictureOfTitleSizeMapsEveryPixelToTheNearestColour)
{
    WritePng("colours.png", 320, 200, [](int x, int y) { return CaseAt(x, y).colour; });
    ASSERT_EQ(RunTool("colours.png colours.raw"), 0);
    ExpectTitle(ReadFile("colours.raw"), [](int x, int y) { return CaseAt(x, y).digit; });
}

TEST(TitleTool, WritesTitleRawInTheCurrentFolderByDefault)
{
    remove("title.raw");
    WritePng("red.png", 320, 200, [](int, int) { return Opaque(190, 48, 48); });
    ASSERT_EQ(RunTool("red.png"), 0);
    EXPECT_EQ(ReadFile("title.raw"), std::string(64000, '4'));
}

// Four vertical bands: green, black, red, green, each a quarter of the width.
Rgba Bands(int x, int width)
{
    const int band = x * 4 / width;
    return band == 1 ? Opaque(0, 0, 0) : band == 2 ? Opaque(190, 48, 48) : Opaque(40, 138, 48);
}

char BandDigit(int x, int width)
{
    const int band = x * 4 / width;
    return band == 1 ? '0' : band == 2 ? '4' : '2';
}

struct ScaleCase {
    const char* name;
    int width, height;
    bool crop;
    Painter paint;
    std::function<char(int x, int y)> expected;
};

TEST(TitleTool, ScalesFitsAndCropsToTheTitle)
{
    auto checker = [](int x, int y) { return (x + y) % 2 ? Opaque(190, 48, 48) : Opaque(0, 0, 0); };
    auto checkerDigit = [](int x, int y) { return (x + y) % 2 ? '4' : '0'; };
    const ScaleCase cases[] = {
        // Half size: every pixel becomes a 2 x 2 block.
        { "enlarged", 160, 100, false, checker, [&](int x, int y) { return checkerDigit(x / 2, y / 2); } },
        // Double size in 2 x 2 blocks: every block becomes one pixel.
        { "shrunk", 640, 400, false, [&](int x, int y) { return checker(x / 2, y / 2); }, checkerDigit },
        // A square fits as 200 x 200 in the middle, cream bars on both sides.
        { "square fitted", 100, 100, false, [](int, int) { return Opaque(190, 48, 48); },
          [](int x, int) { return x >= 60 && x < 260 ? '4' : '1'; } },
        // Too wide, fitted: halved to 320 x 100, cream bars above and below.
        { "wide fitted", 640, 200, false, [](int x, int) { return Bands(x, 640); },
          [](int x, int y) { return y >= 50 && y < 150 ? BandDigit(x, 320) : '1'; } },
        // Too wide, cropped: the middle 320 columns as they are, the outer
        // green bands cut away.
        { "wide cropped", 640, 200, true, [](int x, int) { return Bands(x, 640); },
          [](int x, int) { return x < 160 ? '0' : '4'; } },
        // Too tall, cropped: scaled to 320 wide, the middle 200 rows kept.
        // The black ends would show if the wrong rows were kept.
        { "tall cropped", 160, 400, true,
          [](int, int y) { return y < 150 || y >= 250 ? Opaque(0, 0, 0) : y < 200 ? Opaque(40, 138, 48) : Opaque(190, 48, 48); },
          [](int, int y) { return y < 100 ? '2' : '4'; } },
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        WritePng("scaled.png", c.width, c.height, c.paint);
        ASSERT_EQ(RunTool(std::string(c.crop ? "--crop " : "") + "scaled.png scaled.raw"), 0);
        ExpectTitle(ReadFile("scaled.raw"), c.expected);
    }
}

TEST(TitleTool, BadInputFailsAndLeavesTheOldTitleAlone)
{
    {
        std::ofstream("notapng.png") << "just text, no picture";
    }
    WritePng("good.png", 320, 200, [](int, int) { return Opaque(0, 0, 0); });
    const char* cases[] = {
        "missing.png kept.raw",
        "notapng.png kept.raw",
        "good.png no-such-folder/kept.raw",
        "--sideways good.png kept.raw",
        "",
    };
    for (const char* arguments : cases) {
        SCOPED_TRACE(arguments);
        std::ofstream("kept.raw") << "old picture";
        EXPECT_NE(RunTool(arguments), 0);
        EXPECT_EQ(ReadFile("kept.raw"), "old picture");
    }
}

TEST(TitleTool, HelpGoesToStandardOutputAndSucceedsAWrongOptionFails)
{
    struct Case {
        const char* arguments;
        int status;
        bool usageOnStdout;
    };
    const Case cases[] = {
        { "--help", 0, true },
        { "-h", 0, true },
        { "--crop --help picture.png", 0, true },
        { "--sideways picture.png", 2, false },
        { "", 2, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        remove("title.raw");
        const ToolRun run = RunToolSeen(c.arguments);
        EXPECT_EQ(run.status, c.status);
        const std::string& usage = c.usageOnStdout ? run.out : run.err;
        const std::string& other = c.usageOnStdout ? run.err : run.out;
        EXPECT_EQ(usage.rfind("usage: png2title [--crop] input.png [output.raw]\n", 0), 0u) << usage;
        EXPECT_EQ(other, "");
        EXPECT_FALSE(Exists("title.raw"));
    }
}

TEST(TitleTool, SaysWhatItWroteAndItsFullPath)
{
    mkdir("pictures", 0755);
    WritePng("red.png", 320, 200, [](int, int) { return Opaque(190, 48, 48); });
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const struct {
        const char* arguments;
        std::string message;
    } cases[] = {
        { "red.png pictures/title.raw",
          "png2title: wrote the 320 x 200 title picture (fitted) to " + std::string(here) + "/pictures/title.raw\n" },
        { "--crop red.png",
          "png2title: wrote the 320 x 200 title picture (cropped to fill) to " + std::string(here) + "/title.raw\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = RunToolSeen(c.arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.message);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(ReadFile("pictures/title.raw"), std::string(64000, '4'));
}

// The tool writes beside the target and renames; a failure at either step
// must name the path the user gave and leave no temporary file behind.
TEST(TitleTool, AFailedWriteNamesTheUsersPathAndLeavesNoTemporaryFile)
{
    WritePng("good.png", 320, 200, [](int, int) { return Opaque(0, 0, 0); });
    mkdir("a-folder", 0755);
    const struct {
        const char* target;
        const char* reason;
    } cases[] = {
        { "no-such-folder/title.raw", "No such file or directory" },   // the temporary file cannot be made
        { "a-folder", "Is a directory" },                              // the rename over the target fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const ToolRun run = RunToolSeen(std::string("good.png ") + c.target);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "png2title: cannot write " + std::string(c.target) + ": " + c.reason + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(Exists(std::string(c.target) + ".tmp"));
    }
}

// The tool's output, put where the game looks for it, is the picture the
// title screen shows: one pixel per character, nothing shifted, the game's
// own palette giving back the same indices.
class TitleToolInGame : public GameTest {};

TEST_F(TitleToolInGame, TheTitleScreenShowsTheConvertedPicture)
{
    auto index = [](int x, int y) { return (x / 8 + y / 5 * 3) % 5; };
    WritePng("game.png", 320, 200, [&](int x, int y) {
        const RGB& c = palette[index(x, y)];
        return Opaque(c.r * 255 / 63, c.g * 255 / 63, c.b * 255 / 63);
    });
    ASSERT_EQ(RunTool("game.png title.raw"), 0);
    key[KEY_ENTER] = 1;   // lets the title screen return once drawn
    TitleScreen();
    EXPECT_TRUE(runGame);
    int wrong = 0;
    for (int y = 0; y < SCREENH && wrong < 5; y++)
        for (int x = 0; x < SCREENW && wrong < 5; x++)
            if (GetPixel(x, y) != index(x, y)) {
                ADD_FAILURE() << "at (" << x << ", " << y << ") shown " << (int)GetPixel(x, y) << ", want " << index(x, y);
                wrong++;
            }
    remove("title.raw");
}

}  // namespace
