// The game itself: start-up and shutdown, the warped lattice, the round state
// and its rules, the frame loop, the playfield drawing, the screen dump and
// the title screen. Drawing primitives live in graphics, the pieces in shape,
// the clock, pause and bell in platform; the window's identity (window), the
// quit signals and a lost display (ending), the keys the game reads (keys)
// and the X connection (input) are the platform layer's rooms, which set
// the request flags read here.
#include "game.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <allegro.h>
#include <allegro/internal/aintern.h>   // _pack_fdopen: a PACKFILE on a descriptor of ours
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ending.h"
#include "font.h"
#include "graphics.h"
#include "input.h"
#include "keys.h"
#include "palette.h"
#include "platform.h"
#include "shape.h"
#include "trace.h"
#include "window.h"

// ---------------------------------------------------------------------------
// Global state
// ---------------------------------------------------------------------------

uint8_t* world = nullptr;      // board, 20 rows x 10 columns; 0 empty, else the cell's colour
int16_t** worldX = nullptr;    // lattice corners, 21 rows x 11 columns, before the board offset
int16_t** worldY = nullptr;
char* textbuffer = nullptr;    // TEXTBUFFER_SIZE bytes for the line counter

uint8_t currentShape = 0;      // piece index 0 to 6 of the falling piece
uint8_t nextShape = 0;         // piece index 0 to 6 shown as the preview
uint8_t angle = 0;             // rotation index 0 to 3
int8_t posX = 0;               // board column of grid column 0; may be negative
int8_t posY = 0;               // board row of grid row 0; never negative
float dropSpeed = 0.0f;        // rows per second
float repeatDelay = 0.0f;      // seconds until the movement keys are read again
uint8_t spinKeyState = 0;      // 0 rotation keys up, 1 first frame down, 2 held longer
uint32_t nrLines = 0;          // rows cleared this round
bool isdead = false;           // the round is over
bool runGame = false;          // go on to another title screen after the round
double droptimer = 0.0;        // rows of fall accumulated towards the next gravity step

int64_t startTime = 0;         // counter ticks
int64_t lastTime = 0;
int64_t thisTime = 0;
int64_t deltaTime = 0;
int64_t counterFrequency = 0;  // ticks per second
double inverseFrequency = 0.0; // seconds per tick
double deltaSeconds = 0.0;     // length of the current frame
uint8_t itsTimeToDrop = 0;     // not 0: gravity moves the piece one row this frame

std::atomic<int> quitSignal{ 0 };           // SIGINT, SIGTERM, SIGHUP or SIGQUIT asked the program to end; 0 none
std::atomic<bool> closeRequested{ false };  // the window's close button asked the program to end
// Read in a signal handler or set on the library's thread: lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

const char CREDIT_TEXT[] = "BLOCKS ON A WOBBLY LATTICE";

static const int PIECES = 7;
static const int BOARDW = 10;
static const int BOARDH = 20;
static const int16_t BOARD_X = 80;   // where the lattice is drawn on the virtual screen
static const int16_t BOARD_Y = 16;
static const int DEADLY_ROWS = 4;    // a piece at rest in rows 0 to 3 ends the round
static const float REPEAT_PAUSE = 0.1f;
static const uint32_t SIMPLE_BEEP = 0xFFFFFFFF;
static const uint32_t BACKGROUND = 0x01010101;   // colour 1 in each byte of the fill value
static const int8_t KICKS[] = { 0, -1, +1, -2, +2 };
static const char DUMP_NAME[] = "scrdump.pcx";
static mode_t fileMask = 022;        // the umask the game was started with
// The keys of this frame, read at its start.
static bool rightKey = false, leftKey = false, downKey = false;
static bool spinKey = false;         // ENTER or SPACE
static bool quitKey = false, dumpKey = false;
static const char TITLE_NAME[] = "title.raw";

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------

void CloseButtonPressed()
{
    closeRequested = true;
}

bool QuitRequested()
{
    return quitSignal != 0 || closeRequested;
}

