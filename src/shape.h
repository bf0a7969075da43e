// The seven pieces, each with its four rotation grids of 4 x 4 cells.
#pragma once

#include <cstdint>

class CShape {
public:
    CShape();
    ~CShape();
    CShape(const CShape&) = delete;
    CShape& operator=(const CShape&) = delete;

    void SetShape(int32_t rotationIndex, uint8_t* grid);
    uint8_t* operator[](int32_t rotationIndex);
    void DrawShape(int16_t x, int16_t y, int16_t rotationIndex);
    void DrawAsNextShape();

private:
    uint8_t* rotation[4];   // grid per rotation index; slots of one piece may share a grid
};

extern CShape Shape[7];

uint8_t* GetHeapArray(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3,
                      uint8_t c4, uint8_t c5, uint8_t c6, uint8_t c7,
                      uint8_t c8, uint8_t c9, uint8_t c10, uint8_t c11,
                      uint8_t c12, uint8_t c13, uint8_t c14, uint8_t c15);
void InitShapes();
