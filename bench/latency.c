/* Key-to-window latency: presses a key through the XTest extension and waits
 * until the whole changed picture has reached the X server: until the damage
 * the press brings has stopped coming (no pixel is ever read back). A
 * program that repaints its whole window is done when every row has been
 * damaged; one that sends only what changed, in one flush, is done at the
 * last damage before a quiet spell. The sample is the time of that
 * last damage, not of the end of the spell. Prints p50, p90, p99 and the
 * worst case in milliseconds, and beside them the p50 of the first damage.
 *
 *   latency WINDOW-ID [PRESSES [REST-MS [KEYSYM [MOVE-KEYSYM MOVE-KEYSYM]]]]
 *
 * The window should change on a press of the key (the game turns the
 * falling piece on SPACE). The rest between presses should not be a
 * multiple of 10 ms, so the presses do not stay in step with the graphics
 * library's 10 ms background tick.
 *
 * A program that sends only what changed sends nothing for a press that
 * changes nothing (the game's square piece turned). Where two move keys are
 * given, a press that shows no damage within NOCHANGE_MS is such a press
 * and no sample: the next MOVE_PRESSES presses are of the move keys in
 * turn (the piece left and right, which always shows), each after a rest
 * past the game's pause between moves, then the key again. Such presses
 * are counted as unchanged; a move press that shows nothing within
 * TIMEOUT_MS counts as missed, so a slow window cannot hide among them. The shorter wait keeps a damage of something
 * else (the piece's fall, one a second) from passing for the press's.
 * Without move keys a press waits up to TIMEOUT_MS, and one with no damage
 * counts as missed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/select.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

static const double TIMEOUT_MS = 200.0;   /* a press the window ignores counts as this */
static const double NOCHANGE_MS = 50.0;   /* with move keys: no damage this long, no change */
static const int MOVE_PRESSES = 20;       /* of the move keys after a press that changed nothing */
static const double MOVE_REST_MS = 120.0; /* the game reads a move key 100 ms after the last move */
/* Damage that comes this long after the last belongs to something else (the
 * piece's fall, say): a present's uploads all reach the server at once. */
static const double QUIET_MS = 2.0;

static double NowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Rows of the window reported damaged since the press. */
static unsigned char* rowDamaged;
static int windowHeight;
static int rowsLeft;

static void StartCoverage(void)
{
    memset(rowDamaged, 0, (size_t)windowHeight);
    rowsLeft = windowHeight;
}

static void Cover(const XRectangle* area)
{
    for (int y = area->y; y < area->y + area->height && y < windowHeight; y++)
        if (y >= 0 && !rowDamaged[y]) {
            rowDamaged[y] = 1;
            rowsLeft--;
        }
}

/* Waits until a damage event arrives or the deadline passes; true on damage.
 * Each damaged rectangle is added to the coverage. */
static int WaitForDamage(Display* display, int damageEvent, double deadline)
{
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == damageEvent + XDamageNotify) {
                Cover(&((XDamageNotifyEvent*)&event)->area);
                return 1;
            }
        }
        const double left = deadline - NowMs();
        if (left <= 0)
            return 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(ConnectionNumber(display), &readable);
        struct timeval wait = { 0, (long)(left * 1000.0) };
        select(ConnectionNumber(display) + 1, &readable, NULL, NULL, &wait);
    }
}

/* Swallows every damage event that arrives within the given time. */
static void DrainFor(Display* display, int damageEvent, double ms)
{
    const double until = NowMs() + ms;
    while (WaitForDamage(display, damageEvent, until))
        ;
}