void InitGame()
{
    EndOnLostDisplay();
    HoldQuitSignals();
    SetWindowIdentity();   // the library creates its window in allegro_init
    FATAL_CHECK_EXPLAINED(allegro_init() == 0, ExplainNoWindow("cannot start"));
    DescribeWindowToTheDesktop();   // made, not yet shown: that is set_gfx_mode's
    TakeQuitSignals();
    // Before the window is shown, so that a close request never finds no one to take it.
    set_close_button_callback(CloseButtonPressed);
    ReadFileMask();
    InitGraphics();
    LoadFont();
    InitShapes();
    FATAL_CHECK(QueryPerformanceCounter(&startTime));
    // One seed for the whole run: the lattice and every round's pieces
    // continue this one sequence.
    srand((uint32_t)startTime);
    MessUpCoordinates();
    textbuffer = new (std::nothrow) char[TEXTBUFFER_SIZE];
    FATAL_CHECK(textbuffer);
    FATAL_CHECK(QueryPerformanceFrequency(&counterFrequency));
    inverseFrequency = 1.0 / (double)counterFrequency;
    LeaveOutInputMethod();
    FATAL_CHECK(install_keyboard() == 0);
    CollectKeyChanges();
    InstallInputStep();
    SendQuitSignalsTo(&quitSignal);   // from now on a signal ends the program in order
    runGame = true;
}

// The lattice lasts until the process ends, and the library closes its
// window and keyboard by itself at exit.
void ShutdownGame()
{
    delete[] world;
    world = nullptr;
    delete[] textbuffer;
    textbuffer = nullptr;
    RemoveInputStep();
    ShutdownGraphics();
    // main returns 0 after this; a run ended by a signal ends here instead,
    // after the same orderly shutdown, with the status a shell gives a
    // program killed by that signal, so scripts see the same either way.
    if (quitSignal)
        exit(128 + quitSignal);
}

// ---------------------------------------------------------------------------
// Warped lattice
// ---------------------------------------------------------------------------

// A drift that hit its neighbour stops, turns back or carries on.
static int16_t NewDrift(int16_t drift)
{
    switch (rand() % 3) {
    case 0: return 0;
    case 1: return (int16_t)-drift;
    default: return drift;
    }
}

// One row or column of corners: it starts up to 2 pixels off its regular
// place and drifts away from that side, one pixel at a time, but never comes
// closer than 4 pixels to the line before it (none for the first line).
static void WarpLine(int16_t* corner[], int16_t* const neighbour[], int count, int16_t regular)
{
    const int16_t start = (int16_t)(rand() % 5 - 2);
    *corner[0] = (int16_t)(regular - start);
    int16_t drift = (int16_t)(start > 0 ? 1 : start < 0 ? -1 : 0);
    for (int i = 1; i < count; i++) {
        *corner[i] = *corner[i - 1];
        if (rand() % 5 == 0)
            *corner[i] = (int16_t)(*corner[i] + drift);
        if (neighbour && *corner[i] <= *neighbour[i] + 3) {
            *corner[i] = (int16_t)(*neighbour[i] + 4);
            drift = NewDrift(drift);
        }
    }
}

static void WarpRow(int y)
{
    int16_t* corner[BOARDW + 1];
    int16_t* neighbour[BOARDW + 1];
    for (int x = 0; x <= BOARDW; x++) {
        corner[x] = &worldY[y][x];
        neighbour[x] = y > 0 ? &worldY[y - 1][x] : nullptr;
    }
    WarpLine(corner, y > 0 ? neighbour : nullptr, BOARDW + 1, (int16_t)(8 * y));
}

static void WarpColumn(int x)
{
    int16_t* corner[BOARDH + 1];
    int16_t* neighbour[BOARDH + 1];
    for (int y = 0; y <= BOARDH; y++) {
        corner[y] = &worldX[y][x];
        neighbour[y] = x > 0 ? &worldX[y][x - 1] : nullptr;
    }
    WarpLine(corner, x > 0 ? neighbour : nullptr, BOARDH + 1, (int16_t)(8 * x));
}

void MessUpCoordinates()
{
    world = new (std::nothrow) uint8_t[BOARDW * BOARDH];
    FATAL_CHECK(world);
    worldX = new (std::nothrow) int16_t*[BOARDH + 1];
    FATAL_CHECK(worldX);
    worldY = new (std::nothrow) int16_t*[BOARDH + 1];
    FATAL_CHECK(worldY);
    // The rows' vertical wander first, then the columns' horizontal one.
    for (int y = 0; y <= BOARDH; y++) {
        worldX[y] = new (std::nothrow) int16_t[BOARDW + 1];
        FATAL_CHECK(worldX[y]);
        worldY[y] = new (std::nothrow) int16_t[BOARDW + 1];
        FATAL_CHECK(worldY[y]);
        WarpRow(y);
    }
    for (int x = 0; x <= BOARDW; x++)
        WarpColumn(x);
}

