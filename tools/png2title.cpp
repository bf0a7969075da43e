// png2title: turns a PNG into a "title.raw" that the game shows as its title
// picture. The picture is fitted into 320 x 200 (or, with --crop, made to
// fill it), every pixel is mapped to the nearest of the game's five colours,
// and written as that colour's digit: exactly 64000 characters, no line
// breaks, because the game spends one pixel on every character it reads.
//
// Not a converter for pictures in general: no dithering, and only the five
// colours the game's palette defines.
//
//   png2title [--crop] input.png [output.raw]     (output defaults to title.raw)
//   png2title --help
#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The game's colours
// ---------------------------------------------------------------------------

static const int TITLE_W = 320;
static const int TITLE_H = 200;
static const int BACKGROUND = 1;   // pale cream: bars beside a fitted picture, behind transparency

// The palette as the game sets it, in 6-bit components (0 to 63).
static const int GAME_COLOURS[5][3] = {
    //  r   g   b
    {   0,  0,  0 },   // 0 black
    {  59, 58, 47 },   // 1 pale cream
    {  10, 34, 12 },   // 2 green
    {  46, 52, 39 },   // 3 pale grey-green
    {  47, 12, 12 },   // 4 red
};

// The graphics library widens 6-bit components to 8 bits by repeating the
// top bits (63 becomes 255, 12 becomes 48); matching with the same values
// means a pixel of exactly a colour the window shows maps to that colour.
static int Widen6(int v)
{
    return (v << 2) | (v >> 4);
}

struct Rgb {
    float r, g, b;
};

static Rgb PaletteColour(int index)
{
    const int* c = GAME_COLOURS[index];
    return { (float)Widen6(c[0]), (float)Widen6(c[1]), (float)Widen6(c[2]) };
}

// Nearest by straight distance in 8-bit RGB; a tie goes to the lower index.
static int NearestColour(Rgb p)
{
    int best = 0;
    float bestDistance = INFINITY;
    for (int i = 0; i < 5; i++) {
        const Rgb c = PaletteColour(i);
        const float d = (p.r - c.r) * (p.r - c.r) + (p.g - c.g) * (p.g - c.g) + (p.b - c.b) * (p.b - c.b);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Reading the PNG
// ---------------------------------------------------------------------------

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<png_byte> rgba;   // row by row, 4 bytes a pixel
};

// Larger pictures are refused rather than risk running out of memory: at
// 4 bytes a pixel this is 256 MB, far more than a title needs.
static const png_uint_32 MAX_PIXELS = 64u * 1024 * 1024;

// Any PNG the library reads (palette, grey, 16-bit, with or without alpha)
// arrives as 8-bit RGBA.
static bool ReadPng(const char* path, Picture* picture, std::string* error)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        *error = image.message;
        return false;
    }
    if (image.width > MAX_PIXELS / image.height) {
        *error = "picture too large";
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    picture->rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr)) {
        *error = image.message;
        png_image_free(&image);
        return false;
    }
    picture->width = (int)image.width;
    picture->height = (int)image.height;
    return true;
}

// A pixel with its transparency laid over the background.
static Rgb PixelAt(const Picture& picture, int x, int y)
{
    const png_byte* p = &picture.rgba[((size_t)y * picture.width + x) * 4];
    const Rgb back = PaletteColour(BACKGROUND);
    const float a = p[3] / 255.0f;
    return { p[0] * a + back.r * (1 - a), p[1] * a + back.g * (1 - a), p[2] * a + back.b * (1 - a) };
}

// ---------------------------------------------------------------------------
// Scaling
// ---------------------------------------------------------------------------

// A rectangle of the 320 x 200 title, in whole pixels, and the part of the
// source picture it shows, in source pixels (fractions allowed).
struct Mapping {
    int dx, dy, dw, dh;
    double sx, sy, sw, sh;
};

// Fit: the whole picture, as large as it goes, centred on the background.
// Crop: the picture fills the title, its middle kept and the overhang cut.
static Mapping MapPicture(int width, int height, bool crop)
{
    const double scaleX = (double)TITLE_W / width;
    const double scaleY = (double)TITLE_H / height;
    Mapping m;
    if (crop) {
        const double scale = scaleX > scaleY ? scaleX : scaleY;
        m = { 0, 0, TITLE_W, TITLE_H, 0, 0, TITLE_W / scale, TITLE_H / scale };
        m.sx = (width - m.sw) / 2;
        m.sy = (height - m.sh) / 2;
    } else {
        const double scale = scaleX < scaleY ? scaleX : scaleY;
        int dw = (int)std::lround(width * scale);
        int dh = (int)std::lround(height * scale);
        dw = dw < 1 ? 1 : dw > TITLE_W ? TITLE_W : dw;
        dh = dh < 1 ? 1 : dh > TITLE_H ? TITLE_H : dh;
        m = { (TITLE_W - dw) / 2, (TITLE_H - dh) / 2, dw, dh, 0, 0, (double)width, (double)height };
    }
    return m;
}

