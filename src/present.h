// Presenting the game's picture in its window, sending the X server only
// the pixels that changed.
#pragma once

struct BITMAP;

// Shows an 8-bit picture of half the window's size in the window, every
// pixel a 2 x 2 block: the pixels that changed go into the screen and the
// window's image in one pass, and only the rectangle or few rectangles
// around them are sent with the next flush (the whole window for the first
// present to a window). False, with nothing done, where the window is not
// the library's 8-bit screen on a 32-bit true-colour display.
bool PresentDoubled(BITMAP* picture);

// Copies an 8-bit picture of the screen's size onto the screen by the
// library's blit, only the rectangle or few rectangles around the pixels
// that differ from what the screen holds: the driver converts and sends
// just those. The whole picture where the screen cannot be read so.
void PresentChangedRows(BITMAP* picture);