// ---------------------------------------------------------------------------
// Round state and placement test
// ---------------------------------------------------------------------------

// A new piece comes in at the top, unrotated, with the input pause and the
// rotation-key counter cleared.
static void PlaceNewPiece()
{
    angle = 0;
    posX = 4;
    posY = 0;
    repeatDelay = 0.0f;
    spinKeyState = 0;
}

void InitRound()
{
    currentShape = (uint8_t)(rand() % PIECES);
    nextShape = (uint8_t)(rand() % PIECES);
    PlaceNewPiece();
    dropSpeed = 1.5f;
    nrLines = 0;
    isdead = false;
    droptimer = 0.0;
    memset(world, 0, BOARDW * BOARDH);
}

// Cells above the board are accepted, but only between the walls; empty grid
// cells are never tested, however far outside the board they lie.
bool TryPosition(int8_t x, int8_t y)
{
    const uint8_t* grid = Shape[currentShape][angle];
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) {
            if (!grid[r * 4 + c])
                continue;
            const int column = c + x;
            if ((unsigned)column > (unsigned)(BOARDW - 1))   // either wall
                return false;
            const int row = r + y;
            if (row < 0)
                continue;
            if (row >= BOARDH)
                return false;
            if (world[row * BOARDW + column])
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Piece actions
// ---------------------------------------------------------------------------

// Kicks try one column before two and, at each distance, left before right.
bool RotatePiece()
{
    const uint8_t oldAngle = angle;
    angle = (uint8_t)((angle + 1) % 4);
    for (int8_t kick : KICKS) {
        if (TryPosition((int8_t)(posX + kick), posY)) {
            posX = (int8_t)(posX + kick);
            return true;
        }
    }
    angle = oldAngle;
    return true;   // an attempt is redrawn even when it fails
}

bool MovePiece(int8_t moveDir)
{
    if (!TryPosition((int8_t)(posX + moveDir), posY))
        return false;
    posX = (int8_t)(posX + moveDir);
    repeatDelay = REPEAT_PAUSE;
    return true;
}

// A piece that cannot fall locks in the same frame: there is no lock delay.
bool DropPiece()
{
    posY = (int8_t)(posY + 1);
    if (TryPosition(posX, posY))
        return true;
    posY = (int8_t)(posY - 1);
    LockPiece();
    NextPiece();
    ClearLines();
    return true;
}

// Cells in the top rows end the round and are not written, so those rows
// stay empty and a new piece always fits where it comes in.
void LockPiece()
{
    const uint8_t* grid = Shape[currentShape][angle];
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) {
            if (!grid[r * 4 + c])
                continue;
            const int row = posY + r;
            if (row < DEADLY_ROWS)
                isdead = true;
            else
                world[row * BOARDW + posX + c] = 2;
        }
    }
}

// The gravity accumulator carries over to the new piece.
void NextPiece()
{
    currentShape = nextShape;
    nextShape = (uint8_t)(rand() % PIECES);
    PlaceNewPiece();
}

static bool RowIsFull(int row)
{
    for (int c = 0; c < BOARDW; c++)
        if (!world[row * BOARDW + c])
            return false;
    return true;
}

// Everything above the row moves down one; rows 0 and 1 are always empty,
// so the top of the board stays empty.
static void RemoveRow(int row)
{
    for (int n = row; n >= 2; n--)
        memcpy(&world[n * BOARDW], &world[(n - 1) * BOARDW], BOARDW);
}

void ClearLines()
{
    for (int row = 0; row < BOARDH; row++) {
        if (!RowIsFull(row))
            continue;
        MessageBeep(SIMPLE_BEEP);
        const uint32_t before = nrLines++;
        if (nrLines / 10 > before / 10)
            dropSpeed += 1.0f;
        RemoveRow(row);
    }
}

// ---------------------------------------------------------------------------
// Game loop
// ---------------------------------------------------------------------------

bool QuitKeyDown()
{
    return KeyDown(KEY_ESC) || KeyDown(KEY_Q) || KeyDown(KEY_X) || (KeyDown(KEY_ALT) && KeyDown(KEY_F4));
}

static bool StartKeyDown()
{
    return KeyDown(KEY_ENTER) || KeyDown(KEY_SPACE);
}

static void MeasureFrame()
{
    QueryPerformanceCounter(&thisTime);
    deltaTime = thisTime - lastTime;
    lastTime = thisTime;
    deltaSeconds = (double)deltaTime * inverseFrequency;
}

