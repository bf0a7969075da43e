// The shared memory behind the window's picture, which must not outlive
// the program however it ends.
#pragma once

// Once the window is open: the shared memory that carries its picture to
// the X server is freed when the program ends, however it ends, and no
// other program may open it.
void TieWindowMemoryToTheProgram();
// For an end before that: removes the segment if this process made it.
// Safe in a signal handler.
void RemoveWindowMemory();
