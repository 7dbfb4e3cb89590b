// Host of the soak benchmark (bench/soak.sh): many live clients through the C interface, each
// drawing into its own small X11 window, a quarter of them recording into files of a fixed
// length. Every notification goes to a log with the wall-clock time, and every 10 s a sample of
// this process (descriptors, threads, resident memory, CPU time) goes to another, so the script
// can line both up with the faults it causes. A second mode opens finished recordings through the
// replay functions and checks their length and a seek.
//
//   soak_host --camsim HOST:PORT/PATH --gst HOST:PORT/PATH --clients N --duration SEC --out DIR
//             [--record-seconds SEC] [--sample-seconds SEC] [--window WxH]
//   soak_host --replay-check LIST  (lines: path start_epoch end_epoch client how_it_ended)
#include <X11/Xlib.h>
#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kavro.h"

namespace {

struct Options {
    std::string camsim;
    std::string gst;
    int clients = 64;
    int durationSec = 3600;
    int recordSec = 600;
    int sampleSec = 10;
    int windowW = 120;
    int windowH = 90;
    std::string out;
    std::string replayList;
};

double WallNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double MonoNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepFor(double sec) {
    if (sec <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>((sec - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--camsim")
            o.camsim = v;
        else if (a == "--gst")
            o.gst = v;
        else if (a == "--clients")
            o.clients = std::atoi(v.c_str());
        else if (a == "--duration")
            o.durationSec = std::atoi(v.c_str());
        else if (a == "--record-seconds")
            o.recordSec = std::atoi(v.c_str());
        else if (a == "--sample-seconds")
            o.sampleSec = std::atoi(v.c_str());
        else if (a == "--window") {
            if (std::sscanf(v.c_str(), "%dx%d", &o.windowW, &o.windowH) != 2) return false;
        } else if (a == "--out")
            o.out = v;
        else if (a == "--replay-check")
            o.replayList = v;
        else
            return false;
    }
    if (!o.replayList.empty()) return true;
    const size_t limit = sizeof(KAVRO_CLIENT_RECORD{}.address);
    return !o.camsim.empty() && !o.gst.empty() && o.camsim.size() < limit && o.gst.size() < limit &&
           o.clients > 0 && o.durationSec > 0 && o.recordSec > 0 && o.sampleSec > 0 && !o.out.empty() &&
           o.windowW > 0 && o.windowH > 0;
}

// ---- this process, as /proc shows it

int CountFds() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the descriptor of the listing itself
}

long StatusField(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(name);
    while (std::getline(f, line)) {
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    }
    return -1;
}

double CpuSeconds() {
    std::ifstream f("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- live clients

struct Client {
    KAVRO_HANDLE handle = 0;
    int index = 0;
    bool records = false;
    bool recording = false;  // dispatcher thread and, after `stopping`, the main thread
    int files = 0;
    std::string path;
    double startedAt = 0;
};

std::mutex gMutex;  // the logs, the clients' recording state
std::vector<Client> gClients;
FILE* gEvents = nullptr;
FILE* gRecordings = nullptr;
std::string gRecordDir;
int gRecordSec = 600;
std::atomic<bool> gStopping{false};

// Caller holds gMutex.
void StartRecording(Client& c) {
    char name[64];
    std::snprintf(name, sizeof name, "/c%02d-%03d.rec", c.index, c.files);
    const std::string path = gRecordDir + name;
    if (KAVRO_ClientStartRecord(c.handle, path.c_str(), gRecordSec) == 1) {
        ++c.files;
        c.recording = true;
        c.path = path;
        c.startedAt = WallNow();
    } else {
        std::fprintf(gEvents, "%.3f %d record-start-failed 0 %s\n", WallNow(), c.index, path.c_str());
    }
}

// Caller holds gMutex.
void FinishRecording(Client& c, const char* how) {
    if (!c.recording) return;
    c.recording = false;
    std::fprintf(gRecordings, "%s %.3f %.3f %d %s\n", c.path.c_str(), c.startedAt, WallNow(), c.index, how);
    std::fflush(gRecordings);
}

int32_t OnNotify(uint32_t handle, int32_t code, int32_t argument, int32_t userValue) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (userValue < 0 || userValue >= static_cast<int32_t>(gClients.size())) return 0;
    Client& c = gClients[static_cast<size_t>(userValue)];
    if (c.handle == 0) c.handle = handle;
    // A failed attempt or a lost stream carries the library's reason, so an outage in the report
    // can be told from a fault of the soak's own making.
    char reason[256] = "";
    if (code == KAVRO_CODE_CONNECTION && argument != KAVRO_STATE_CONNECTED &&
        argument != KAVRO_STATE_CONNECTING && argument != KAVRO_STATE_RETRYING) {
        KAVRO_ClientGetLastError(handle, reason, static_cast<int32_t>(sizeof reason));
    }
    std::fprintf(gEvents, "%.3f %d %d %d state=%d%s%s\n", WallNow(), c.index, code, argument,
                 KAVRO_GetClientState(handle), reason[0] ? " reason=" : "", reason);
    std::fflush(gEvents);
    if (!c.records) return 0;
    if (code == 6 && argument == 1) FinishRecording(c, "stopped");
    // 6/4 follows 6/1: the file reached its length while the stream ran, so the next one starts.
    if (code == 6 && argument == 4 && !gStopping) StartRecording(c);
    // A reconnect ends the recording; the next file begins once the stream is back.
    if (code == 1 && argument == 0 && !c.recording && !gStopping) StartRecording(c);
    return 0;
}

struct Sample {
    int fds;
    long threads;
    long rssKib;
    double cpu;
    // What the allocator has handed out and not got back, and what it holds free without having
    // returned it to the system: a leak grows the first, fragmentation the second, and both show
    // in the resident size.
    long heapUsedKib;
    long heapFreeKib;
    // Where the resident memory lies, from /proc/self/smaps: the allocator's arenas (the main
    // heap and the 64 MiB-aligned heaps of the other arenas), thread stacks, System V shared
    // memory (the windows' XShm images), other anonymous mappings (the allocator's mmap'd
    // blocks, libraries' own mappings) and files (code, fonts). Growth in one of them tells
    // fragmentation from stacks or images left behind.
    long arenaKib = 0;
    long stackKib = 0;
    long shmKib = 0;
    long otherAnonKib = 0;
    long fileKib = 0;
};

void ReadResidentParts(Sample& s) {
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return;
    char line[512];
    long* part = nullptr;
    unsigned long prevStart = 0, prevEnd = 0;
    bool prevGuard = false;
    constexpr unsigned long kArenaHeapAlign = 64ul << 20;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        int nameAt = 0;
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &nameAt) >= 3 &&
            nameAt > 0) {
            std::string name = line + nameAt;
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
            const bool anon = name.empty();
            const bool guard = anon && std::strcmp(perms, "---p") == 0;
            if (name == "[heap]" || (anon && start % kArenaHeapAlign == 0)) {
                part = &s.arenaKib;
            } else if (name == "[stack]" ||
                       (anon && prevGuard && prevEnd == start && prevEnd - prevStart <= 65536)) {
                // glibc puts each thread's stack right above its guard page.
                part = &s.stackKib;
            } else if (name.rfind("/SYSV", 0) == 0) {
                part = &s.shmKib;
            } else if (anon || name[0] == '[') {
                part = &s.otherAnonKib;
            } else {
                part = &s.fileKib;
            }
            prevStart = start;
            prevEnd = end;
            prevGuard = guard;
            continue;
        }
        long kib = 0;
        if (part != nullptr && std::sscanf(line, "Rss: %ld kB", &kib) == 1) *part += kib;
    }
    std::fclose(f);
}

