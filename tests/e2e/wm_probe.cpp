// What a window manager sees of the game's window, and its pings answered.
//
//   wm_probe first-map         takes the screen as a window manager would,
//                              and when the first window asks to be shown,
//                              prints what it says of itself then (see
//                              Describe), shows it and ends
//   wm_probe describe WINDOW   prints the same of a window now
//   wm_probe ping WINDOW [--none SECONDS]
//                              sends one ping, as a window manager does, and
//                              waits up to 10 s for its answer, then half a
//                              second more for it to come again: status 0
//                              when it came once, 1 if it never did or came
//                              again; with --none, status 0 if none comes
//                              within SECONDS, 1 if one does
//   wm_probe pings WINDOW STOPFILE
//                              pings one after another, each waited for as
//                              above, until STOPFILE exists, any ping
//                              answered twice failing; prints how many were
//                              answered and the slowest answer
//
// The answer is looked for where the freedesktop hints put it: the ping sent
// back to the root window, which a client selecting SubstructureNotify there
// receives beside the window manager. Status 2 for any other failure.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

static Display* display = nullptr;

static Atom Intern(const char* name)
{
    return XInternAtom(display, name, False);
}

static double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// What the window says of itself
// ---------------------------------------------------------------------------

// The name of an atom, for a message; "None" for none.
static std::string AtomName(Atom atom)
{
    if (atom == None)
        return "None";
    char* name = XGetAtomName(display, atom);
    const std::string named = name ? name : "?";
    if (name)
        XFree(name);
    return named;
}

// A desktop asks for a property of the type it expects and gets nothing of
// any other: one of another type or format is reported as
// "mistyped PROPERTY TYPE FORMAT" and read as absent.
static bool Mistyped(Atom property, Atom type, int format, Atom wantedType, int wantedFormat)
{
    if (type == None || (type == wantedType && format == wantedFormat))
        return false;
    printf("mistyped %s %s %d\n", AtomName(property).c_str(), AtomName(type).c_str(), format);
    return true;
}

// The CARDINAL values of a property (longs, as Xlib hands them), or none.
static std::basic_string<unsigned long> Values(Window window, Atom property)
{
    std::basic_string<unsigned long> values;
    long offset = 0;
    for (;;) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, offset, 65536, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) != Success)
            break;
        const bool mistyped = Mistyped(property, type, format, XA_CARDINAL, 32);
        // Each value comes as a long, sign-extended where longs are wider.
        for (unsigned long i = 0; !mistyped && i < count; i++)
            values.push_back(((unsigned long*)data)[i] & 0xFFFFFFFFul);
        if (data)
            XFree(data);
        if (mistyped || type == None || after == 0)
            break;
        offset += (long)count;
    }
    return values;
}

static bool Near(unsigned long pixel, unsigned rgb)
{
    for (int shift = 0; shift < 24; shift += 8) {
        const int a = (int)((pixel >> shift) & 0xFF), b = (int)((rgb >> shift) & 0xFF);
        if (abs(a - b) > 8)
            return false;
    }
    return true;
}

// One line a picture of _NET_WM_ICON: "icon W H corner=A cream=P", A the
// top left pixel's alpha, P the share in percent of the pixels that are
// opaque and of the icon's cream background (#efebbe). Those two tell the
// picture (rounded corners, a cream card) from a blank, a wrong size or
// its channels in the wrong order.
static void DescribeIcons(Window window)
{
    const std::basic_string<unsigned long> icons = Values(window, Intern("_NET_WM_ICON"));
    size_t at = 0;
    while (at + 2 <= icons.size()) {
        const unsigned long width = icons[at], height = icons[at + 1];
        at += 2;
        if (width == 0 || height == 0 || width * height > icons.size() - at) {
            printf("icon %lu %lu truncated\n", width, height);
            return;
        }
        unsigned long cream = 0;
        for (unsigned long i = 0; i < width * height; i++)
            cream += (icons[at + i] >> 24) == 0xFF && Near(icons[at + i], 0xefebbe);
        printf("icon %lu %lu corner=%lu cream=%lu\n", width, height, icons[at] >> 24, cream * 100 / (width * height));
        at += width * height;
    }
}