static int CompareDoubles(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static double Percentile(const double* sorted, int count, double p)
{
    int i = (int)(p * count + 0.999999) - 1;
    if (i < 0)
        i = 0;
    if (i >= count)
        i = count - 1;
    return sorted[i];
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s WINDOW-ID [PRESSES [REST-MS [KEYSYM]]]\n", argv[0]);
        return 2;
    }
    const Window window = (Window)strtoul(argv[1], NULL, 0);
    const int presses = argc > 2 ? atoi(argv[2]) : 200;
    const double restMs = argc > 3 ? atof(argv[3]) : 37.0;
    const char* keyName = argc > 4 ? argv[4] : "space";
    const char* moveNames[2] = { argc > 6 ? argv[5] : NULL, argc > 6 ? argv[6] : NULL };

    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "latency: cannot open the display\n");
        return 1;
    }
    int xtestEvent, xtestError, major, minor, damageEvent, damageError;
    if (!XTestQueryExtension(display, &xtestEvent, &xtestError, &major, &minor)) {
        fprintf(stderr, "latency: the X server has no XTest extension\n");
        return 1;
    }
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        fprintf(stderr, "latency: the X server has no DAMAGE extension\n");
        return 1;
    }
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keyName));
    if (code == 0) {
        fprintf(stderr, "latency: no key code for %s\n", keyName);
        return 1;
    }
    KeyCode moves[2] = { 0, 0 };
    for (int k = 0; k < 2 && moveNames[k]; k++)
        if (!(moves[k] = XKeysymToKeycode(display, XStringToKeysym(moveNames[k])))) {
            fprintf(stderr, "latency: no key code for %s\n", moveNames[k]);
            return 1;
        }
    const int canMove = moves[0] != 0;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        fprintf(stderr, "latency: no window %s\n", argv[1]);
        return 1;
    }
    windowHeight = attributes.height;
    rowDamaged = malloc((size_t)windowHeight);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
    DrainFor(display, damageEvent, 100.0);

    double* samples = calloc((size_t)presses, sizeof *samples);
    double* firsts = calloc((size_t)presses, sizeof *firsts);
    int missed = 0, unchanged = 0, movesLeft = 0, movesMade = 0;
    int i = 0;
    while (i < presses && unchanged <= presses) {
        KeyCode key = code;
        if (movesLeft > 0) {
            movesLeft--;
            key = moves[movesMade++ % 2];
            DrainFor(display, damageEvent, MOVE_REST_MS - restMs);
        }
        StartCoverage();
        /* The clock is read before the press is sent: read after, it would
         * miss whatever ran first once the X server woke, which on a busy
         * machine can be the whole press. */
        const double pressed = NowMs();
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XFlush(display);
        /* Only the turn may change nothing: a move always shows, so a move
         * with no damage is missed, never left out. */
        const int mayBeUnchanged = canMove && key == code;
        const double deadline = pressed + (mayBeUnchanged ? NOCHANGE_MS : TIMEOUT_MS);
        const int changed = WaitForDamage(display, damageEvent, deadline);
        firsts[i] = samples[i] = TIMEOUT_MS;
        if (changed) {
            double last = NowMs();
            firsts[i] = last - pressed;
            while (rowsLeft > 0 && WaitForDamage(display, damageEvent, last + QUIET_MS))
                last = NowMs();
            samples[i] = last - pressed;
        }
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        XFlush(display);
        if (!changed && mayBeUnchanged) {
            unchanged++;
            movesLeft = MOVE_PRESSES;
        } else {
            missed += !changed;
            i++;
        }
        DrainFor(display, damageEvent, restMs);
    }
    for (; i < presses; i++, missed++)   /* too many unchanged: the rest count as missed */
        firsts[i] = samples[i] = TIMEOUT_MS;
    qsort(samples, (size_t)presses, sizeof *samples, CompareDoubles);
    qsort(firsts, (size_t)presses, sizeof *firsts, CompareDoubles);
    printf("presses %d missed %d p50 %.3f p90 %.3f p99 %.3f max %.3f ms (first damage p50 %.3f ms) unchanged %d\n",
           presses, missed, Percentile(samples, presses, 0.50), Percentile(samples, presses, 0.90),
           Percentile(samples, presses, 0.99), samples[presses - 1], Percentile(firsts, presses, 0.50), unchanged);
    free(samples);
    free(firsts);
    free(rowDamaged);
    XCloseDisplay(display);
    return missed ? 3 : 0;
}