Sample TakeSample() {
    const struct mallinfo2 m = mallinfo2();
    Sample s{CountFds(),
             StatusField("Threads"),
             StatusField("VmRSS"),
             CpuSeconds(),
             static_cast<long>((m.uordblks + m.hblkhd) / 1024),
             static_cast<long>(m.fordblks / 1024)};
    ReadResidentParts(s);
    return s;
}

int RunSoak(const Options& o) {
    const std::string events = o.out + "/events.log", samples = o.out + "/samples.csv",
                      recordings = o.out + "/recordings.txt";
    gRecordDir = o.out + "/rec";
    gRecordSec = o.recordSec;
    gEvents = std::fopen(events.c_str(), "w");
    gRecordings = std::fopen(recordings.c_str(), "w");
    FILE* sf = std::fopen(samples.c_str(), "w");
    if (gEvents == nullptr || gRecordings == nullptr || sf == nullptr) {
        std::fprintf(stderr, "cannot write into %s\n", o.out.c_str());
        return 1;
    }
    std::fprintf(sf,
                 "epoch,t,fds,threads,rss_kib,cpu_s,connected,fps_sum,kbps_sum,heap_used_kib,heap_free_kib,"
                 "rss_arena_kib,rss_stack_kib,rss_shm_kib,rss_other_anon_kib,rss_file_kib\n");

    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "no X display (DISPLAY=%s)\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 1;
    }
    const Sample before = TakeSample();
    const double t0 = MonoNow();
    const double e0 = WallNow();
    std::fprintf(sf, "%.3f,%.1f,%d,%ld,%ld,%.2f,0,0,0,%ld,%ld,%ld,%ld,%ld,%ld,%ld\n", e0, 0.0, before.fds,
                 before.threads, before.rssKib, before.cpu, before.heapUsedKib, before.heapFreeKib,
                 before.arenaKib, before.stackKib, before.shmKib, before.otherAnonKib, before.fileKib);
    std::fflush(sf);

    // Retried without limit, with a short pause, so that a fault costs seconds, not the run.
    KAVRO_SetWaitTime(5, -1, 2);
    if (KAVRO_Startup(0, 0, OnNotify, 0) != 1) {
        std::fprintf(stderr, "start-up failed\n");
        return 1;
    }

    const int screen = DefaultScreen(dpy);
    const int cols = std::max(1, DisplayWidth(dpy, screen) / (o.windowW + 4));
    std::vector<Window> windows;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gClients.resize(static_cast<size_t>(o.clients));
        for (int i = 0; i < o.clients; ++i) {
            Client& c = gClients[static_cast<size_t>(i)];
            c.index = i;
            // Alternate the server, then the transport; one client in four records, covering all four
            // pairs of server and transport.
            const bool gst = i % 2 == 1;
            const int transport = (i / 2) % 2;
            c.records = (i / 4) % 4 == 0;
            Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), (i % cols) * (o.windowW + 4),
                                           (i / cols) * (o.windowH + 4), static_cast<unsigned>(o.windowW),
                                           static_cast<unsigned>(o.windowH), 0, BlackPixel(dpy, screen),
                                           BlackPixel(dpy, screen));
            XMapWindow(dpy, w);
            windows.push_back(w);
            std::fprintf(gEvents, "%.3f %d client %s %s%s\n", WallNow(), i, gst ? "gst" : "camsim",
                         transport ? "tcp" : "udp", c.records ? " records" : "");
        }
        std::fflush(gEvents);
    }
    XSync(dpy, False);
    // Started outside the lock, so that a start never waits on a callback; a notification that
    // comes before its handle is stored brings the handle along.
    for (int i = 0; i < o.clients; ++i) {
        KAVRO_CLIENT_RECORD r;
        std::memset(&r, 0, sizeof r);
        const bool gst = i % 2 == 1;
        r.transport = static_cast<uint16_t>((i / 2) % 2);
        r.viewOn = 1;
        r.videoWnd = static_cast<uint32_t>(windows[static_cast<size_t>(i)]);
        r.userData = i;
        const std::string& address = gst ? o.gst : o.camsim;
        std::memcpy(r.address, address.c_str(), address.size() + 1);
        const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
        std::lock_guard<std::mutex> lock(gMutex);
        gClients[static_cast<size_t>(i)].handle = h;
        if (h == 0) std::fprintf(gEvents, "%.3f %d start-failed\n", WallNow(), i);
    }

    for (int s = 1;; ++s) {
        const double due = t0 + static_cast<double>(s) * o.sampleSec;
        SleepFor(due - MonoNow());
        // Drains anything the server sends this connection; no events were asked for.
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
        int connected = 0, fpsSum = 0, kbpsSum = 0;
        for (const Client& c : gClients) {
            if (c.handle == 0) continue;
            if (KAVRO_GetClientState(c.handle) == 0) ++connected;
            int32_t kbps = 0, fps = 0;
            if (KAVRO_GetBitStreamInfo(c.handle, &kbps, &fps) == 1) {
                fpsSum += fps;
                kbpsSum += kbps;
            }
        }
        const Sample now = TakeSample();
        std::fprintf(sf, "%.3f,%.1f,%d,%ld,%ld,%.2f,%d,%d,%d,%ld,%ld,%ld,%ld,%ld,%ld,%ld\n", WallNow(),
                     MonoNow() - t0, now.fds, now.threads, now.rssKib, now.cpu, connected, fpsSum, kbpsSum,
                     now.heapUsedKib, now.heapFreeKib, now.arenaKib, now.stackKib, now.shmKib,
                     now.otherAnonKib, now.fileKib);
        std::fflush(sf);
        if (MonoNow() - t0 >= o.durationSec) break;
    }

    gStopping = true;
    // Recordings are ended first, so that every file's end is in the list even though the stop
    // discards the notifications still queued.
    for (Client& c : gClients) {
        if (c.handle != 0 && c.records) KAVRO_ClientStopRecord(c.handle);
    }
    SleepFor(1.0);
    const double stopStart = MonoNow();
    double slowestStop = 0;
    for (Client& c : gClients) {
        if (c.handle == 0) continue;
        const double t = MonoNow();
        KAVRO_ClientStop(c.handle);
        slowestStop = std::max(slowestStop, MonoNow() - t);
        std::lock_guard<std::mutex> lock(gMutex);
        FinishRecording(c, "client-stop");
        c.handle = 0;
    }
    const double stopAll = MonoNow() - stopStart;
    KAVRO_Cleanup();
    for (Window w : windows) XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    SleepFor(1.0);
    const Sample after = TakeSample();
    std::fprintf(sf,
                 "# after: fds=%d threads=%ld rss_kib=%ld cpu_s=%.2f slowest_stop_s=%.3f all_stops_s=%.3f "
                 "heap_used_kib=%ld heap_free_kib=%ld rss_arena_kib=%ld rss_stack_kib=%ld rss_shm_kib=%ld "
                 "rss_other_anon_kib=%ld rss_file_kib=%ld\n",
                 after.fds, after.threads, after.rssKib, after.cpu, slowestStop, stopAll, after.heapUsedKib,
                 after.heapFreeKib, after.arenaKib, after.stackKib, after.shmKib, after.otherAnonKib,
                 after.fileKib);
    std::fprintf(
        sf,
        "# before: fds=%d threads=%ld rss_kib=%ld heap_used_kib=%ld heap_free_kib=%ld rss_arena_kib=%ld "
        "rss_stack_kib=%ld rss_shm_kib=%ld rss_other_anon_kib=%ld rss_file_kib=%ld\n",
        before.fds, before.threads, before.rssKib, before.heapUsedKib, before.heapFreeKib, before.arenaKib,
        before.stackKib, before.shmKib, before.otherAnonKib, before.fileKib);
    std::fclose(sf);
    std::fclose(gEvents);
    std::fclose(gRecordings);
    std::printf("DONE fds %d -> %d threads %ld -> %ld slowest_stop_s=%.3f\n", before.fds, after.fds,
                before.threads, after.threads, slowestStop);
    return 0;
}

