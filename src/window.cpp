// The game's window on the desktop: its identity (name, class, icons, the
// process and machine behind it), why none opened, and the shared memory
// that carries its picture to the X server. Drawing into it is present's;
// reading its connection, and answering the window manager's pings, is
// input's.
#include "window.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/shm.h>
#include <unistd.h>
#include <allegro.h>
#include <xalleg.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "roruvir.xpm"     // the desktop entry's 48 px icon as XPM data: roruvir_xpm
#include "window_icons.h"  // the icon at every size, made by the build: windowIconPixels

// The X11 port's window icon, XPM data; no header of the library declares it.
extern "C" void* allegro_icon;

void SetWindowIdentity()
{
    xwin_set_window_name("roruvir", "Roruvir");
    allegro_icon = const_cast<char**>(roruvir_xpm);
}

// The pid and the machine let a desktop end the process behind a window
// that stopped answering ("force quit"), and show which process it is.
static void SetWindowOwner(Display* display, ::Window window)
{
    const unsigned long pid = (unsigned long)getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (const unsigned char*)&pid, 1);
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return;
    char* names[] = { host };
    XTextProperty machine;
    if (XStringListToTextProperty(names, 1, &machine)) {
        XSetWMClientMachine(display, window, &machine);
        XFree(machine.value);
    }
}

// Xlib takes 32-bit property data as longs. Sent a piece at a time, so that
// no request outgrows what a server without big requests accepts.
static void SetWindowIcons(Display* display, ::Window window)
{
    const Atom icons = XInternAtom(display, "_NET_WM_ICON", False);
    const size_t total = sizeof windowIconPixels / sizeof windowIconPixels[0];
    static const size_t PIECE = 1024;   // values a request: 4 KB on the wire
    long piece[PIECE];
    for (size_t start = 0; start < total; start += PIECE) {
        const size_t count = total - start < PIECE ? total - start : PIECE;
        for (size_t i = 0; i < count; i++)
            piece[i] = (long)windowIconPixels[start + i];
        XChangeProperty(display, window, icons, XA_CARDINAL, 32, start == 0 ? PropModeReplace : PropModeAppend,
                        (const unsigned char*)piece, (int)count);
    }
}

void DescribeWindowToTheDesktop()
{
    if (!WindowDriverUp() || !_xwin.wm_window)
        return;
    XLOCK();
    SetWindowOwner(_xwin.display, _xwin.wm_window);
    SetWindowIcons(_xwin.display, _xwin.wm_window);
    XFlush(_xwin.display);
    XUNLOCK();
}

static bool DisplayAnswers(const char* name)
{
    Display* display = XOpenDisplay(name);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

void ExplainNoWindow(const char* what)
{
    const char* name = getenv("DISPLAY");
    fprintf(stderr, "%s: %s: ", program_invocation_short_name, what);
    if (!name || !*name)
        fprintf(stderr, "no X display could be reached, as DISPLAY is not set");
    else if (!DisplayAnswers(name))
        fprintf(stderr, "no X display could be reached, as the display that DISPLAY names (%s) does not answer", name);
    else
        fprintf(stderr, "the X display %s answers, but the graphics library cannot use it", name);
    if (allegro_error[0])
        fprintf(stderr, " (%s)", allegro_error);
    fputc('\n', stderr);
}

// The library's X11 driver runs, with its display open.
bool WindowDriverUp()
{
    return system_driver && system_driver->id == SYSTEM_XWINDOWS && _xwin.display;
}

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
