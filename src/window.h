// The game's window: what a desktop knows it by, and what the player is
// told when it cannot open.
#pragma once

// The window's class and icon, by which a desktop matches it to the game's
// menu entry; set before allegro_init, which creates the window.
void SetWindowIdentity();
// Once allegro_init has made the window and before it is first shown: the
// process and the machine it belongs to, and the icon at every size a
// desktop asks for (16 to 256 px), beside the 48 px one set above.
void DescribeWindowToTheDesktop();

// One line for the player on why the game gets no window, printed before the
// fatal report when the library cannot start or the window cannot open.
void ExplainNoWindow(const char* what);

// The library's X11 driver runs, with its display open.
bool WindowDriverUp();