// Gravity moves the piece at most one row a frame, however long the frame.
static void ApplyGravity()
{
    const double increment = deltaSeconds * dropSpeed;
    const double sum = droptimer + increment;
    // Only the low 8 bits are kept, so 256 rows' worth of stall is no fall.
    itsTimeToDrop = (uint8_t)(int32_t)sum;
    // Restart from this frame's increment rather than the remainder: after a
    // stall the next frame falls too, then the accumulator settles.
    droptimer = itsTimeToDrop ? increment : sum;
}

static void CountDownRepeatDelay()
{
    if (repeatDelay > 0.0f)
        repeatDelay = (float)(repeatDelay - deltaSeconds);
}

// Every key a frame acts on is read at one moment: a tap whose press and
// release came together reads down in exactly one such read, so it turns,
// dumps or quits once.
static void ReadFrameKeys()
{
    BeginKeysRead();
    rightKey = KeyDown(KEY_RIGHT);
    leftKey = KeyDown(KEY_LEFT);
    downKey = KeyDown(KEY_DOWN);
    spinKey = StartKeyDown();
    quitKey = QuitKeyDown();
    dumpKey = KeyDown(KEY_P);
    EndKeysRead();
}

// Tested right before left, so left wins when both are down.
static void ReadMovementKeys(int8_t* moveDir, bool* dropRequest)
{
    if (rightKey)
        *moveDir = +1;
    if (leftKey)
        *moveDir = -1;
    if (downKey) {
        repeatDelay = REPEAT_PAUSE;
        *dropRequest = true;
    }
}

// ENTER and SPACE count as one key: a rotation only on the first frame held.
static void UpdateSpinKeyState()
{
    if (spinKey)
        spinKeyState = (uint8_t)(spinKeyState < 2 ? spinKeyState + 1 : 2);
    else
        spinKeyState = 0;
}

// One frame; false when a quit key ends the round part way through it.
static bool RunFrame()
{
    MeasureFrame();
    bool redraw = false;
    ApplyGravity();
    CountDownRepeatDelay();

    ReadFrameKeys();
    TRACE_PRESS(FRAME_SAW);
    int8_t moveDir = 0;
    bool dropRequest = false;
    if (!(repeatDelay > 0.0f))
        ReadMovementKeys(&moveDir, &dropRequest);
    UpdateSpinKeyState();

    if (quitKey || QuitRequested())
        return false;
    if (dumpKey)
        ScreenDump();   // the picture of the last redraw
    if (itsTimeToDrop)
        dropRequest = true;

    if (spinKeyState == 1 && RotatePiece())
        redraw = true;
    if (moveDir != 0 && MovePiece(moveDir))
        redraw = true;
    if (dropRequest && DropPiece())
        redraw = true;

    if (redraw)
        DrawPlayfield();
    Sleep(1);
    return true;
}

void MainGameLoop()
{
    // Time spent on the title screen is not counted.
    QueryPerformanceCounter(&startTime);
    lastTime = startTime;
    while (!isdead)
        if (!RunFrame())
            return;
}

// ---------------------------------------------------------------------------
// Playfield drawing
// ---------------------------------------------------------------------------

static int16_t VertexX(int r, int c)
{
    return (int16_t)(worldX[r][c] + BOARD_X);
}

static int16_t VertexY(int r, int c)
{
    return (int16_t)(worldY[r][c] + BOARD_Y);
}

static void DrawVertexLine(int r1, int c1, int r2, int c2, uint8_t colour)
{
    DrawLine(VertexX(r1, c1), VertexY(r1, c1), VertexX(r2, c2), VertexY(r2, c2), colour);
}

// The top and right side of every cell; the left and bottom edges of the
// board are left to the straight frame lines.
static void DrawLattice()
{
    for (int j = 0; j < BOARDH; j++) {
        for (int k = 1; k <= BOARDW; k++) {
            DrawVertexLine(j, k - 1, j, k, 3);
            DrawVertexLine(j, k, j + 1, k, 3);
        }
    }
}

static void DrawBoardCells()
{
    for (int row = 0; row < BOARDH; row++)
        for (int column = 0; column < BOARDW; column++)
            if (world[row * BOARDW + column])
                DrawSquare((int16_t)column, (int16_t)row, BOARD_X, BOARD_Y,
                           world[row * BOARDW + column]);
}

