// The one step that reads the window's X connection.
#pragma once

#include <cstdint>

// The one reader of the window's X connection, installed as the X11 driver's
// input step, so that the library's 10 ms thread and the pause run the same
// code under the driver's lock: it sends the drawing made so far, hands key
// events to the keyboard handler and leaves every other event to the
// driver's own step. While installed, the window lists the window manager's
// ping among its protocols, and the step answers every ping Xlib has read
// by then, whoever's read took it in. It asks the server to send a held key as presses alone;
// where the server refuses, the release that ends a batch is held back until
// the press of a repeat could have come with it. Where the keyboard follows
// the pointer (no window manager), the pointer leaving releases the keys
// the library holds; when the window gets the keyboard or the pointer back,
// keys that went up meanwhile are released. Every change it or the
// driver's step makes reaches the game through the key changes collected
// for its reads (keys.h), which know which keys the library holds.
// The game reads keys, never text: before the library's keyboard starts,
// Xlib is told to offer no input method, so that a key event is not also
// looked up in the compose tables on its way to key[].
void LeaveOutInputMethod();
// Install once the keyboard and the window are up.
void InstallInputStep();
void RemoveInputStep();
// The window's connection, for the pause to wait on; -1 while the step is
// not installed.
int InputConnection();
// Readable once the library's thread has run a step that may change what
// the next frame sees (keys taken, a held release handed on, events left
// queued), which leaves nothing on the connection to end a pause: for the
// pause to wait on beside it, and to clear when woken. -1 for none.
int KeysTakenSignal();
void ClearKeysTakenSignal();
// Runs the step once, under the driver's lock; true when anything came in
// (the pause then ends, so that the next frame sees it).
bool RunInputStep();
// The same, but only when the step has more to do than look at the
// connection (drawing to send, events already read, a release to settle):
// where it has not, waiting on the connection tells as much.
bool RunInputStepUnlessIdle();

// Whether the server sends releases for a held key (it refused to stop):
// set by InstallInputStep; a test may set it to act as such a server.
extern bool heldKeysSendReleases;
// How long the release that ends a batch is held back for its repeat's
// press, in milliseconds, where the server sends such releases: the server
// sends the two together, so two of the driver's ticks are plenty.
extern int64_t releaseHoldMs;
