// The desktop: what the game may ask of the X server, the operating system's
// signals and the graphics library's X11 driver. The window's identity, why
// no window opened, the quit signals, the end of a lost display and the one
// input step that reads the window's connection all live here, so that the
// rest of the game knows none of them.
#pragma once

#include <atomic>
#include <cstdint>

struct BITMAP;

// The window's class and icon, by which a desktop matches it to the game's
// menu entry; set before allegro_init, which creates the window.
void SetWindowIdentity();

// One line for the player on why the game gets no window, printed before the
// fatal report when the library cannot start or the window cannot open.
void ExplainNoWindow(const char* what);

// Once the window is open: the shared memory that carries its picture to
// the X server is freed when the program ends, however it ends, and no
// other program may open it.
void TieWindowMemoryToTheProgram();

// From now on a lost X display (the server ended, the session closed) ends
// the program at once with one line on the error stream and status 1.
void EndOnLostDisplay();
// Around making a file that must not outlive a lost display: between the
// two, such an end removes the file named (its name may change in place, as
// mkstemps writes it) and, on another thread, waits for EndFileToRemoveOnLoss.
void BeginFileToRemoveOnLoss(const char* name);
void EndFileToRemoveOnLoss();

// The quit signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT. Hold them before
// allegro_init, whose handlers would shut the library down inside a signal;
// take them right after it. From then until SendQuitSignalsTo, a signal ends
// the program at once with 128 + its number, as nothing needs an orderly end
// yet; after it, a signal only stores its number in *caught. A signal that
// was ignored when the program started stays ignored.
void HoldQuitSignals();
void TakeQuitSignals();
void SendQuitSignalsTo(std::atomic<int>* caught);

// The one reader of the window's X connection, installed as the X11 driver's
// input step, so that the library's 10 ms thread and the pause run the same
// code under the driver's lock: it sends the drawing made so far, hands key
// events to the keyboard handler and leaves every other event to the
// driver's own step. It asks the server to send a held key as presses alone;
// where the server refuses, the release that ends a batch is held back until
// the press of a repeat could have come with it. Where the keyboard follows
// the pointer (no window manager), the pointer leaving releases the keys
// held; when the window gets the keyboard or the pointer back, keys that
// went up meanwhile are released. The key events and focus-outs that the
// driver's own step handles take the same path.
// Install once the keyboard and the window are up.
void InstallInputStep();
void RemoveInputStep();
// The game reads every key it acts on between these two, at one moment.
// A key's change that no read has seen yet holds back the key's next one,
// so that a press and its release that come together (a remote desktop's
// or an on-screen keyboard's tap, or a frame that ran long) read down at
// the next read and up after it; a held key never reads up, and a release
// whose press was read goes on at once. The reads take no lock; a change
// is never handed on in the middle of one. A read that leaves what it found
// for the next one as well (the title's pass that starts a round or quits
// hands its key to the round's first frame, as a key still held would)
// counts as no read.
void BeginKeysRead();
void EndKeysRead(bool leftForTheNext = false);

// The window's connection, for the pause to wait on; -1 while the step is
// not installed.
int InputConnection();
// Runs the step once, under the driver's lock; true when anything came in
// (the pause then ends, so that the next frame sees it).
bool RunInputStep();
// The same, but only when the step has more to do than look at the
// connection (drawing to send, events already read, a release to settle):
// where it has not, waiting on the connection tells as much.
bool RunInputStepUnlessIdle();

// Shows an 8-bit picture of half the window's size in the window, every
// pixel a 2 x 2 block: the rows that changed go into the screen and the
// window's image in one pass, and the whole window is sent on with the next
// flush. False, with nothing done, where the
// window is not the library's 8-bit screen on a 32-bit true-colour display;
// a blit of the doubled picture then does the same.
bool PresentDoubled(BITMAP* picture);

// Whether the server sends releases for a held key (it refused to stop):
// set by InstallInputStep; a test may set it to act as such a server.
extern bool heldKeysSendReleases;
// How long the release that ends a batch is held back for its repeat's
// press, in milliseconds, where the server sends such releases: the server
// sends the two together, so two of the driver's ticks are plenty.
extern int64_t releaseHoldMs;
