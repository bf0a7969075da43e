// The title screen: the picture file as one table of cases, then the key
// wait, with the keys changed from a second thread while it polls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "font.h"
#include "game_fixture.h"

namespace {

using Expected = std::function<int(int k)>;   // colour of pixel k = y * 320 + x; -1: the text title

char Digit(int line, int column)
{
    return (char)('0' + (line * 3 + column) % 5);
}

std::string Lines(const char* lineEnd)
{
    std::string s;
    for (int line = 0; line < SCREENH; line++) {
        for (int column = 0; column < SCREENW; column++)
            s += Digit(line, column);
        s += lineEnd;
    }
    return s;
}

// Every line break takes a pixel, so each line starts one pixel further on.
int LinesPicture(int k)
{
    const int line = k / (SCREENW + 1), column = k % (SCREENW + 1);
    return column == SCREENW ? 218 : Digit(line, column) - '0';
}

// The first pixels as listed, then the last of them repeated.
Expected Starts(std::vector<int> first)
{
    return [first](int k) { return first[std::min<size_t>(k, first.size() - 1)]; };
}

struct TitleCase {
    const char* name;
    bool hasFile;
    std::string contents;
    Expected expected;
};

std::vector<uint8_t> TextTitle()
{
    ClearVirscr(0x01010101);
    PrintString("R O R U V I R", SCREENW / 2 - 13 * 4, 80, 0, 0);
    PrintString("PRESS ENTER TO PLAY", SCREENW / 2 - 19 * 4, 100, 0, 2);
    return Snapshot();
}

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<bool> returned{ false };   // the title screen on the main thread is done

// Runs the title screen here while `script` changes keys on a second
// thread. A wait that is still going on 3 s after the script is ended by
// releasing the quit keys and pressing ENTER; false when that was needed.
bool RunTitle(std::function<void()> script = [] {})
{
    returned = false;
    bool rescued = false;
    std::thread player([&] {
        script();
        for (int i = 0; i < 300 && !returned; i++)
            Pause(10);
        if (!returned) {
            rescued = true;
            for (int k : { KEY_ESC, KEY_Q, KEY_X, KEY_ALT, KEY_F4 })
                key[k] = 0;
            key[KEY_ENTER] = -1;
        }
    });
    TitleScreen();
    returned = true;
    player.join();
    return !rescued;
}

class TitlePicture : public GameTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(TitlePicture, EveryCharacterReadIsOnePixel)
{
    const TitleCase& c = GetParam();
    unlink("title.raw");
    if (c.hasFile)
        std::ofstream("title.raw", std::ios::binary) << c.contents;
    std::vector<uint8_t> expected;
    if (c.expected(0) < 0) {
        expected = TextTitle();
    } else {
        for (int k = 0; k < SCREENW * SCREENH; k++)
            expected.push_back((uint8_t)c.expected(k));
    }
    ClearVirscr(0x04040404);
    runGame = true;
    key[KEY_ENTER] = -1;   // so that the wait returns at once
    EXPECT_TRUE(RunTitle());
    unlink("title.raw");

