// icon_pixels: turns the game's icon, drawn at each size a desktop asks for
// (PNG files, packaging/window-icons), into a C++ header the window compiles
// in: the pixels as a window manager reads them from the window, each
// picture its width, its height, then its rows top to bottom, one 0xAARRGGBB
// value a pixel, not premultiplied. Run by the build; nothing of it is
// needed at run time.
//
//   icon_pixels output.h icon-16.png icon-24.png ...
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// An icon larger than this is no icon; refused rather than compiled in.
static const png_uint_32 MAX_SIDE = 1024;

// Appends width, height and the pixels; false, with the reason printed,
// when the file cannot be read.
static bool AppendPicture(const char* path, std::vector<uint32_t>* values)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        fprintf(stderr, "icon_pixels: %s: %s\n", path, image.message);
        return false;
    }
    if (image.width > MAX_SIDE || image.height > MAX_SIDE) {
        fprintf(stderr, "icon_pixels: %s: %u x %u is too large for an icon\n", path, image.width, image.height);
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_ARGB;   // bytes in the order A, R, G, B
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        fprintf(stderr, "icon_pixels: %s: %s\n", path, image.message);
        png_image_free(&image);
        return false;
    }
    values->push_back(image.width);
    values->push_back(image.height);
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
        values->push_back((uint32_t)bytes[i] << 24 | (uint32_t)bytes[i + 1] << 16 | (uint32_t)bytes[i + 2] << 8 |
                          bytes[i + 3]);
    return true;
}

static bool WriteHeader(const char* path, const std::vector<uint32_t>& values)
{
    FILE* out = fopen(path, "w");
    if (!out) {
        perror(path);
        return false;
    }
    fprintf(out, "// Made by the build from packaging/window-icons (tools/icon_pixels.cpp).\n");
    fprintf(out, "static const uint32_t windowIconPixels[%zu] = {\n", values.size());
    for (size_t i = 0; i < values.size(); i++)
        fprintf(out, "0x%08x,%c", (unsigned)values[i], i % 8 == 7 ? '\n' : ' ');
    fprintf(out, "\n};\n");
    return fclose(out) == 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: icon_pixels output.h icon.png...\n");
        return 2;
    }
    std::vector<uint32_t> values;
    for (int i = 2; i < argc; i++)
        if (!AppendPicture(argv[i], &values))
            return 1;
    if (!WriteHeader(argv[1], values)) {
        remove(argv[1]);
        return 1;
    }
    return 0;
}
