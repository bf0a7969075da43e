// Feeds arbitrary bytes to the title screen as "title.raw" and checks the
// picture against a decoding of our own: every byte a pixel, CR LF read as
// LF, code 26 the end of the data, a short file repeating its last
// character, and the text title when the file holds no character at all.
// Needs an X display: the game opens its real window once.
#include <allegro.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "game.h"
#include "graphics.h"

namespace {

// The characters the game should read from the file, in text mode.
std::vector<uint8_t> TextModeCharacters(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> chars;
    for (size_t i = 0; i < size && chars.size() < SCREENW * SCREENH; i++) {
        if (data[i] == 26)
            break;
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')
            continue;   // the LF that follows stands for both
        chars.push_back(data[i]);
    }
    return chars;
}

[[noreturn]] void Fail(const char* what, int x, int y)
{
    fprintf(stderr, "title_fuzz: %s at (%d, %d)\n", what, x, y);
    abort();
}

void CheckPicture(const std::vector<uint8_t>& chars)
{
    for (int y = 0; y < SCREENH; y++) {
        for (int x = 0; x < SCREENW; x++) {
            const size_t i = (size_t)y * SCREENW + x;
            const uint8_t ch = i < chars.size() ? chars[i] : chars.back();
            if (GetPixel(x, y) != (uint8_t)(ch - 48))
                Fail("pixel differs from the file", x, y);
        }
    }
}

// The text title: background, the name in colour 0 and the prompt in 2.
void CheckTextTitle()
{
    int background = 0;
    for (int y = 0; y < SCREENH; y++) {
        for (int x = 0; x < SCREENW; x++) {
            const uint8_t p = GetPixel(x, y);
            if (p != 0 && p != 1 && p != 2)
                Fail("colour foreign to the text title", x, y);
            background += p == 1;
        }
    }
    if (GetPixel(0, 0) != 1 || background < SCREENW * SCREENH * 9 / 10)
        Fail("text title without its background", 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitGame();
    // The library catches the deadly signals to close its window; hand them
    // back, so that the fuzzer sees a crash and saves the input that made it.
    for (int sig : { SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE })
        signal(sig, SIG_DFL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = fopen("title.raw", "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        fprintf(stderr, "title_fuzz: cannot write title.raw here\n");
        abort();
    }
    key[KEY_ENTER] = 1;   // the wait returns in its first pass
    TitleScreen();
    if (!runGame)
        Fail("a start key that quit the game", 0, 0);

    const std::vector<uint8_t> chars = TextModeCharacters(data, size);
    if (chars.empty())
        CheckTextTitle();
    else
        CheckPicture(chars);
    return 0;
}
