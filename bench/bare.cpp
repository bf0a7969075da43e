// The bare reference for the figures script: the game's 640 x 400 window in
// 8-bit colour, shown from a 320 x 200 memory bitmap, and the game's frame
// loop with nothing in it but the counter read and the 1 ms pause. A press
// of SPACE or ENTER repaints the window in another colour, so a latency
// client can time it as it times the game's rotation. ESC ends it.
//
//   bare                 pauses with a plain 1 ms nanosleep: the library alone
//   bare --game-pause    pauses with the game's own Sleep
#include <cstring>
#include <time.h>
#include <allegro.h>

#include "platform.h"

static void PlainPause()
{
    const timespec pause = { 0, 1000000L };
    nanosleep(&pause, nullptr);
}

static void Present(BITMAP* picture, int colour)
{
    clear_to_color(picture, colour);
    stretch_blit(picture, screen, 0, 0, 320, 200, 0, 0, 640, 400);
}

int main(int argc, char** argv)
{
    const bool plainPause = !(argc > 1 && strcmp(argv[1], "--game-pause") == 0);
    if (allegro_init() != 0)
        return 1;
    PALETTE colours;
    memset(colours, 0, sizeof colours);
    colours[1].r = 59; colours[1].g = 58; colours[1].b = 47;
    colours[2].r = 10; colours[2].g = 34; colours[2].b = 12;
    BITMAP* picture = create_bitmap(320, 200);
    if (!picture || set_gfx_mode(GFX_AUTODETECT_WINDOWED, 640, 400, 0, 0) < 0 || install_keyboard() != 0)
        return 1;
    set_palette(colours);
    int colour = 1;
    Present(picture, colour);

    int64_t now = 0;
    bool wasDown = false;
    while (!key[KEY_ESC]) {
        QueryPerformanceCounter(&now);
        const bool down = key[KEY_SPACE] || key[KEY_ENTER];
        if (down && !wasDown) {
            colour = 3 - colour;   // 1 and 2 in turn
            Present(picture, colour);
        }
        wasDown = down;
        if (plainPause)
            PlainPause();
        else
            Sleep(1);
    }
    destroy_bitmap(picture);
    return 0;
}
END_OF_MAIN()
