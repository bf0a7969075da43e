/* Key-to-window latency of several windows on one X server, their presses
 * interleaved: one window and one press at a time, the keyboard's focus
 * moved to the window before the rest that precedes its press, so that
 * every program meets the same server and the same machine in the same
 * seconds. Each pass over the windows (a press each) goes in a new random
 * order, the same orders every run, so that no program always follows the
 * same one. A press is sent through the XTest extension and timed until the
 * whole changed picture has reached the X server: until the window's
 * damage stops coming (no pixel is ever read back). A program that
 * repaints its whole window is done when every row has been damaged; one
 * that sends only what changed, in one flush, is done at the last damage
 * before a quiet spell. The sample is the time of that last damage.
 *
 *   latency [-l LOG] PRESSES REST-MS NAME=WINDOW-ID[:MODE]...
 *
 * Each window gets PRESSES presses, the turn (SPACE) and a move (Left,
 * then Right, so the piece goes back and forth) in turn, each after a rest
 * of REST-MS; the rest should not be a multiple of 10 ms, so the presses
 * drift against the graphics library's 10 ms background tick. MODE says
 * what a press that shows no damage within ANSWER_MS is:
 *   any    (the default) missed: every press changes the picture
 *   game   a turn changed nothing (a square piece, or one against a wall:
 *          nothing is sent) and is no sample; a move is missed, blocked by
 *          locked cells. The short wait keeps a damage of something else,
 *          the piece's fall, from passing for the press's. Before the
 *          first press, every ROUND_PRESSES presses and after a turn that
 *          changed nothing, untimed, the round is ended (ESC) and a fresh
 *          one started (ENTER): the piece going back and forth never meets
 *          locked cells, so every move can change the picture, and a square
 *          piece is turned once, so its fall, which comes within the wait
 *          of one turn in twenty, is not taken for a turn's answer. The
 *          game's window must be in a round when the meter starts.
 *   turn   only the turn is pressed, with SLOW_ANSWER_MS to show it (the
 *          library alone, which draws on its 10 ms tick)
 * A missed press is timed at its wait, so it counts against the program.
 * Prints a line for each window: "NAME all n N missed M unchanged U p50 X
 * p90 X p99 X max X first X turn n N p50 X p99 X move n N p50 X p99 X",
 * times in milliseconds, "first" the p50 of the first damage. LOG, where
 * given, gets a line for each press: name, key ("turn" or "move"), the
 * monotonic clock in nanoseconds when it was sent, at its first and its
 * last damage (0 for none), and whether it was "shown", "missed" or
 * "unchanged".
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

static const double ANSWER_MS = 30.0;        /* a press that shows nothing this long is not answered */
static const double SLOW_ANSWER_MS = 200.0;  /* for windows drawn on the library's tick */
/* Damage that comes this long after the last belongs to something else (the
 * piece's fall, say): a present's uploads all reach the server at once. */
static const double QUIET_MS = 2.0;
/* A game's round lasts this many of its presses: far fewer than come
 * before its first piece has fallen to the floor (a row every 0.67 s, a
 * press every tenth of a second or so), so no piece ever locks beside the
 * one being moved. */
static const int ROUND_PRESSES = 40;
static const double SCREEN_MS = 2000.0;   /* the most a new screen may take to show */
static const double SETTLE_MS = 150.0;    /* no damage this long: the picture has settled */
enum { WINDOWS_MAX = 8, KINDS = 2, TURN = 0, MOVE = 1 };
static const char* const KIND_NAMES[KINDS] = { "turn", "move" };

typedef enum { MODE_ANY, MODE_GAME, MODE_TURN } Mode;

typedef struct {
    const char* name;
    Window window;
    Mode mode;
    int height;
    Damage damage;
    double* samples[KINDS];   /* ms, one a press that counts */
    double* firsts;           /* ms to the first damage, every kind */
    int counted[KINDS];
    int missed, unchanged, moves;
    int roundLeft;            /* MODE_GAME: presses before a fresh round */
} Target;

static Target targets[WINDOWS_MAX];
static int targetCount = 0;

static double NowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Rows of the pressed window reported damaged since the press. */
static unsigned char* rowDamaged;
static int rowsLeft;

static void StartCoverage(const Target* target)
{
    memset(rowDamaged, 0, (size_t)target->height);
    rowsLeft = target->height;
}

static void Cover(const Target* target, const XRectangle* area)
{
    for (int y = area->y; y < area->y + area->height && y < target->height; y++)
        if (y >= 0 && !rowDamaged[y]) {
            rowDamaged[y] = 1;
            rowsLeft--;
        }
}

/* Waits until damage of the watched window arrives or the deadline passes;
 * true on damage, which is added to the coverage. Damage of the other
 * windows (the game's piece falling while another is pressed) is dropped;
 * so is all of it where watched is null. */
