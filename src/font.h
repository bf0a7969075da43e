// Text in the library's built-in 8 x 8 font.
#pragma once

#include <cstdint>

void LoadFont();
void PrintString(const char* text, int32_t x, int32_t y, uint8_t unused, uint8_t colour);