// Straight from corner to corner, not following the warp; the line under
// row 3 marks the top rows in which a piece at rest ends the round.
static void DrawFrame()
{
    DrawVertexLine(0, 0, BOARDH, 0, 2);
    DrawVertexLine(0, 0, 0, BOARDW, 2);
    DrawVertexLine(DEADLY_ROWS, 0, DEADLY_ROWS, BOARDW, 2);
    DrawVertexLine(0, BOARDW, BOARDH, BOARDW, 2);
    DrawVertexLine(BOARDH, 0, BOARDH, BOARDW, 2);
}

static void DrawLineCounter()
{
    snprintf(textbuffer, TEXTBUFFER_SIZE, "LINES: %u", (unsigned)nrLines);
    PrintString(textbuffer, 2, 2, 1, 2);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"   // the text calls that honour text_mode()

static void DrawCredit()
{
    textout_right(virscr, font, CREDIT_TEXT, SCREENW, 190, 3);   // unformatted: no heap use per frame
}

#pragma GCC diagnostic pop

void DrawPlayfield()
{
    ClearVirscr(BACKGROUND);
    DrawLattice();
    DrawBoardCells();
    Shape[nextShape].DrawAsNextShape();
    Shape[currentShape].DrawShape(posX, posY, angle);
    DrawFrame();
    DrawLineCounter();
    DrawCredit();
    TRACE_PRESS(REDRAW_END);
    Blit();
    TRACE_PRESS(PRESENT_END);
}

// ---------------------------------------------------------------------------
// Screen dump
// ---------------------------------------------------------------------------

// The umask can only be read by setting it: done once at start-up, before
// play, so that no dump ever sets it.
void ReadFileMask()
{
    fileMask = umask(0);
    umask(fileMask);
}

static void CopyVirscrTo(BITMAP* dump)
{
    for (int y = 0; y < SCREENH; y++)
        for (int x = 0; x < SCREENW; x++)
            putpixel(dump, x, y, GetPixel((uint32_t)x, (uint32_t)y));
}

// Writes a PCX through a descriptor, which it closes, and reports failure of
// any write, the final flush and the close included: the library's close
// reports a failed last flush only through its errno.
static bool WritePcx(int fd, BITMAP* dump, const RGB* pal)
{
    PACKFILE* file = _pack_fdopen(fd, F_WRITE);
    if (!file) {
        close(fd);
        return false;
    }
    *allegro_errno = 0;
    const int failed = save_pcx_pf(file, dump, pal);
    const int closeFailed = pack_fclose(file);
    return failed == 0 && closeFailed == 0 && *allegro_errno == 0;
}

// Opens the dump already there for writing, neither following a link nor
// changing it, nor waiting on a pipe put there meanwhile; -1 when we may not
// write it (the player made it read-only to keep it) or it is no file now.
static int OpenOldDump(struct stat* old)
{
    const int fd = open(DUMP_NAME, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, old) == 0 && S_ISREG(old->st_mode))
        return fd;
    close(fd);
    return -1;
}

// The finished dump takes the name only when complete, so a failed write
// never destroys the last good one; the file is ours alone from mkstemps on,
// so a link planted at a name is never written through.
static void ReplaceDump(int fd, const char* tempName, mode_t mode, BITMAP* dump, const RGB* pal)
{
    if (fchmod(fd, mode) != 0) {   // mkstemps made it 0600
        close(fd);
        unlink(tempName);
        return;
    }
    if (!WritePcx(fd, dump, pal) || rename(tempName, DUMP_NAME) != 0)
        unlink(tempName);
}

// A folder that takes no new file still lets the player rewrite a dump of
// theirs in it. Nothing can hold the new picture apart, so a failed write
// loses the old one. A file with a second name is left alone, so that a
// hard link is never written through either.
static void RewriteInPlace(int fd, const struct stat& old, BITMAP* dump, const RGB* pal)
{
    if (old.st_nlink != 1 || ftruncate(fd, 0) != 0)
        close(fd);
    else
        WritePcx(fd, dump, pal);
}

