// The window wall under an X server (DISPLAY):
//   wall_bench host ADDRESS COUNT WxH SECONDS [udp|tcp]
//       a host with COUNT windows of WxH in a grid, each showing one kavro client of ADDRESS,
//       for SECONDS; its CPU is measured from outside.
//   wall_bench arrange WxH
//       moves the top-level windows of WxH into a grid (players that open their windows on top of
//       one another would otherwise hide all but one, and the server would draw less).
//   wall_bench count SECONDS
//       counts, for SECONDS, the pictures that reach every mapped window of at least 64 x 64 (one
//       DAMAGE report per picture, taken back at once), whoever draws them; prints one line per
//       window with its pictures per second, most first.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavro.h"

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int Host(const char* address, int count, int w, int h, double seconds, bool tcp) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy || std::strlen(address) >= sizeof(KAVRO_CLIENT_RECORD{}.address)) return 1;
    const int screenWidth = DisplayWidth(dpy, DefaultScreen(dpy));
    const int columns = std::max(1, screenWidth / w);
    std::vector<Window> windows;
    for (int i = 0; i < count; ++i) {
        const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), (i % columns) * w,
                                               (i / columns) * h, unsigned(w), unsigned(h), 0, 0, 0);
        XMapWindow(dpy, win);
        windows.push_back(win);
    }
    XSync(dpy, False);
    if (KAVRO_Startup(0, 0, nullptr, 0) != 1) return 1;
    std::vector<KAVRO_HANDLE> handles;
    for (Window win : windows) {
        KAVRO_CLIENT_RECORD r;
        std::memset(&r, 0, sizeof r);
        r.transport = tcp ? 1 : 0;
        r.viewOn = 1;
        r.videoWnd = uint32_t(win);
        std::memcpy(r.address, address, std::strlen(address) + 1);
        const KAVRO_HANDLE handle = KAVRO_ClientStart(&r);
        if (handle) handles.push_back(handle);
    }
    const double end = Now() + seconds;
    while (Now() < end) usleep(100000);
    for (KAVRO_HANDLE handle : handles) KAVRO_ClientStop(handle);
    KAVRO_Cleanup();
    XCloseDisplay(dpy);
    return handles.size() == windows.size() ? 0 : 1;
}

void Collect(Display* dpy, Window w, std::vector<Window>* out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return;
    if (w != DefaultRootWindow(dpy) && a.map_state == IsViewable && a.c_class == InputOutput &&
        a.width >= 64 && a.height >= 64)
        out->push_back(w);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) Collect(dpy, children[i], out);
    if (children) XFree(children);
}

int Count(double seconds) {
    Display* dpy = XOpenDisplay(nullptr);
    int eventBase = 0, errorBase = 0;
    if (!dpy || !XDamageQueryExtension(dpy, &eventBase, &errorBase)) return 1;
    std::vector<Window> windows;
    Collect(dpy, DefaultRootWindow(dpy), &windows);
    std::map<Damage, std::pair<Window, long>> counts;
    for (Window w : windows) counts[XDamageCreate(dpy, w, XDamageReportNonEmpty)] = {w, 0};
    XSync(dpy, False);
    const double start = Now(), end = start + seconds;
    while (Now() < end) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != eventBase + XDamageNotify) continue;
            const auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
            auto it = counts.find(d->damage);
            if (it != counts.end()) ++it->second.second;
            XDamageSubtract(dpy, d->damage, 0, 0);
        }
        XFlush(dpy);
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 20);
    }
    const double elapsed = Now() - start;
    std::vector<std::pair<double, Window>> rates;
    for (const auto& c : counts) rates.push_back({double(c.second.second) / elapsed, c.second.first});
    std::sort(rates.rbegin(), rates.rend());
    for (const auto& r : rates) std::printf("WINDOW 0x%lx fps=%.2f\n", r.second, r.first);
    XCloseDisplay(dpy);
    return 0;
}

int Arrange(int w, int h) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    const int columns = std::max(1, DisplayWidth(dpy, DefaultScreen(dpy)) / w);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 1;
    int placed = 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width != w ||
            a.height != h)
            continue;
        XMoveWindow(dpy, children[i], (placed % columns) * w, (placed / columns) * h);
        ++placed;
    }
    if (children) XFree(children);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    std::printf("ARRANGED %d\n", placed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int w = 0, h = 0;
    if (mode == "host" && argc >= 6 && std::sscanf(argv[4], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
        return Host(argv[2], std::atoi(argv[3]), w, h, std::atof(argv[5]),
                    argc > 6 && std::strcmp(argv[6], "tcp") == 0);
    if (mode == "arrange" && argc >= 3 && std::sscanf(argv[2], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
        return Arrange(w, h);
    if (mode == "count" && argc >= 3) return Count(std::atof(argv[2]));
    std::fprintf(
        stderr, "usage: wall_bench host ADDRESS COUNT WxH SECONDS [udp|tcp] | arrange WxH | count SECONDS\n");
    return 2;
}
