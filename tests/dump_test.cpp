// The screen dump, read back by an independent decoder (ImageMagick), and
// what it does to the files already at its name.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame_script.h"
#include "palette.h"

// When not 0, the game's mkstemps fails with this errno: a disk with no room
// for one more file, say, which a test cannot count on making.
static int mkstempsFailsWith = 0;

extern "C" int mkstemps(char* name, int suffixLength)
{
    if (mkstempsFailsWith != 0) {
        errno = mkstempsFailsWith;
        return -1;
    }
    using Mkstemps = int (*)(char*, int);
    static const auto real = reinterpret_cast<Mkstemps>(dlsym(RTLD_NEXT, "mkstemps"));
    return real(name, suffixLength);
}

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

struct stat Stat(const char* name)
{
    struct stat st = {};
    lstat(name, &st);
    return st;
}

std::string Octal(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", (unsigned)(mode & 07777));
    return text;
}

// Whoever plays: as root that is nobody, since root may write any file and
// into any folder, and the cases that need it are about what a player may not.
struct Player {
    uid_t uid;
    gid_t gid;
};

Player ThePlayer()
{
    if (geteuid() != 0)
        return { geteuid(), getegid() };
    const passwd* nobody = getpwnam("nobody");
    return nobody ? Player{ nobody->pw_uid, nobody->pw_gid } : Player{ 65534, 65534 };
}

bool BecomePlayer(const Player& player)
{
    return setgroups(0, nullptr) == 0 && setresgid(player.gid, player.gid, player.gid) == 0
        && setresuid(player.uid, player.uid, player.uid) == 0 && setuid(0) != 0;
}

// Files the test makes as root belong to the player, as the player's would.
void GiveToPlayer(const char* name)
{
    const Player player = ThePlayer();
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(name, player.uid, player.gid), 0) << name;
    }
}