// A dump we may not write stays as it is; one we may is replaced by a new
// dump with its permission bits, so a mode the player chose survives. A first
// dump is an ordinary new file.
static void SaveDump(BITMAP* dump, const RGB* pal)
{
    struct stat old;
    int oldFd = -1;
    mode_t mode = 0666 & ~fileMask;
    if (lstat(DUMP_NAME, &old) == 0 && S_ISREG(old.st_mode)) {
        oldFd = OpenOldDump(&old);
        if (oldFd < 0)
            return;
        mode = old.st_mode & 0777;
    }
    char tempName[] = ".scrdump-XXXXXX.pcx";   // hidden: one cut short by a kill stays out of sight
    // A lost display must not leave the file behind, from the moment it is
    // made until it has its final name.
    BeginFileToRemoveOnLoss(tempName);
    const int fd = mkstemps(tempName, 4);
    const bool folderRefuses = fd < 0 && (errno == EACCES || errno == EPERM);
    if (fd >= 0)
        ReplaceDump(fd, tempName, mode, dump, pal);
    EndFileToRemoveOnLoss();
    if (oldFd >= 0 && folderRefuses)
        RewriteInPlace(oldFd, old, dump, pal);
    else if (oldFd >= 0)
        close(oldFd);
}

// A failed dump is lost silently and play goes on.
void ScreenDump()
{
    PALETTE displayPalette;
    get_palette(displayPalette);
    BITMAP* dump = create_bitmap_ex(8, SCREENW, SCREENH);
    if (!dump)
        return;
    CopyVirscrTo(dump);
    SaveDump(dump, displayPalette);
    destroy_bitmap(dump);
}

// ---------------------------------------------------------------------------
// Title screen
// ---------------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"   // the text calls that honour text_mode()

static void DrawTextTitle()
{
    ClearVirscr(BACKGROUND);
    textout_centre(virscr, font, "R O R U V I R", SCREENW / 2, 80, 0);
    textout_centre(virscr, font, "PRESS ENTER TO PLAY", SCREENW / 2, 100, 2);
}

#pragma GCC diagnostic pop

// The picture file is a text file from a platform whose text mode turns
// CR LF into LF and stops at code 26; read it that way here too. Once the
// file has ended or failed, nothing more is read from it: a CR last in the
// file has already met its end.
static int ReadTextChar(FILE* file)
{
    if (feof(file) || ferror(file))
        return EOF;
    const int ch = fgetc(file);
    if (ch == 26)
        return EOF;
    if (ch == '\r') {
        const int next = fgetc(file);
        if (next == '\n')
            return '\n';
        if (next != EOF)
            ungetc(next, file);
    }
    return ch;
}

// Every character is one pixel, line ends included; once the data ends the
// remaining pixels repeat the last character. False when there is no data.
static bool DrawTitlePicture(FILE* file)
{
    int last = ReadTextChar(file);
    if (last == EOF)
        return false;
    bool ended = false;
    for (int y = 0; y < SCREENH; y++) {
        for (int x = 0; x < SCREENW; x++) {
            if ((x | y) && !ended) {
                const int ch = ReadTextChar(file);
                if (ch == EOF)
                    ended = true;
                else
                    last = ch;
            }
            PutPixel((uint32_t)x, (uint32_t)y, (uint8_t)(last - 48));
        }
    }
    return true;
}

// A missing, unreadable or empty picture gives the text title instead.
static void DrawTitle()
{
    FILE* file = fopen(TITLE_NAME, "rb");
    if (file) {
        if (!DrawTitlePicture(file))
            DrawTextTitle();
        fclose(file);
    } else {
        DrawTextTitle();
    }
}

// The quit keys count only after all have been up once, so the key that
// ended the round does not also end the program. A close request or a
// signal quits whatever the keys.
bool KeyWaitPass(bool* quitKeysHeld)
{
    BeginKeysRead();
    const bool quitKey = QuitKeyDown();
    const bool startKey = StartKeyDown();
    // A tap that ends the title is still down in the round's first frame,
    // as a key held would be: a start turns the first piece, a quit ends
    // the program without playing that round.
    EndKeysRead(startKey || (quitKey && !*quitKeysHeld));
    if (QuitRequested()) {
        runGame = false;
        return true;
    }
    if (*quitKeysHeld) {
        if (!quitKey)
            *quitKeysHeld = false;
    } else if (quitKey) {
        runGame = false;
        return true;
    }
    return startKey;
}

// Polls without pause.
static void WaitForStartOrQuit()
{
    bool quitKeysHeld = true;
    while (!KeyWaitPass(&quitKeysHeld)) {
    }
}

// A program asked to end while in a round leaves at once, without showing
// the title first.
void TitleScreen()
{
    if (QuitRequested()) {
        runGame = false;
        return;
    }
    DrawTitle();
    Blit();
    WaitForStartOrQuit();
}
