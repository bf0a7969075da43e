// The shared-memory segment that carries the window's picture to the X
// server: made the program's own once the server holds it, and removed by
// hand on an end that comes before that.
#include "window_memory.h"

#include <sys/shm.h>
#include <unistd.h>
#include <allegro.h>
#include <xalleg.h>

#include "window.h"

// The library hands the window's picture to the X server through a shared
// memory segment that anyone on the machine may open, and removes it only in
// its orderly shutdown: a program killed, or ended by a lost display, would
// leave a megabyte behind each time, until the system's segments ran out.
// Once the server holds it, it is ours alone and marked for removal, so the
// kernel frees it when the program ends, however it ends.
void TieWindowMemoryToTheProgram()
{
    if (!WindowDriverUp())
        return;
    XLOCK();
    if (_xwin.use_shm) {
        XSync(_xwin.display, False);   // the server has attached it
        shmid_ds segment;
        if (shmctl(_xwin.shminfo.shmid, IPC_STAT, &segment) == 0) {
            segment.shm_perm.mode = 0600;
            shmctl(_xwin.shminfo.shmid, IPC_SET, &segment);
        }
        shmctl(_xwin.shminfo.shmid, IPC_RMID, nullptr);
    }
    XUNLOCK();
}

// For an end in the middle of opening the window, before the segment could
// be marked: removed if this process made it. Safe in a signal handler.
// Id 0 is a real segment too, the first one of a fresh IPC namespace; the
// library's 0 before it has made one names nothing this process made.
void RemoveWindowMemory()
{
    shmid_ds segment;
    const int id = _xwin.shminfo.shmid;
    if (id >= 0 && shmctl(id, IPC_STAT, &segment) == 0 && segment.shm_cpid == getpid())
        shmctl(id, IPC_RMID, nullptr);
}
