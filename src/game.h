// The game: start-up and shutdown, the round state and its rules, the frame
// loop, the playfield drawing, the screen dump, the title screen and the
// warped lattice the board is drawn on.
#pragma once

#include <atomic>
#include <cstdint>

// Room for "LINES: " and every count a 32-bit counter can reach.
constexpr int TEXTBUFFER_SIZE = 18;

extern uint8_t* world;            // 200 cells, row r column c at r * 10 + c
extern int16_t** worldX;          // 21 rows of 11
extern int16_t** worldY;
extern char* textbuffer;

extern uint8_t currentShape, nextShape, angle;
extern int8_t posX, posY;
extern float dropSpeed, repeatDelay;
extern uint8_t spinKeyState;
extern uint32_t nrLines;
extern bool isdead, runGame;
extern double droptimer;

extern int64_t startTime, lastTime, thisTime, deltaTime, counterFrequency;
extern double inverseFrequency, deltaSeconds;
extern uint8_t itsTimeToDrop;

// A request to end the program from outside the keyboard: the program ends
// in order from wherever it is, as if the player had quit.
extern std::atomic<int> quitSignal;       // the signal that asked, 0 none
extern std::atomic<bool> closeRequested;  // the window's close button asked
void CloseButtonPressed();                // the close-button handler: only sets closeRequested
bool QuitRequested();

extern const char CREDIT_TEXT[];  // the line at the bottom right of the playfield

void InitGame();
void ShutdownGame();
void MessUpCoordinates();
void InitRound();
bool TryPosition(int8_t x, int8_t y);
void TitleScreen();
void MainGameLoop();

// One step each of a frame; each returns whether the playfield must be redrawn.
bool RotatePiece();               // rotation with sideways kicks
bool MovePiece(int8_t moveDir);   // sideways step of -1 or +1
bool DropPiece();                 // one-row fall; locks, brings the next piece and clears rows when blocked

void LockPiece();                 // writes the falling piece into the board, sets isdead when too high
void NextPiece();                 // the next piece becomes the falling one
void ClearLines();                // removes, counts and beeps full rows; speeds up every ten

void DrawPlayfield();             // redraws the whole playfield and presents it
void ScreenDump();                // writes the virtual screen to scrdump.pcx
void ReadFileMask();              // the umask new dumps are made with, read at start-up

bool QuitKeyDown();               // ESC, Q, X, or ALT with F4, in a read of the keys

// One pass of the title screen's key wait, which repeats it without pause.
// quitKeysHeld starts true and carries the wait's state from pass to pass;
// true when the wait is over, with runGame cleared for a quit.
bool KeyWaitPass(bool* quitKeysHeld);
