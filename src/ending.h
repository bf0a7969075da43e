// How the program ends when the player does not end it: a quit signal, the
// X display lost under it, or a window the desktop never shows.
#pragma once

#include <atomic>
#include <cstdint>

// From now on a lost X display (the server ended, the session closed) ends
// the program at once with one line on the error stream and status 1.
void EndOnLostDisplay();
// Around making a file that must not outlive a lost display: between the
// two, such an end removes the file named (its name may change in place, as
// mkstemps writes it) and, on another thread, waits for EndFileToRemoveOnLoss.
void BeginFileToRemoveOnLoss(const char* name);
void EndFileToRemoveOnLoss();

// Around the library's first showing of the window (set_gfx_mode), which
// waits for the window manager to map it with no limit: a window not shown
// within windowShownWithin ends the program with one line on the error
// stream and status 1, removing what a lost display removes. Once
// EndWaitForTheWindow has returned, that end can no longer come.
extern uint32_t windowShownWithin;   // milliseconds; a test may shorten it
void BeginWaitForTheWindow();
void EndWaitForTheWindow();

// The quit signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT. Hold them before
// allegro_init, whose handlers would shut the library down inside a signal;
// take them right after it. From then until SendQuitSignalsTo, a signal ends
// the program at once with 128 + its number, as nothing needs an orderly end
// yet; after it, a signal only stores its number in *caught. A signal that
// was ignored when the program started stays ignored.
void HoldQuitSignals();
void TakeQuitSignals();
void SendQuitSignalsTo(std::atomic<int>* caught);
