// The window uploads this process hands to Xlib, counted where they leave:
// a binary that links upload_count.cpp stands between the graphics library
// and Xlib's two image uploads, counts each one and forwards it. The
// binary must export its symbols (CMake's ENABLE_EXPORTS), so that the
// library's calls reach the counting ones.
#pragma once

#include <cstdint>

struct UploadCount {
    int64_t uploads;   // image requests
    int64_t rows;      // rows of the window they cover
    int64_t bytes;     // bytes of image the server copies for them
};

UploadCount UploadsSince();   // since the last ResetUploadCount
void ResetUploadCount();
