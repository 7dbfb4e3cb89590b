/*
 * Starts and stops a client many times through the library's C interface and samples /proc/self
 * before and after. A test can then compare descriptors, threads and resident memory across the
 * cycles. Each cycle builds a client record and starts the client. It then sleeps a random time
 * from a seeded generator and notes whether the client was streaming. Finally it stops the client
 * and times the stop.
 */
#include "support/start_stop_cycles.h"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "kavro.h"

namespace kavro::test {

namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries whose names do not start with a dot; a folder that cannot be opened counts 0.
int EntriesOf(const char* folder) {
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

// The descriptor the listing itself holds open is not counted.
int OpenDescriptorCount() { return EntriesOf("/proc/self/fd") - 1; }

// One entry per thread of the process.
int ThreadCountOfProcess() { return EntriesOf("/proc/self/task"); }

long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // atol skips the spaces after the label and stops at the unit, so "VmRSS:   1234 kB" gives
        // 1234. The result is -1 when no such line is found.
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

CycleResult RunStartStopCycles(const CycleOptions& o) {
    CycleResult r;
    r.descriptorsBefore = OpenDescriptorCount();
    r.threadsBefore = ThreadCountOfProcess();
    r.residentBeforeKiB = ResidentKiB();
    // A fixed seed gives the same sequence of delays on every run.
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < o.cycles; ++i) {
        KAVRO_CLIENT_RECORD rec;
        std::memset(&rec, 0, sizeof rec);
        // Even cycles use transport 0, odd cycles transport 1.
        rec.transport = static_cast<uint16_t>(i % 2);
        rec.viewOn = 1;
        rec.channel = 1;
        // With an empty path the address is just host and port, with no slash.
        std::snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u%s%s", o.port, o.path.empty() ? "" : "/",
                      o.path.c_str());
        const KAVRO_HANDLE h = KAVRO_ClientStart(&rec);
        // A failed start is not counted and skips both the wait and the stop.
        if (h == 0) continue;
        ++r.started;
        // From 20 us to 0.5 s, evenly on a log scale: every step of a loopback handshake (a few
        // milliseconds in all) gets its share of stops, and so does a running stream.
        const double delayUs = 20.0 * std::pow(25000.0, unit(random));
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delayUs)));
        if (KAVRO_GetClientState(h) == 0) ++r.streaming;
        const auto start = Clock::now();
        // The stop is timed whether or not it returns 1.
        if (KAVRO_ClientStop(h) == 1) ++r.stopped;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ms > r.slowestStopMs) r.slowestStopMs = ms;
        if (ms > o.stopBoundMs) ++r.slowStops;
        if (o.verbose && (i + 1) % 100 == 0) {
            std::printf(
                "cycle %d: descriptors %d threads %d resident %ld KiB streaming %d slowest stop %.1f ms\n",
                i + 1, OpenDescriptorCount(), ThreadCountOfProcess(), ResidentKiB(), r.streaming,
                r.slowestStopMs);
            std::fflush(stdout);
        }
    }
    r.descriptorsAfter = OpenDescriptorCount();
    r.threadsAfter = ThreadCountOfProcess();
    r.residentAfterKiB = ResidentKiB();
    return r;
}

}  // namespace kavro::test
