// The game's window on the desktop: its identity (name, class, icons, the
// process and machine behind it) and why none opened. The shared memory
// behind its picture is window_memory's; drawing into it is present's;
// reading its connection, and answering the window manager's pings, is
// input's.
#include "window.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
