// The virtual screen: a 320 x 200 memory bitmap of palette indices that all
// drawing goes to, shown stretched by two in the 640 x 400 window.
#pragma once

#include <cstdint>
#include <allegro.h>

constexpr int SCREENW = 320;
constexpr int SCREENH = 200;

extern BITMAP* virscr;
extern BITMAP* doubledscr;   // 2 * SCREENW x 2 * SCREENH: Blit doubles into it where the present cannot write the window itself

void InitGraphics();
void ShutdownGraphics();
uint8_t GetPixel(uint32_t x, uint32_t y);
void PutPixel(uint32_t x, uint32_t y, uint8_t colour);
void DrawLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t colour);
void ClearVirscr(uint32_t colour);
void Blit();
void DrawSquare(int16_t column, int16_t row, int16_t xOffset, int16_t yOffset, uint8_t colour);