static int WaitForDamage(Display* display, int damageEvent, const Target* watched, double deadline)
{
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damageEvent + XDamageNotify)
                continue;
            const XDamageNotifyEvent* damage = (const XDamageNotifyEvent*)&event;
            if (watched && damage->drawable == watched->window) {
                Cover(watched, &damage->area);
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

static void DrainFor(Display* display, int damageEvent, double ms)
{
    WaitForDamage(display, damageEvent, NULL, NowMs() + ms);
}

/* Holds key down until target's window changes, then lets it go, each
 * time waiting for the picture to settle; false when nothing changed. */
static int ChangeScreen(Display* display, int damageEvent, Target* target, KeyCode key)
{
    StartCoverage(target);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XFlush(display);
    const int changed = WaitForDamage(display, damageEvent, target, NowMs() + SCREEN_MS);
    while (changed && WaitForDamage(display, damageEvent, target, NowMs() + SETTLE_MS)) {
    }
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
    while (WaitForDamage(display, damageEvent, target, NowMs() + SETTLE_MS)) {
    }
    return changed;
}

/* Ends the game's round and starts a fresh one: ESC to the title, then
 * ENTER once the title has taken it (ESC again there would quit). */
static int NewRound(Display* display, int damageEvent, Target* target, KeyCode end, KeyCode start)
{
    XSetInputFocus(display, target->window, RevertToParent, CurrentTime);
    XSync(display, False);
    if (ChangeScreen(display, damageEvent, target, end) && ChangeScreen(display, damageEvent, target, start))
        return 1;
    fprintf(stderr, "latency: %s did not go to its title and back\n", target->name);
    return 0;
}

static int CompareDoubles(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static double Percentile(const double* sorted, int count, double p)
{
    if (count == 0)
        return 0.0;
    int i = (int)(p * count + 0.999999) - 1;
    if (i < 0)
        i = 0;
    if (i >= count)
        i = count - 1;
    return sorted[i];
}

/* "NAME=ID[:MODE]" into the next target; false where it is not one. */
static int ParseTarget(char* argument, int presses)
{
    char* equals = strchr(argument, '=');
    if (!equals || targetCount == WINDOWS_MAX)
        return 0;
    *equals = '\0';
    Target* target = &targets[targetCount];
    target->name = argument;
    char* colon = strchr(equals + 1, ':');
    target->mode = MODE_ANY;
    if (colon) {
        *colon = '\0';
        if (strcmp(colon + 1, "game") == 0)
            target->mode = MODE_GAME;
        else if (strcmp(colon + 1, "turn") == 0)
            target->mode = MODE_TURN;
        else if (strcmp(colon + 1, "any") != 0)
            return 0;
    }
    target->window = (Window)strtoul(equals + 1, NULL, 0);
    for (int k = 0; k < KINDS; k++)
        target->samples[k] = calloc((size_t)presses, sizeof(double));
    target->firsts = calloc((size_t)presses, sizeof(double));
    targetCount++;
    return target->window != 0;
}

/* One press of target's, sent and timed; the keyboard's focus is its. */
static void Press(Display* display, int damageEvent, Target* target, int press, KeyCode turn,
                  const KeyCode moves[2], FILE* log)
{
    const int kind = target->mode == MODE_TURN || press % 2 == 0 ? TURN : MOVE;
    const KeyCode key = kind == TURN ? turn : moves[target->moves++ % 2];
    StartCoverage(target);
    /* The clock is read before the press is sent: read after, it would
     * miss whatever ran first once the X server woke, which on a busy
     * machine can be the whole press. */
    const double pressed = NowMs();
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XFlush(display);
    const double wait = target->mode == MODE_TURN ? SLOW_ANSWER_MS : ANSWER_MS;
    const int changed = WaitForDamage(display, damageEvent, target, pressed + wait);
    double first = 0.0, last = 0.0;
    if (changed) {
        first = last = NowMs();
        while (rowsLeft > 0 && WaitForDamage(display, damageEvent, target, last + QUIET_MS))
            last = NowMs();
    }
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
    const char* result = "shown";
    if (!changed && target->mode == MODE_GAME && kind == TURN) {
        target->unchanged++;
        target->roundLeft = 0;
        result = "unchanged";
    } else {
        if (!changed) {
            target->missed++;
            result = "missed";
        }
        const int n = target->counted[kind]++;
        target->samples[kind][n] = changed ? last - pressed : wait;
        target->firsts[target->counted[TURN] + target->counted[MOVE] - 1] = changed ? first - pressed : wait;
    }
    if (log)
        fprintf(log, "%s %s %.0f %.0f %.0f %s\n", target->name, KIND_NAMES[kind], pressed * 1e6,
                changed ? first * 1e6 : 0.0, changed ? last * 1e6 : 0.0, result);
}

/* A new order for each pass over the windows, every one as likely: a press
 * meets what the press before it left (a server still busy, a machine
 * woken or not), and in one fixed order each program would always meet
 * the same program's. */
static void Shuffle(int* order, int count)
{
    for (int i = count - 1; i > 0; i--) {
        const int j = rand() % (i + 1);
        const int kept = order[i];
        order[i] = order[j];
        order[j] = kept;
    }
}

static void Report(Target* target)
{
    const int n = target->counted[TURN] + target->counted[MOVE];
    double* all = calloc((size_t)n + 1, sizeof(double));
    memcpy(all, target->samples[TURN], (size_t)target->counted[TURN] * sizeof(double));
    memcpy(all + target->counted[TURN], target->samples[MOVE], (size_t)target->counted[MOVE] * sizeof(double));
    qsort(all, (size_t)n, sizeof(double), CompareDoubles);
    qsort(target->firsts, (size_t)n, sizeof(double), CompareDoubles);
    printf("%s all n %d missed %d unchanged %d p50 %.3f p90 %.3f p99 %.3f max %.3f first %.3f", target->name, n,
           target->missed, target->unchanged, Percentile(all, n, 0.50), Percentile(all, n, 0.90),
           Percentile(all, n, 0.99), n ? all[n - 1] : 0.0, Percentile(target->firsts, n, 0.50));
    for (int k = 0; k < KINDS; k++) {
        double* s = target->samples[k];
        const int c = target->counted[k];
        qsort(s, (size_t)c, sizeof(double), CompareDoubles);
        printf(" %s n %d p50 %.3f p99 %.3f", KIND_NAMES[k], c, Percentile(s, c, 0.50), Percentile(s, c, 0.99));
    }
    printf("\n");
    free(all);
}

static KeyCode Code(Display* display, const char* name)
{
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(name));
    if (code == 0)
        fprintf(stderr, "latency: no key code for %s\n", name);
    return code;
}

int main(int argc, char** argv)
{
    FILE* log = NULL;
    int arg = 1;
    if (argc > 2 && strcmp(argv[1], "-l") == 0) {
        if (!(log = fopen(argv[2], "w"))) {
            fprintf(stderr, "latency: cannot write %s\n", argv[2]);
            return 1;
        }
        arg = 3;
    }
    if (argc - arg < 3) {
        fprintf(stderr, "usage: %s [-l LOG] PRESSES REST-MS NAME=WINDOW-ID[:any|game|turn]...\n", argv[0]);
        return 2;
    }
    const int presses = atoi(argv[arg]);
    const double restMs = atof(argv[arg + 1]);
    for (int i = arg + 2; i < argc; i++)
        if (presses <= 0 || !ParseTarget(argv[i], presses)) {
            fprintf(stderr, "latency: not a window: %s\n", argv[i]);
            return 2;
        }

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
    const KeyCode turn = Code(display, "space");
    const KeyCode moves[2] = { Code(display, "Left"), Code(display, "Right") };
    const KeyCode end = Code(display, "Escape"), start = Code(display, "Return");
    if (!turn || !moves[0] || !moves[1] || !end || !start)
        return 1;
    int tallest = 1;
    for (int t = 0; t < targetCount; t++) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, targets[t].window, &attributes)) {
            fprintf(stderr, "latency: no window %s\n", targets[t].name);
            return 1;
        }
        targets[t].height = attributes.height;
        if (attributes.height > tallest)
            tallest = attributes.height;
        targets[t].damage = XDamageCreate(display, targets[t].window, XDamageReportRawRectangles);
    }
    rowDamaged = malloc((size_t)tallest);
    XSync(display, False);
    DrainFor(display, damageEvent, 100.0);

    /* The focus moves before the rest, so that what a program does on
     * getting the keyboard is over before its press. */
    int order[WINDOWS_MAX];
    for (int t = 0; t < targetCount; t++)
        order[t] = t;
    srand(1);   /* the same orders every run */
    for (int press = 0; press < presses; press++) {
        Shuffle(order, targetCount);
        for (int i = 0; i < targetCount; i++) {
            const int t = order[i];
            if (targets[t].mode == MODE_GAME && targets[t].roundLeft-- == 0) {
                if (!NewRound(display, damageEvent, &targets[t], end, start))
                    return 1;
                targets[t].roundLeft = ROUND_PRESSES - 1;
            }
            XSetInputFocus(display, targets[t].window, RevertToParent, CurrentTime);
            XSync(display, False);
            DrainFor(display, damageEvent, restMs);
            Press(display, damageEvent, &targets[t], press, turn, moves, log);
        }
    }
    int missed = 0;
    for (int t = 0; t < targetCount; t++) {
        Report(&targets[t]);
        missed += targets[t].missed;
        XDamageDestroy(display, targets[t].damage);
    }
    if (log)
        fclose(log);
    free(rowDamaged);
    XCloseDisplay(display);
    return missed ? 3 : 0;
}