    const std::vector<uint8_t> shown = Snapshot();
    int differ = 0, firstDiffer = -1;
    for (int k = 0; k < SCREENW * SCREENH; k++)
        if (shown[k] != expected[k] && differ++ == 0)
            firstDiffer = k;
    EXPECT_EQ(differ, 0) << "first at x " << firstDiffer % SCREENW << " y " << firstDiffer / SCREENW
                         << ": " << (firstDiffer < 0 ? 0 : (int)shown[firstDiffer]);
    int windowDiffer = 0;
    for (int y = 0; y < SCREENH * 2; y++)
        for (int x = 0; x < SCREENW * 2; x++)
            windowDiffer += getpixel(screen, x, y) != shown[(y / 2) * SCREENW + x / 2];
    EXPECT_EQ(windowDiffer, 0) << "the window shows the title doubled";
    EXPECT_TRUE(runGame);
}

std::string LongPicture()
{
    std::string s;
    for (int k = 0; k < SCREENW * SCREENH; k++)
        s += (char)('0' + (k / SCREENW + k % 7) % 5);
    return s + std::string(5000, '4');
}

const Expected TEXT_TITLE = [](int) { return -1; };

INSTANTIATE_TEST_SUITE_P(Files, TitlePicture, ::testing::Values(
    TitleCase{ "NoFile", false, "", TEXT_TITLE },
    TitleCase{ "SingleThree", true, "3", Starts({ 3 }) },
    TitleCase{ "ShortFileRepeatsItsLastCharacter", true, "0123", Starts({ 0, 1, 2, 3 }) },
    TitleCase{ "SpacesAndOtherCharactersArePixels", true, " \xff" "2", Starts({ 240, 207, 2 }) },
    TitleCase{ "LinesEndedByLineFeed", true, Lines("\n"), LinesPicture },
    TitleCase{ "CarriageReturnLineFeedIsOnePixel", true, Lines("\r\n"), LinesPicture },
    TitleCase{ "LoneCarriageReturnIsAPixel", true, "1\r2", Starts({ 1, 221, 2 }) },
    TitleCase{ "CarriageReturnAtTheEnd", true, "1\r", Starts({ 1, 221 }) },
    TitleCase{ "Code26EndsTheData", true, "12\x1a" "34", Starts({ 1, 2 }) },
    TitleCase{ "LongerFileUsesTheFirst64000", true, LongPicture(),
               [](int k) { return (k / SCREENW + k % 7) % 5; } },
    // A file with no data at all shows the text title.
    TitleCase{ "EmptyFile", true, "", TEXT_TITLE },
    TitleCase{ "Code26First", true, "\x1a" "3", TEXT_TITLE }),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// --- The key wait ----------------------------------------------------------

class KeyWait : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        unlink("title.raw");
        runGame = true;
    }
};

TEST_F(KeyWait, AQuitKeyHeldAtEntryCountsOnlyAfterBeingReleased)
{
    key[KEY_ESC] = -1;
    bool whileHeld = true, afterRelease = true, afterPress = false;
    RunTitle([&] {
        Pause(50);
        whileHeld = returned;
        key[KEY_ESC] = 0;
        Pause(30);
        afterRelease = returned;
        key[KEY_Q] = -1;
        for (int i = 0; i < 600 && !returned; i++)
            Pause(5);
        afterPress = returned;
    });
    EXPECT_FALSE(whileHeld);
    EXPECT_FALSE(afterRelease);
    EXPECT_TRUE(afterPress);
    EXPECT_FALSE(runGame);
}

TEST_F(KeyWait, AStartKeyLeavesAtOnceEvenWhileAQuitKeyIsHeld)
{
    for (int start : { KEY_ENTER, KEY_SPACE }) {
        ReleaseAllKeys();
        key[KEY_ESC] = -1;
        key[start] = -1;
        EXPECT_TRUE(RunTitle());
        EXPECT_TRUE(runGame);
    }
    // Pressed later, with the quit key still held from before.
    ReleaseAllKeys();
    key[KEY_X] = -1;
    EXPECT_TRUE(RunTitle([] {
        Pause(30);
        key[KEY_SPACE] = -1;
    }));
    EXPECT_TRUE(runGame);
}

TEST_F(KeyWait, AltAloneAndF4AloneAreNoQuitKeys)
{
    bool afterAlt = true, afterF4 = true;
    RunTitle([&] {
        Pause(20);
        key[KEY_F4] = -1;
        Pause(30);
        afterF4 = returned;
        // F4 goes up before Alt goes down, and a pass reads Alt before F4:
        // however late a pass runs, it never finds both down.
        key[KEY_F4] = 0;
        key[KEY_ALT] = -1;
        Pause(30);
        afterAlt = returned;
        key[KEY_F4] = -1;   // now both
    });
    EXPECT_FALSE(afterAlt);
    EXPECT_FALSE(afterF4);
    EXPECT_FALSE(runGame);
}

