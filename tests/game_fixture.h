// Shared set-up for tests that need the real game: InitGame runs once per
// test binary (it opens the real window, so an X display is needed), and
// every test starts from a fresh round with no key down and the scripted
// platform reset.
#pragma once

#include <csignal>
#include <cstring>
#include <vector>
#include <allegro.h>
#include <gtest/gtest.h>

#include "game.h"
#include "graphics.h"
#include "shape.h"
#include "test_platform.h"

class GameEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ResetTestPlatform();
        InitGame();
    }
};

inline void ReleaseAllKeys()
{
    for (int i = 0; i < KEY_MAX; i++)
        key[i] = 0;
}

class GameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReleaseAllKeys();
        ResetTestPlatform();
        InitRound();
    }
    void TearDown() override
    {
        ReleaseAllKeys();
        testSleepHook = nullptr;
        // A request to end the program stays until the program ends; a test
        // that made one takes it back.
        quitSignal = 0;
        closeRequested = false;
    }
};

// A request to end the program from outside the keyboard: -1 the window's
// close button, a signal number that signal raised, 0 none.
inline void RequestQuit(int request)
{
    if (request < 0)
        CloseButtonPressed();
    else if (request > 0)
        raise(request);
}

// Fills the board from a picture of 20 rows, '#' a locked cell (2), '.'
// empty, a digit that value; rows missing at the top are empty.
inline void SetBoard(const std::vector<const char*>& rows)
{
    memset(world, 0, 200);
    int r = 20 - (int)rows.size();
    for (const char* row : rows) {
        for (int c = 0; c < 10; c++) {
            char ch = row[c];
            world[r * 10 + c] = ch == '#' ? 2 : (ch >= '1' && ch <= '9') ? (uint8_t)(ch - '0') : 0;
        }
        r++;
    }
}

// Every pixel of the virtual screen, row by row.
inline std::vector<uint8_t> Snapshot()
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            pixels.push_back(GetPixel(x, y));
    return pixels;
}