// Runs a step in a child process, so that what it changes in the process
// (limits, signals, the user) ends with it; optionally as the player. Only
// the files it leaves are shared, and the virtual screen as it was.
bool InChild(const std::function<bool()>& step, bool asPlayer)
{
    const Player player = ThePlayer();   // looked up before the fork
    const pid_t pid = fork();
    if (pid == 0) {
        if (asPlayer && geteuid() == 0 && !BecomePlayer(player))
            _exit(2);
        _exit(step() ? 0 : 3);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool DumpOnce()
{
    ScreenDump();
    return true;
}

// A picture unlike the playfield for an old dump, and a larger file: no
// two pixels in a row alike, so nothing packs.
void DrawOtherPicture()
{
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            PutPixel(x, y, (uint8_t)((x + y) % 2 + 3));
}

// The dump as written right now where nothing stands in its way.
std::string AnOrdinaryDump()
{
    unlink(DUMP);
    ScreenDump();
    return Contents(DUMP);
}

// Whether the dump holds the virtual screen as it is now.
bool DumpShowsTheScreen()
{
    PALETTE game;
    get_palette(game);
    Image image;
    return Decode(DUMP, &image) && PixelsUnlike(image, Snapshot(), game) == 0;
}

class DumpTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        ClearFolder();
        ASSERT_TRUE(StrayFiles().empty()) << "the working folder is the test's own";
        umask(startMask = umask(022));
    }
    void TearDown() override
    {
        chmod(".", 0755);
        umask(startMask);
        ReadFileMask();
        SetPalette();   // the game's own colours back
        GameTest::TearDown();
    }
    static void ClearFolder()
    {
        chmod(".", 0755);
        ASSERT_EQ(std::system("rm -rf ./scrdump* ./.scrdump* ./target.txt ./second.pcx"), 0);
    }
    mode_t startMask = 022;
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

TEST_F(DumpTest, AWriteThatFailsAtAnyPointKeepsTheLastDumpWhole)
{
    DrawPlayfield();
    ScreenDump();
    const off_t size = Stat(DUMP).st_size;
    ASSERT_GT(size, 4096) << "more than the library's one buffer of writes";
    DrawOtherPicture();
    ScreenDump();
    const std::string good = Contents(DUMP);
    DrawPlayfield();
    // A file size limit cuts the write off at a chosen byte. The last bytes
    // go out in the flush that closing the file makes.
    struct Case {
        const char* name;
        rlim_t limit;
        bool written;
    };
    const Case cases[] = {
        { "the first write", 100, false },
        { "the final flush, one byte short", (rlim_t)size - 1, false },
        { "room for every byte", (rlim_t)size, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(InChild([&] {
            rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = c.limit;
            signal(SIGXFSZ, SIG_IGN);   // the write fails with EFBIG instead
            return setrlimit(RLIMIT_FSIZE, &limit) == 0 && DumpOnce();
        }, false));
        if (c.written) {
            EXPECT_TRUE(DumpShowsTheScreen());
        } else {
            EXPECT_TRUE(Contents(DUMP) == good) << "the old dump changed";
        }
        EXPECT_TRUE(StrayFiles().empty());
    }
}

TEST_F(DumpTest, ANewDumpTakesTheOldOnesModeOrTheUmasksAtStartUp)
{
    struct Case {
        const char* name;
        mode_t mask;    // the umask when the game starts
        int oldMode;    // of the dump already there, -1 for none
        mode_t mode;    // of the new dump
    };
    const Case cases[] = {
        { "first dump, umask 022", 022, -1, 0644 },
        { "first dump, umask 077", 077, -1, 0600 },
        { "old 0600 dump", 022, 0600, 0600 },
        { "old 0664 dump, a stricter umask", 077, 0664, 0664 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFolder();
        if (c.oldMode >= 0) {
            { std::ofstream(DUMP) << "old dump"; }
            ASSERT_EQ(chmod(DUMP, (mode_t)c.oldMode), 0);
        }
        umask(c.mask);
        ReadFileMask();
        umask(0);   // the mask that counts is the one read at start-up
        DrawPlayfield();
        ScreenDump();
        EXPECT_TRUE(DumpShowsTheScreen());
        EXPECT_EQ(Octal(Stat(DUMP).st_mode), Octal(c.mode));
        EXPECT_TRUE(StrayFiles().empty());
    }
}

// What the player's own dumps and folders allow, the dump run as the player.
TEST_F(DumpTest, ThePlayersPermissionsDecideWhatBecomesOfTheOldDump)
{
    enum class AtName { Nothing, Dump, DumpWithSecondName, LinkToFile };
    enum class After { Kept, Replaced, RewrittenInPlace, LinkKept, NoFile };
    struct Case {
        const char* name;
        mode_t folder;
        AtName atName;
        mode_t dumpMode;
        After after;
    };
    const Case cases[] = {
        { "read-only dump, writable folder", 0777, AtName::Dump, 0444, After::Kept },
        { "read-only dump, unwritable folder", 0555, AtName::Dump, 0444, After::Kept },
        { "writable dump, writable folder", 0777, AtName::Dump, 0640, After::Replaced },
        { "writable dump, unwritable folder", 0555, AtName::Dump, 0640, After::RewrittenInPlace },
        { "dump with a second name, unwritable folder", 0555, AtName::DumpWithSecondName, 0640, After::Kept },
        { "link to a writable file, unwritable folder", 0555, AtName::LinkToFile, 0, After::LinkKept },
        { "nothing, unwritable folder", 0555, AtName::Nothing, 0, After::NoFile },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFolder();
        std::vector<std::string> others;
        if (c.atName == AtName::Dump || c.atName == AtName::DumpWithSecondName) {
            DrawOtherPicture();
            ScreenDump();
            GiveToPlayer(DUMP);
            ASSERT_EQ(chmod(DUMP, c.dumpMode), 0);
        }
        if (c.atName == AtName::DumpWithSecondName) {
            ASSERT_EQ(link(DUMP, "second.pcx"), 0);
            others = { "second.pcx" };
        }
        if (c.atName == AtName::LinkToFile) {
            { std::ofstream("target.txt") << "not a picture"; }
            GiveToPlayer("target.txt");
            ASSERT_EQ(symlink("target.txt", DUMP), 0);
            others = { "target.txt" };
        }
        const struct stat before = Stat(DUMP);
        const std::string good = Contents(DUMP);
        DrawPlayfield();
        ASSERT_EQ(chmod(".", c.folder), 0);
        ASSERT_TRUE(InChild(DumpOnce, true)) << "as the player";
        chmod(".", 0755);
        const struct stat after = Stat(DUMP);
        switch (c.after) {
        case After::Kept:
            EXPECT_TRUE(Contents(DUMP) == good) << "the old dump changed";
            EXPECT_EQ(after.st_ino, before.st_ino);
            break;
        case After::Replaced:
            EXPECT_TRUE(DumpShowsTheScreen());
            EXPECT_NE(after.st_ino, before.st_ino);
            break;
        case After::RewrittenInPlace:
        {
            EXPECT_EQ(after.st_ino, before.st_ino);
            const std::string inPlace = Contents(DUMP);
            EXPECT_TRUE(inPlace == AnOrdinaryDump()) << "the new dump and nothing of the larger old one";
            break;
        }
        case After::LinkKept:
            EXPECT_TRUE(S_ISLNK(after.st_mode));
            EXPECT_EQ(Contents("target.txt"), "not a picture");
            break;
        case After::NoFile:
            EXPECT_NE(access(DUMP, F_OK), 0);
            break;
        }
        if (c.atName == AtName::Dump) {
            EXPECT_EQ(Octal(after.st_mode), Octal(c.dumpMode));
        }
        std::vector<std::string> strays = StrayFiles();
        std::sort(strays.begin(), strays.end());
        EXPECT_EQ(strays, others) << "nothing left beside the dump";
    }
}

// Rewriting the old dump in place loses it if that write fails, so it is
// done only for a folder that refuses new files, never when the new file
// could not be made for another reason.
TEST_F(DumpTest, OnlyAFolderThatRefusesTheNewFileHasTheOldDumpRewrittenInPlace)
{
    struct Case {
        const char* name;
        int error;        // why no temporary file could be made
        bool inPlace;
    };
    const Case cases[] = {
        { "no room for another file", ENOSPC, false },
        { "the player's quota used up", EDQUOT, false },
        { "no descriptor to spare", EMFILE, false },
        { "the folder refuses the player", EACCES, true },
        { "the folder forbids new files", EPERM, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFolder();
        DrawOtherPicture();
        ScreenDump();
        const struct stat before = Stat(DUMP);
        const std::string good = Contents(DUMP);
        DrawPlayfield();
        mkstempsFailsWith = c.error;
        ScreenDump();
        mkstempsFailsWith = 0;
        EXPECT_EQ(Stat(DUMP).st_ino, before.st_ino);
        if (c.inPlace) {
            const std::string inPlace = Contents(DUMP);
            EXPECT_TRUE(inPlace == AnOrdinaryDump()) << "the new dump, in place of the old";
        } else {
            EXPECT_TRUE(Contents(DUMP) == good) << "the old dump changed";
        }
        EXPECT_TRUE(StrayFiles().empty());
    }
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
