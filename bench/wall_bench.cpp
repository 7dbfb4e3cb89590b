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
//   wall_bench watch SECONDS WxH INTERVAL_MS [SEND_LOG]
//       reads back, every INTERVAL_MS for SECONDS, the bar code the camera simulator draws
//       (camsim --barcode) from every window of WxH, whoever draws it: pictures per second are
//       the changes of the index seen; with the simulator's send log, the latency of each new
//       index is the time it was first seen minus the last send of that index before. DAMAGE
//       reports are counted alongside. One line per window, then one for all.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Luma (0..255) of the pixels of one row of a ZPixmap image.
class RowReader {
public:
    explicit RowReader(XImage* image) : image_(image) {
        fast_ = image->bits_per_pixel == 32 && image->byte_order == NativeOrder();
        for (int c = 0; c < 3; ++c) {
            const unsigned long mask = c == 0   ? image->red_mask
                                       : c == 1 ? image->green_mask
                                                : image->blue_mask;
            shift_[c] = mask ? __builtin_ctzl(mask) : 0;
            max_[c] = mask ? (mask >> shift_[c]) : 1;
        }
    }
    int Luma(int x) const {
        const unsigned long p =
            fast_ ? reinterpret_cast<const uint32_t*>(image_->data)[x] : XGetPixel(image_, x, 0);
        int v[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned long mask = c == 0   ? image_->red_mask
                                       : c == 1 ? image_->green_mask
                                                : image_->blue_mask;
            v[c] = int(((p & mask) >> shift_[c]) * 255 / max_[c]);
        }
        return (v[0] * 77 + v[1] * 150 + v[2] * 29) >> 8;
    }

private:
    static int NativeOrder() {
        const uint16_t one = 1;
        return *reinterpret_cast<const uint8_t*>(&one) == 1 ? LSBFirst : MSBFirst;
    }
    XImage* image_;
    bool fast_ = false;
    int shift_[3] = {};
    unsigned long max_[3] = {1, 1, 1};
};

// The index in camsim's bar code (20 equal cells: white, black, 16 bits, parity, its complement)
// across [x0, x0 + w) of a row; -1 when the cells are not clearly black or white (a picture
// being replaced, a blurred edge) or do not check.
int DecodeBarcode(const RowReader& row, int x0, int w) {
    constexpr int kCells = 20;
    int mean[kCells];
    for (int k = 0; k < kCells; ++k) {
        const int a = x0 + k * w / kCells, b = x0 + (k + 1) * w / kCells;
        const int from = a + (b - a) / 4, to = b - (b - a) / 4;  // the middle half: edges blur
        if (to <= from) return -1;
        int sum = 0;
        for (int x = from; x < to; ++x) sum += row.Luma(x);
        mean[k] = sum / (to - from);
    }
    const int white = mean[0], black = mean[1], contrast = white - black;
    if (contrast < 96) return -1;
    const int threshold = (white + black) / 2;
    bool bit[kCells];
    for (int k = 0; k < kCells; ++k) {
        if (std::abs(mean[k] - threshold) < contrast / 4) return -1;
        bit[k] = mean[k] > threshold;
    }
    int index = 0, ones = 0;
    for (int b = 0; b < 16; ++b) {
        index = (index << 1) | (bit[2 + b] ? 1 : 0);
        ones += bit[2 + b] ? 1 : 0;
    }
    if (bit[18] != ((ones & 1) != 0) || bit[19] == bit[18]) return -1;
    return index;
}

