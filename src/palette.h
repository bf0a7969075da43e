// The display's 256-entry palette, of which the game defines entries 0 to 4.
#pragma once

#include <allegro.h>

extern RGB* palette;   // 256 entries

void BuildPalette();
void SetPalette();
void DeletePalette();
