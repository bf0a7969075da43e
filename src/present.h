// Presenting the game's picture in its window, doubled, sending the X
// server only the pixels that changed since the last present.
#pragma once

struct BITMAP;

// Shows an 8-bit picture of half the window's size in the window, every
// pixel a 2 x 2 block: the pixels that changed since the last picture shown
// go into the screen and the window's image in one pass, and only the
// rectangle or few rectangles around them are sent with the next flush
// (the whole window for the first present to a window, screen or image).
// False, with nothing done, where the window is not the library's 8-bit
// screen on a 32-bit true-colour display.
bool PresentDoubled(BITMAP* picture);

// The same by the library's blit, for any display: the changed pixels are
// doubled into `doubled`, an 8-bit picture of the window's size kept for
// this, and only the rectangles around them are copied onto the screen,
// which the driver converts and sends.
void PresentDoubledByBlit(BITMAP* picture, BITMAP* doubled);

// For whoever draws on the screen other than by the presents above: the
// next present then sends the whole picture.
void ForgetShownPicture();