struct Watched {
    Window window = 0;
    int x = 0, y = 0;
    int rowA = 0, rowB = 0;  // screen rows read: a quarter and three quarters down the code's band
    long damage = 0;
    long samples = 0, undecodable = 0;
    int last = -1;
    std::vector<std::pair<int, int64_t>> changes;  // (index, first seen) after the first sighting
    std::vector<double> latencyMs;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// index -> every time (ns) a session handed its last packet to the socket, in order.
std::map<int, std::vector<int64_t>> ReadSendLog(const char* path, double* spreadMs) {
    std::map<int, std::vector<int64_t>> sends;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int index = -1;
        long long ns = 0;
        if (fields >> index >> ns && index >= 0) sends[index].push_back(ns);
    }
    // Sessions in step send each picture within a short burst; its width bounds how far the
    // match to the last send before a sighting can be off for a window fed by an earlier session.
    *spreadMs = 0;
    for (auto& s : sends) {
        std::sort(s.second.begin(), s.second.end());
        int64_t burstStart = s.second.empty() ? 0 : s.second.front();
        for (size_t i = 1; i < s.second.size(); ++i) {
            if (s.second[i] - s.second[i - 1] > 500000000LL) burstStart = s.second[i];
            *spreadMs = std::max(*spreadMs, double(s.second[i] - burstStart) / 1e6);
        }
    }
    return sends;
}

std::vector<Watched> FindWindows(Display* dpy, int w, int h) {
    std::vector<Window> all;
    Collect(dpy, DefaultRootWindow(dpy), &all);
    std::vector<Watched> found;
    std::set<std::pair<int, int>> places;  // a window inside another of the same size shows the same pixels
    const int screenW = DisplayWidth(dpy, DefaultScreen(dpy)),
              screenH = DisplayHeight(dpy, DefaultScreen(dpy));
    for (Window win : all) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, win, &a) || a.width != w || a.height != h) continue;
        Watched v;
        v.window = win;
        Window child;
        if (!XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), 0, 0, &v.x, &v.y, &child)) continue;
        if (v.x < 0 || v.y < 0 || v.x + w > screenW || v.y + h > screenH) continue;
        if (!places.insert({v.x, v.y}).second) continue;
        v.rowA = v.y + h / 32;
        v.rowB = v.y + 3 * h / 32;
        found.push_back(v);
    }
    return found;
}

// A player that quits or fails during the watch takes its window and its DAMAGE object with it;
// the requests still naming them must not end the watch (Xlib's default handler exits).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