// One pass after another with the keys of each pass given: what each pass
// leaves, h still waiting with the quit keys held, a still waiting and armed,
// S the wait over to start a round, Q the wait over to quit.
struct PassCase {
    const char* name;
    int request;                 // before the first pass: 0 none, -1 the close button, else a signal raised
    std::vector<std::vector<int>> passes;
    const char* after;           // one letter per pass
};

class KeyWaitPasses : public KeyWait, public ::testing::WithParamInterface<PassCase> {};

TEST_P(KeyWaitPasses, EachPassFollowsTheHeldAndArmedStates)
{
    const PassCase& c = GetParam();
    RequestQuit(c.request);
    bool quitKeysHeld = true;
    std::string after;
    for (const std::vector<int>& keys : c.passes) {
        ReleaseAllKeys();
        for (int k : keys)
            key[k] = -1;
        runGame = true;
        const bool over = KeyWaitPass(&quitKeysHeld);
        after += over ? (runGame ? 'S' : 'Q') : (quitKeysHeld ? 'h' : 'a');
        if (over)
            break;
    }
    EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(States, KeyWaitPasses, ::testing::Values(
    PassCase{ "QuitKeyHeldStaysHeld", 0, { { KEY_ESC }, { KEY_Q }, { KEY_ALT, KEY_F4 } }, "hhh" },
    PassCase{ "HeldQuitAndStartStart", 0, { { KEY_ESC }, { KEY_ESC, KEY_ENTER } }, "hS" },
    PassCase{ "ReleaseArmsInThatPass", 0, { { KEY_X }, {}, {} }, "haa" },
    PassCase{ "ReleaseWithAStartKeyStarts", 0, { { KEY_X }, { KEY_SPACE } }, "hS" },
    PassCase{ "AltLeftOfAltF4ArmsIt", 0, { { KEY_ALT, KEY_F4 }, { KEY_ALT } }, "ha" },
    PassCase{ "NoKeyAtEntryArms", 0, { {} }, "a" },
    PassCase{ "ArmedQuitKeyQuits", 0, { {}, { KEY_Q } }, "aQ" },
    PassCase{ "ArmedQuitAndStartTogetherQuit", 0, { {}, { KEY_ESC, KEY_ENTER } }, "aQ" },
    PassCase{ "ArmedAltF4AndSpaceQuit", 0, { {}, { KEY_ALT, KEY_F4, KEY_SPACE } }, "aQ" },
    PassCase{ "ArmedAltAloneAndF4AloneWait", 0, { {}, { KEY_ALT }, { KEY_F4 } }, "aaa" },
    PassCase{ "ArmedStartKeyStarts", 0, { {}, { KEY_ENTER } }, "aS" },
    // A request from outside quits in the first pass, whatever the keys.
    PassCase{ "CloseButtonBeatsAStartKey", -1, { { KEY_ENTER } }, "Q" },
    PassCase{ "SigtermWhileAQuitKeyIsHeld", SIGTERM, { { KEY_ESC } }, "Q" },
    PassCase{ "SigintWithNoKey", SIGINT, { {} }, "Q" },
    PassCase{ "SighupWithAStartKey", SIGHUP, { { KEY_SPACE } }, "Q" },
    PassCase{ "SigquitWhileXIsHeld", SIGQUIT, { { KEY_X } }, "Q" }),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST_F(KeyWait, ARequestDuringTheWaitEndsItAndOneBeforeItDrawsNothing)
{
    // The close button is handled on the library's thread, here a second one.
    key[KEY_ESC] = -1;
    EXPECT_TRUE(RunTitle([] {
        Pause(30);
        CloseButtonPressed();
    }));
    EXPECT_FALSE(runGame);

    ClearVirscr(0x04040404);
    runGame = true;
    key[KEY_ENTER] = -1;
    EXPECT_TRUE(RunTitle());
    EXPECT_FALSE(runGame) << "a start key does not outweigh the pending request";
    const std::vector<uint8_t> shown = Snapshot();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 4), SCREENW * SCREENH) << "the title was drawn";
}

}  // namespace
