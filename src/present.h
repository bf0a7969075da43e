// Presenting the game's picture in its window.
#pragma once

struct BITMAP;

// Shows an 8-bit picture of half the window's size in the window, every
// pixel a 2 x 2 block: the rows that changed go into the screen and the
// window's image in one pass, and the whole window is sent on with the next
// flush. False, with nothing done, where the window is not the library's
// 8-bit screen on a 32-bit true-colour display; a blit of the doubled
// picture then does the same.
bool PresentDoubled(BITMAP* picture);