int Watch(double seconds, int w, int h, int intervalMs, const char* sendLog) {
    XSetErrorHandler(IgnoreXError);
    Display* dpy = XOpenDisplay(nullptr);
    int eventBase = 0, errorBase = 0;
    if (!dpy || !XDamageQueryExtension(dpy, &eventBase, &errorBase)) return 1;
    const Window root = DefaultRootWindow(dpy);
    const int screenW = DisplayWidth(dpy, DefaultScreen(dpy));
    std::vector<Watched> windows = FindWindows(dpy, w, h);
    if (windows.empty()) {
        std::fprintf(stderr, "wall_bench: no window of %dx%d\n", w, h);
        XCloseDisplay(dpy);
        return 1;
    }
    std::map<Damage, size_t> damages;
    for (size_t i = 0; i < windows.size(); ++i)
        damages[XDamageCreate(dpy, windows[i].window, XDamageReportNonEmpty)] = i;
    std::set<int> rowSet;
    for (const Watched& v : windows) {
        rowSet.insert(v.rowA);
        rowSet.insert(v.rowB);
    }
    const std::vector<int> rows(rowSet.begin(), rowSet.end());
    XSync(dpy, False);

    const int64_t interval = int64_t(intervalMs) * 1000000LL;
    const int64_t start = NowNs(), end = start + int64_t(seconds * 1e9);
    long rounds = 0, lateRounds = 0, failedReads = 0;
    std::map<int, XImage*> images;
    std::map<int, int64_t> readAt;
    for (int64_t due = start; due < end; due += interval) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != eventBase + XDamageNotify) continue;
            const auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
            auto it = damages.find(d->damage);
            if (it != damages.end()) ++windows[it->second].damage;
            XDamageSubtract(dpy, d->damage, 0, 0);
        }
        XFlush(dpy);
        const int64_t now = NowNs();
        if (now > due + interval) {  // fell behind (a busy machine): skip, do not burst
            lateRounds += (now - due) / interval;
            due += (now - due) / interval * interval;
        }
        timespec at{time_t(due / 1000000000LL), long(due % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        ++rounds;
        // Whole screen rows of the root: one read serves every window of a row of the grid. The
        // time is taken when the pixels have come back, so they were in the window by then.
        for (int y : rows) {
            images[y] = XGetImage(dpy, root, 0, y, unsigned(screenW), 1, AllPlanes, ZPixmap);
            readAt[y] = NowNs();
            if (!images[y]) ++failedReads;
        }
        for (Watched& v : windows) {
            XImage* a = images[v.rowA];
            XImage* b = images[v.rowB];
            ++v.samples;
            const int ia = a ? DecodeBarcode(RowReader(a), v.x, w) : -1;
            const int ib = b ? DecodeBarcode(RowReader(b), v.x, w) : -1;
            if (ia < 0 || ia != ib) {  // unreadable, or two pictures at once (torn)
                ++v.undecodable;
                continue;
            }
            if (ia != v.last && v.last >= 0)
                v.changes.push_back({ia, std::max(readAt[v.rowA], readAt[v.rowB])});
            v.last = ia;
        }
        for (auto& image : images)
            if (image.second) XDestroyImage(image.second);
        images.clear();
    }
    const double elapsed = double(NowNs() - start) / 1e9;

    double spreadMs = 0;
    std::map<int, std::vector<int64_t>> sends;
    if (sendLog) sends = ReadSendLog(sendLog, &spreadMs);
    long unmatched = 0, samples = 0, undecodable = 0;
    std::vector<double> all;
    for (Watched& v : windows) {
        samples += v.samples;
        undecodable += v.undecodable;
        if (!sendLog) continue;
        for (const auto& c : v.changes) {
            auto it = sends.find(c.first);
            if (it == sends.end()) {
                ++unmatched;
                continue;
            }
            auto after = std::lower_bound(it->second.begin(), it->second.end(), c.second);
            if (after == it->second.begin()) {
                ++unmatched;
                continue;
            }
            v.latencyMs.push_back(double(c.second - *(after - 1)) / 1e6);
        }
        all.insert(all.end(), v.latencyMs.begin(), v.latencyMs.end());
    }
    std::sort(windows.begin(), windows.end(),
              [](const Watched& a, const Watched& b) { return a.changes.size() > b.changes.size(); });
    for (const Watched& v : windows)
        std::printf(
            "WINDOW 0x%lx at=%d,%d fps=%.2f damage_fps=%.2f samples=%ld undecodable=%ld lat_n=%zu p50=%.1f "
            "p95=%.1f p99=%.1f\n",
            v.window, v.x, v.y, double(v.changes.size()) / elapsed, double(v.damage) / elapsed, v.samples,
            v.undecodable, v.latencyMs.size(), Percentile(v.latencyMs, 50), Percentile(v.latencyMs, 95),
            Percentile(v.latencyMs, 99));
    std::printf(
        "ALL windows=%zu rounds=%ld late_rounds=%ld round_ms=%.1f failed_reads=%ld samples=%ld "
        "undecodable=%ld lat_n=%zu p50=%.1f p95=%.1f p99=%.1f max=%.1f unmatched=%ld send_spread_ms=%.1f\n",
        windows.size(), rounds, lateRounds, rounds ? elapsed * 1000.0 / double(rounds) : 0.0, failedReads,
        samples, undecodable, all.size(), Percentile(all, 50), Percentile(all, 95), Percentile(all, 99),
        Percentile(all, 100), unmatched, spreadMs);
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
    if (mode == "watch" && argc >= 5 && std::sscanf(argv[3], "%dx%d", &w, &h) == 2 && w >= 20 && h >= 32 &&
        std::atoi(argv[4]) > 0)
        return Watch(std::atof(argv[2]), w, h, std::atoi(argv[4]), argc > 5 ? argv[5] : nullptr);
    std::fprintf(
        stderr,
        "usage: wall_bench host ADDRESS COUNT WxH SECONDS [udp|tcp] | arrange WxH | count SECONDS |\n"
        "       watch SECONDS WxH INTERVAL_MS [SEND_LOG]\n");
    return 2;
}
