// One whole scripted session through the real start-up and shutdown, the
// way main runs it: the title picture, a round played until the stack
// reaches the top (rows cleared, a screen dump written), the text title,
// a quit, shutdown. It is a program of its own so that a memory checker can
// watch everything from the first allocation to the exit; it ends with
// status 0 only when the session went as scripted.
#include <allegro.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

#include "game.h"
#include "test_platform.h"

namespace {

int frames = 0;        // frames of the round so far
int failures = 0;
std::thread player;    // presses keys while the title screen polls

void Expect(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "session: expected %s\n", what);
        failures++;
    }
}

// Stripes of the five colours, one line break after every 320 digits.
void WriteTitlePicture()
{
    FILE* file = fopen("title.raw", "wb");
    for (int y = 0; y < 200; y++) {
        for (int x = 0; x < 320; x++)
            fputc('0' + (x / 16 + y / 40) % 5, file);
        fputc('\n', file);
    }
    fclose(file);
}

// Rows 17 to 19 full, so the first piece to lock clears three rows.
void PrepareBoard()
{
    for (int i = 17 * 10; i < 200; i++)
        world[i] = 2;
}

void ReleaseAllKeys()
{
    for (int i = 0; i < KEY_MAX; i++)
        key[i] = 0;
}

clockid_t gameClock;    // processor time of the game's own thread

// Until the game's thread has run for that long in its busy title loop, so
// it has seen the keys as they are however loaded the machine (a wait in
// wall time may pass while it never runs).
void LetTheTitleScreenRun(int milliseconds)
{
    timespec start, now;
    clock_gettime(gameClock, &start);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock_gettime(gameClock, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < milliseconds);
}

// The player lets go of the key held from the round, then presses it again:
// only that second press may end the program.
void ReleaseThenQuit()
{
    LetTheTitleScreenRun(50);
    key[KEY_ESC] = 0;
    LetTheTitleScreenRun(50);
    key[KEY_ESC] = 1;
}

// Runs at the end of every frame: soft drop held, a rotation now and then,
// a step to either side, a dump once the playfield is on screen.
void PlayFrame()
{
    frames++;
    if (frames == 1)
        PrepareBoard();
    key[KEY_DOWN] = 1;
    key[KEY_ENTER] = frames % 7 == 0;
    key[KEY_LEFT] = frames % 11 == 0;
    key[KEY_RIGHT] = frames % 13 == 0;
    key[KEY_P] = frames == 5;
    if (isdead) {
        // Back to the title with ESC down, as if it had ended the round.
        ReleaseAllKeys();
        key[KEY_ESC] = 1;
        remove("title.raw");
        testSleepHook = nullptr;
        player = std::thread(ReleaseThenQuit);
    }
}

}  // namespace

int main()
{
    ResetTestPlatform();
    SetFrameSeconds(0.05);
    remove("scrdump.pcx");
    WriteTitlePicture();

    pthread_getcpuclockid(pthread_self(), &gameClock);
    InitGame();
    key[KEY_ENTER] = 1;   // the first title screen is left at once
    testSleepHook = PlayFrame;
    int rounds = 0;
    do {
        TitleScreen();
        InitRound();
        MainGameLoop();
        rounds++;
        if (rounds == 1) {
            Expect(isdead, "the first round to end with the stack at the top");
            Expect(nrLines >= 3, "the prepared rows to be cleared");
            Expect(testBeepCount == (int)nrLines, "one beep per cleared row");
            struct stat dump;
            Expect(stat("scrdump.pcx", &dump) == 0 && dump.st_size > 0, "a screen dump");
        }
    } while (runGame);
    if (player.joinable())
        player.join();
    ShutdownGame();

    // After the quit from the title, main's cycle runs one more round, which
    // the still-held ESC ends in its first frame.
    Expect(rounds == 2, "two rounds: the one played and the one ESC ends at once");
    Expect(world == nullptr && textbuffer == nullptr, "shutdown to release the board and text");
    return failures == 0 ? 0 : 1;
}