// ---- replay check

struct Recording {
    std::string path;
    double start = 0;
    double end = 0;
    int client = 0;
    std::string how;
    KAVRO_HANDLE h = 0;
    uint32_t total = 0;
    uint32_t target = 0;
};

// Opens a few files at a time: each is paused on its first picture, measured, moved to its middle
// and let play for a moment; the position must then lie just after the target.
int RunReplayCheck(const Options& o) {
    std::ifstream list(o.replayList);
    std::vector<Recording> recs;
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream in(line);
        Recording r;
        if (in >> r.path >> r.start >> r.end >> r.client >> r.how) recs.push_back(r);
    }
    KAVRO_Startup(0, 0, nullptr, 0);
    int bad = 0;
    constexpr size_t kBatch = 8;
    constexpr double kPlaySec = 1.5;
    for (size_t first = 0; first < recs.size(); first += kBatch) {
        const size_t last = std::min(recs.size(), first + kBatch);
        for (size_t i = first; i < last; ++i) {
            Recording& r = recs[i];
            r.h = KAVRO_OpenFile(r.path.c_str(), 0, 1);
            if (r.h == 0) continue;
            r.total = KAVRO_ReplayTotalTime(r.h);
            r.target = r.total / 2;
            if (r.total > 0) KAVRO_ReplaySeek(r.h, r.target);
            KAVRO_ReplayContinue(r.h);
        }
        SleepFor(kPlaySec);
        for (size_t i = first; i < last; ++i) {
            Recording& r = recs[i];
            const double span = r.end - r.start;
            std::string verdict = "ok";
            uint32_t cur = 0;
            if (r.h == 0) {
                verdict = "does-not-open";
            } else {
                cur = KAVRO_ReplayCurTime(r.h);
                // The length counts from the first to the last key picture: up to a second or two less
                // than the wall-clock span, never more.
                if (static_cast<double>(r.total) > span + 1.0)
                    verdict = "longer-than-recorded";
                else if (span >= 4.0 && r.total == 0)
                    verdict = "no-length";
                // A gap in the media (a paused server) puts the first key picture after the target
                // further on; the report matches such misses with the faults.
                else if (r.total > 0 && (cur < r.target || cur > r.target + 3))
                    verdict = "seek-missed";
                KAVRO_CloseFile(r.h);
            }
            if (verdict != "ok") ++bad;
            std::printf(
                "REPLAY %s client=%d span_s=%.1f total_s=%u seek_to=%u cur_after_%.1fs=%u ended=%s %s\n",
                r.path.c_str(), r.client, span, r.total, r.target, kPlaySec, cur, r.how.c_str(),
                verdict.c_str());
        }
        std::fflush(stdout);
    }
    KAVRO_Cleanup();
    std::printf("REPLAY-SUMMARY files=%zu bad=%d\n", recs.size(), bad);
    return bad == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: soak_host --camsim ADDR --gst ADDR --clients N --duration SEC --out DIR\n"
                     "                 [--record-seconds SEC] [--sample-seconds SEC] [--window WxH]\n"
                     "       soak_host --replay-check LIST\n");
        return 2;
    }
    return o.replayList.empty() ? RunSoak(o) : RunReplayCheck(o);
}