static void DescribeText(const char* label, Window window, Atom property)
{
    XTextProperty text;
    if (XGetTextProperty(display, window, &text, property) && text.value) {
        printf("%s %s\n", label, (const char*)text.value);
        XFree(text.value);
    }
}

// The machine as Xlib's own setter writes it from a plain name: STRING, 8 bits.
static void DescribeMachine(Window window)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XA_WM_CLIENT_MACHINE, 0, 1024, False, XA_STRING, &type, &format, &count,
                           &after, &data) != Success)
        return;
    if (!Mistyped(XA_WM_CLIENT_MACHINE, type, format, XA_STRING, 8) && type != None)
        printf("machine %.*s\n", (int)count, (const char*)data);
    if (data)
        XFree(data);
}

// The lines, each printed only when the window has it:
//   pid N / machine NAME / name NAME / netname NAME / class NAME CLASS /
//   protocols ATOM... / size MINW MINH MAXW MAXH / icon ... (see above) /
//   mistyped ... (see Mistyped)
static void Describe(Window window)
{
    const std::basic_string<unsigned long> pid = Values(window, Intern("_NET_WM_PID"));
    if (pid.size() == 1)
        printf("pid %lu\n", pid[0]);
    DescribeMachine(window);
    DescribeText("name", window, XA_WM_NAME);
    DescribeText("netname", window, Intern("_NET_WM_NAME"));
    XClassHint hint;
    if (XGetClassHint(display, window, &hint)) {
        printf("class %s %s\n", hint.res_name, hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        printf("protocols");
        for (int i = 0; i < count; i++) {
            char* name = XGetAtomName(display, protocols[i]);
            printf(" %s", name);
            XFree(name);
        }
        printf("\n");
        XFree(protocols);
    }
    XSizeHints size;
    long supplied;
    if (XGetWMNormalHints(display, window, &size, &supplied) && (size.flags & PMinSize) && (size.flags & PMaxSize))
        printf("size %d %d %d %d\n", size.min_width, size.min_height, size.max_width, size.max_height);
    DescribeIcons(window);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// The first window shown
// ---------------------------------------------------------------------------

static bool refused = false;

static int Refused(Display*, XErrorEvent*)
{
    refused = true;
    return 0;
}

// Only one client at a time takes the requests to show the root window's
// children; "managing" once this one does. Requests to move or resize are
// granted as asked.
static int FirstMap()
{
    XSetErrorHandler(Refused);
    XSelectInput(display, DefaultRootWindow(display), SubstructureRedirectMask);
    XSync(display, False);
    if (refused) {
        fprintf(stderr, "wm_probe: another window manager holds the screen\n");
        return 2;
    }
    printf("managing\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ConfigureRequest) {
            const XConfigureRequestEvent& r = event.xconfigurerequest;
            XWindowChanges changes = { r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail };
            XConfigureWindow(display, r.window, (unsigned)r.value_mask, &changes);
        } else if (event.type == MapRequest) {
            printf("window %lu\n", event.xmaprequest.window);
            Describe(event.xmaprequest.window);
            XMapWindow(display, event.xmaprequest.window);
            XSync(display, False);
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Pings
// ---------------------------------------------------------------------------

static Atom protocolsAtom, pingAtom;

static void SendPing(Window window, long stamp)
{
    XEvent ping = {};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = window;
    ping.xclient.message_type = protocolsAtom;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = (long)pingAtom;
    ping.xclient.data.l[1] = stamp;
    ping.xclient.data.l[2] = (long)window;
    // No event mask: the event goes to the client that made the window.
    XSendEvent(display, window, False, NoEventMask, &ping);
    XFlush(display);
}

// The values travel as 32 bits and come back sign-extended where longs are
// wider: compared as 32 bits.
static bool Same32(long value, unsigned long wanted)
{
    return (uint32_t)value == (uint32_t)wanted;
}

static bool IsAnswer(const XEvent& event, Window window)
{
    const XClientMessageEvent& m = event.xclient;
    return event.type == ClientMessage && m.window == DefaultRootWindow(display) && m.message_type == protocolsAtom &&
           m.format == 32 && Same32(m.data.l[0], pingAtom) && Same32(m.data.l[2], window);
}

// A window manager stamps its pings with the server's time; any value does
// so long as each is new. A probe's start from its process id, so that a
// late answer to an earlier probe's is told apart.
static const long firstStamp = (long)(getpid() & 0x7FFF) << 16;
static long lastStamp = firstStamp;

static long NextStamp()
{
    return ++lastStamp;
}

// A window answers each ping once. The stamps this probe sent run from
// firstStamp + 1 to lastAnswered, each answered; answers to them that come
// later are counted.
static long lastAnswered = firstStamp;
static long answeredAgain = 0;

static bool AnsweredBefore(const XEvent& answer)
{
    const uint32_t stamp = (uint32_t)answer.xclient.data.l[1];
    return stamp > (uint32_t)firstStamp && stamp <= (uint32_t)lastAnswered;
}

// Waits up to the time for the answer to the ping of that stamp (0: for
// none, only counting answers again).
static bool Answered(Window window, long stamp, double waitMs)
{
    const double until = NowMs() + waitMs;
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (!IsAnswer(event, window))
                continue;
            if (stamp != 0 && Same32(event.xclient.data.l[1], (unsigned long)stamp)) {
                lastAnswered = stamp;
                return true;
            }
            answeredAgain += AnsweredBefore(event);
        }
        const double left = until - NowMs();
        if (left <= 0)
            return false;
        pollfd connection = { ConnectionNumber(display), POLLIN, 0 };
        poll(&connection, 1, (int)left + 1);
    }
}

static void StartListening()
{
    protocolsAtom = Intern("WM_PROTOCOLS");
    pingAtom = Intern("_NET_WM_PING");
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
}

static const double ANSWER_WAIT_MS = 10000;   // generous: the machine may be busy
static const double AGAIN_WAIT_MS = 500;      // the game steps every 10 ms: an answer again comes well within

// After the last answer: ", then N times again" where pings were answered
// again, "" where none was.
static std::string AnswersAgain(Window window)
{
    Answered(window, 0, AGAIN_WAIT_MS);
    return answeredAgain == 0 ? "" : ", then " + std::to_string(answeredAgain) + " times again";
}

static int Ping(Window window, double noneForMs)
{
    StartListening();
    const long stamp = NextStamp();
    const double sent = NowMs();
    SendPing(window, stamp);
    if (noneForMs > 0) {
        if (Answered(window, stamp, noneForMs)) {
            printf("answered in %.1f ms\n", NowMs() - sent);
            return 1;
        }
        printf("no answer in %.0f ms\n", noneForMs);
        return 0;
    }
    if (!Answered(window, stamp, ANSWER_WAIT_MS)) {
        printf("no answer in %.0f ms\n", ANSWER_WAIT_MS);
        return 1;
    }
    const double took = NowMs() - sent;
    const std::string again = AnswersAgain(window);
    printf("answered in %.1f ms%s\n", took, again.c_str());
    return again.empty() ? 0 : 1;
}

static int Pings(Window window, const char* stopFile)
{
    StartListening();
    long answered = 0;
    double slowest = 0;
    while (access(stopFile, F_OK) != 0) {
        const long stamp = NextStamp();
        const double sent = NowMs();
        SendPing(window, stamp);
        if (!Answered(window, stamp, ANSWER_WAIT_MS)) {
            printf("ping %ld: no answer in %.0f ms, after %ld answered\n", answered + 1, ANSWER_WAIT_MS, answered);
            return 1;
        }
        const double took = NowMs() - sent;
        slowest = took > slowest ? took : slowest;
        answered++;
        usleep(2000);
    }
    const std::string again = AnswersAgain(window);
    printf("%ld answered, the slowest in %.1f ms%s\n", answered, slowest, again.c_str());
    return again.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------

static int Usage()
{
    fprintf(stderr, "usage: wm_probe first-map | describe WINDOW | ping WINDOW [--none SECONDS] | pings WINDOW STOPFILE\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "wm_probe: no X display\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "first-map" && argc == 2)
        return FirstMap();
    if (argc < 3)
        return Usage();
    const Window window = strtoul(argv[2], nullptr, 0);
    if (command == "describe" && argc == 3) {
        Describe(window);
        return 0;
    }
    if (command == "ping" && argc == 3)
        return Ping(window, 0);
    if (command == "ping" && argc == 5 && std::string(argv[3]) == "--none")
        return Ping(window, atof(argv[4]) * 1000);
    if (command == "pings" && argc == 4)
        return Pings(window, argv[3]);
    return Usage();
}
