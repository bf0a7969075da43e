/* The full-frame reference for the latency figures: the least a program
 * that sends its whole frame can do to show a key press in a 640 x 400
 * window. A plain Xlib client with the game's picture path and nothing
 * else: on every key press it fills a 320 x 200 8-bit picture with the
 * other of two colours, converts it doubled into a 640 x 400 image in the
 * display's format, and uploads that with one XShmPutImage, or with one
 * XPutImage over the socket where the server has no MIT-SHM (as the
 * graphics library does). It sleeps in XNextEvent between presses.
 * ESC ends it. The window is named "floor".
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XShm.h>

enum { PICTURE_W = 320, PICTURE_H = 200, WINDOW_W = 640, WINDOW_H = 400 };

static uint8_t picture[PICTURE_W * PICTURE_H];   /* palette indices */
static unsigned long colours[256];               /* palette index to display pixel */

/* The game's palette is 6 bits a component; the display's visual takes 8. */
static unsigned long DisplayPixel(const XVisualInfo* visual, int r6, int g6, int b6)
{
    XColor colour;
    colour.red = (unsigned short)(r6 * 65535 / 63);
    colour.green = (unsigned short)(g6 * 65535 / 63);
    colour.blue = (unsigned short)(b6 * 65535 / 63);
    unsigned long pixel = 0;
    unsigned long masks[3] = { visual->red_mask, visual->green_mask, visual->blue_mask };
    unsigned short values[3] = { colour.red, colour.green, colour.blue };
    for (int i = 0; i < 3; i++) {
        unsigned long mask = masks[i];
        int shift = 0, bits = 0;
        while (mask && !(mask & 1)) { mask >>= 1; shift++; }
        while (mask & 1) { mask >>= 1; bits++; }
        pixel |= (unsigned long)(values[i] >> (16 - bits)) << shift;
    }
    return pixel;
}

/* Every picture pixel becomes a 2 x 2 block of display pixels. */
static void ConvertDoubled(XImage* image)
{
    for (int y = 0; y < PICTURE_H; y++) {
        const uint8_t* from = picture + y * PICTURE_W;
        char* even = image->data + (size_t)(2 * y) * image->bytes_per_line;
        if (image->bits_per_pixel == 32) {
            uint32_t* to = (uint32_t*)even;
            for (int x = 0; x < PICTURE_W; x++)
                to[2 * x] = to[2 * x + 1] = (uint32_t)colours[from[x]];
        } else {
            for (int x = 0; x < PICTURE_W; x++) {
                XPutPixel(image, 2 * x, 2 * y, colours[from[x]]);
                XPutPixel(image, 2 * x + 1, 2 * y, colours[from[x]]);
            }
        }
        memcpy(even + image->bytes_per_line, even, (size_t)image->bytes_per_line);
    }
}

int main(void)
{
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "floor: cannot open the display\n");
        return 1;
    }
    const int shared = XShmQueryExtension(display);
    const int screen = DefaultScreen(display);
    XVisualInfo visual;
    if (!XMatchVisualInfo(display, screen, DefaultDepth(display, screen), TrueColor, &visual)) {
        fprintf(stderr, "floor: the display has no true-colour visual\n");
        return 1;
    }
    for (int i = 0; i < 256; i++)
        colours[i] = 0;
    colours[1] = DisplayPixel(&visual, 59, 58, 47);   /* the two colours bench/bare.cpp shows */
    colours[2] = DisplayPixel(&visual, 10, 34, 12);

    XSetWindowAttributes attributes;
    attributes.event_mask = KeyPressMask | ExposureMask;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, WINDOW_W, WINDOW_H, 0,
                                        visual.depth, InputOutput, visual.visual,
                                        CWEventMask | CWBackPixel, &attributes);
    XStoreName(display, window, "floor");
    const GC gc = XCreateGC(display, window, 0, NULL);

    XShmSegmentInfo segment;
    XImage* image = shared ? XShmCreateImage(display, visual.visual, (unsigned)visual.depth, ZPixmap, NULL, &segment,
                                             WINDOW_W, WINDOW_H)
                           : XCreateImage(display, visual.visual, (unsigned)visual.depth, ZPixmap, 0, NULL, WINDOW_W,
                                          WINDOW_H, 32, 0);
    if (!image) {
        fprintf(stderr, "floor: cannot make an image\n");
        return 1;
    }
    if (shared) {
        segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * WINDOW_H, IPC_CREAT | 0600);
        segment.shmaddr = image->data = shmat(segment.shmid, NULL, 0);
        segment.readOnly = False;
        if (segment.shmid < 0 || image->data == (char*)-1 || !XShmAttach(display, &segment)) {
            fprintf(stderr, "floor: cannot attach shared memory\n");
            return 1;
        }
        XSync(display, False);
        shmctl(segment.shmid, IPC_RMID, NULL);   /* gone with the last detach, even after a kill */
    } else if (!(image->data = malloc((size_t)image->bytes_per_line * WINDOW_H))) {
        fprintf(stderr, "floor: out of memory\n");
        return 1;
    }

    int colour = 1;
    memset(picture, colour, sizeof picture);
    ConvertDoubled(image);
    XMapWindow(display, window);

    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            if (event.xkey.keycode == escape)
                break;
            colour = 3 - colour;   /* 1 and 2 in turn */
            memset(picture, colour, sizeof picture);
            ConvertDoubled(image);
        } else if (event.type != Expose) {
            continue;
        }
        if (shared)
            XShmPutImage(display, window, gc, image, 0, 0, 0, 0, WINDOW_W, WINDOW_H, False);
        else
            XPutImage(display, window, gc, image, 0, 0, 0, 0, WINDOW_W, WINDOW_H);
        XFlush(display);
    }
    if (shared) {
        XShmDetach(display, &segment);
        image->data = NULL;   /* the shared segment is not the image's to free */
        shmdt(segment.shmaddr);
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    return 0;
}
