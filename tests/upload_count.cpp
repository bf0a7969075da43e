// Counts the image uploads of this process on their way into Xlib, by
// standing in for XShmPutImage and XPutImage in the test or benchmark
// binary and forwarding each call to Xlib's own. Only a test's or a
// benchmark's: the game itself never stands in for a library's function.
#include "upload_count.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace {

std::atomic<int64_t> uploads{ 0 }, rows{ 0 }, bytes{ 0 };

void Count(const XImage* image, unsigned width, unsigned height)
{
    uploads.fetch_add(1);
    rows.fetch_add(height);
    bytes.fetch_add((int64_t)width * height * (image ? image->bits_per_pixel : 0) / 8);
}

template <typename Function>
Function* Xlibs(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    Function* function = nullptr;
    static_assert(sizeof function == sizeof found);
    memcpy(&function, &found, sizeof function);
    return function;
}

}  // namespace

UploadCount UploadsSince()
{
    return UploadCount{ uploads.load(), rows.load(), bytes.load() };
}

void ResetUploadCount()
{
    uploads.store(0);
    rows.store(0);
    bytes.store(0);
}

extern "C" Bool XShmPutImage(Display* display, Drawable drawable, GC gc, XImage* image, int fromX, int fromY,
                             int toX, int toY, unsigned int width, unsigned int height, Bool sendEvent)
{
    static auto* const xlibs = Xlibs<decltype(XShmPutImage)>("XShmPutImage");
    Count(image, width, height);
    return xlibs(display, drawable, gc, image, fromX, fromY, toX, toY, width, height, sendEvent);
}

extern "C" int XPutImage(Display* display, Drawable drawable, GC gc, XImage* image, int fromX, int fromY, int toX,
                         int toY, unsigned int width, unsigned int height)
{
    static auto* const xlibs = Xlibs<decltype(XPutImage)>("XPutImage");
    Count(image, width, height);
    return xlibs(display, drawable, gc, image, fromX, fromY, toX, toY, width, height);
}