// The source pixels along one axis that a title pixel covers, each with the
// share of its width that falls inside: shrinking averages what a title
// pixel covers, enlarging repeats each source pixel as a block.
struct Span {
    int first;
    std::vector<float> weights;
};

static Span Cover(double from, double to, int limit)
{
    Span span;
    span.first = (int)std::floor(from);
    for (int i = span.first; i < to; i++) {
        const double lo = from > i ? from : i;
        const double hi = to < i + 1 ? to : i + 1;
        span.weights.push_back((float)(hi - lo));
    }
    // Rounding can put an edge a hair outside the picture.
    while (span.first < 0) {
        span.first++;
        span.weights.erase(span.weights.begin());
    }
    while (span.first + (int)span.weights.size() > limit)
        span.weights.pop_back();
    return span;
}

static Rgb AverageOver(const Picture& picture, const Span& xs, const Span& ys)
{
    Rgb sum = { 0, 0, 0 };
    float total = 0;
    for (size_t j = 0; j < ys.weights.size(); j++) {
        for (size_t i = 0; i < xs.weights.size(); i++) {
            const float w = ys.weights[j] * xs.weights[i];
            const Rgb p = PixelAt(picture, xs.first + (int)i, ys.first + (int)j);
            sum.r += p.r * w;
            sum.g += p.g * w;
            sum.b += p.b * w;
            total += w;
        }
    }
    if (total <= 0)
        return PaletteColour(BACKGROUND);
    return { sum.r / total, sum.g / total, sum.b / total };
}

// The title as 64000 digits, row by row from the top.
static std::string MakeTitle(const Picture& picture, bool crop)
{
    const Mapping m = MapPicture(picture.width, picture.height, crop);
    std::string title((size_t)TITLE_W * TITLE_H, (char)('0' + BACKGROUND));
    std::vector<Span> columns;
    for (int x = 0; x < m.dw; x++)
        columns.push_back(Cover(m.sx + m.sw * x / m.dw, m.sx + m.sw * (x + 1) / m.dw, picture.width));
    for (int y = 0; y < m.dh; y++) {
        const Span rows = Cover(m.sy + m.sh * y / m.dh, m.sy + m.sh * (y + 1) / m.dh, picture.height);
        for (int x = 0; x < m.dw; x++) {
            const int colour = NearestColour(AverageOver(picture, columns[x], rows));
            title[(size_t)(m.dy + y) * TITLE_W + m.dx + x] = (char)('0' + colour);
        }
    }
    return title;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Written beside the target and renamed over it, so a failed write never
// leaves half a picture where a good one was. Errors name the target, the
// path the user gave: the temporary file is ours, not theirs.
static bool WriteTitle(const std::string& path, const std::string& title, std::string* error)
{
    const std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "wb");
    if (!file) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    const bool written = fwrite(title.data(), 1, title.size(), file) == title.size();
    const int writeErrno = errno;
    if (fclose(file) != 0 || !written) {
        *error = "cannot write " + path + ": " + strerror(written ? errno : writeErrno);
        remove(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        remove(temporary.c_str());
        return false;
    }
    return true;
}

// The written file's full path: the game shows it when started in its folder.
static std::string FullPath(const std::string& path)
{
    char* full = realpath(path.c_str(), nullptr);
    if (!full)
        return path;
    const std::string result = full;
    free(full);
    return result;
}

static const char USAGE[] =
    "usage: png2title [--crop] input.png [output.raw]\n"
    "  Writes a 320 x 200 title picture for the game (default output: title.raw\n"
    "  in the current folder); the game shows it when started in that folder.\n"
    "  --crop  fill the whole title, cutting what overhangs, instead of fitting\n"
    "          the whole picture onto the cream background\n"
    "  --help  print this and exit\n";

static int Usage(FILE* to, int status)
{
    fputs(USAGE, to);
    return status;
}

int main(int argc, char** argv)
{
    bool crop = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return Usage(stdout, 0);
        else if (strcmp(argv[i], "--crop") == 0)
            crop = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0')
            return Usage(stderr, 2);
        else
            names.push_back(argv[i]);
    }
    if (names.empty() || names.size() > 2)
        return Usage(stderr, 2);
    const std::string input = names[0];
    const std::string output = names.size() == 2 ? names[1] : "title.raw";

    Picture picture;
    std::string error;
    if (!ReadPng(input.c_str(), &picture, &error)) {
        fprintf(stderr, "png2title: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    if (!WriteTitle(output, MakeTitle(picture, crop), &error)) {
        fprintf(stderr, "png2title: %s\n", error.c_str());
        return 1;
    }
    printf("png2title: wrote the %d x %d title picture (%s) to %s\n", TITLE_W, TITLE_H,
           crop ? "cropped to fill" : "fitted", FullPath(output).c_str());
    return 0;
}
