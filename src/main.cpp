// The program: bring the game up, alternate title screen and round until the
// player quits from the title screen, then release what start-up took.
#include <allegro.h>

#include "game.h"

int main()
{
    InitGame();
    do {
        TitleScreen();
        InitRound();
        MainGameLoop();
    } while (runGame);
    ShutdownGame();
    return 0;
}
END_OF_MAIN()
