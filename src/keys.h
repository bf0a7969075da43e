// The keys as the game reads them: every press and release the graphics
// library makes, whichever of its paths took the event, collected in order
// and handed to the game's reads one change of a key a read.
#pragma once

// Once the keyboard is installed: from then on every change the library
// reports to its low-level keyboard callback is collected here.
void CollectKeyChanges();

// The game reads every key it acts on with KeyDown between these two, at
// one moment. A key's change that no read has seen yet holds back the
// key's next one, so that a press and its release that come together (a
// remote desktop's or an on-screen keyboard's tap, or a frame that ran
// long) read down at the next read and up after it; a held key never
// reads up, and a release whose press was read goes on at once. Where no
// change waits for a key, a read gives key[] as it stands, so keys set
// there by other means read as set. The reads take no lock. A read that
// leaves what it found for the next one as well (the title's pass that
// starts a round or quits hands its key to the round's first frame, as a
// key still held would) counts as no read.
void BeginKeysRead();
bool KeyDown(int scancode);
void EndKeysRead(bool leftForTheNext = false);

// Whether the library's last word on the key was a press: what the input
// step may release when the window loses the keyboard unseen. Keys set in
// key[] by other means never are. Under the X11 driver's lock.
bool LibraryHoldsKey(int scancode);
