#pragma once
// Test support: a streaming client started and stopped over and over through the C interface,
// alternating RTP over UDP and interleaved TCP, each stop at a random moment from the first
// microseconds of the handshake to half a second of streaming. The caller has run KAVRO_Startup and
// runs the camera; the process's descriptors and threads are counted before the first start and
// after the last stop.
#include <cstdint>
#include <string>

namespace kavro::test {

struct CycleOptions {
    int cycles = 100;
    uint32_t seed = 1;
    uint16_t port = 0;       // the camera on 127.0.0.1
    std::string path;        // "" for the simulator (the library asks for the channel number)
    int stopBoundMs = 2000;  // a stop that takes longer is counted as slow
    bool verbose = false;    // a line every 100 cycles on stdout
};

struct CycleResult {
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    int threadsBefore = 0;
    int threadsAfter = 0;
    long residentBeforeKiB = 0;
    long residentAfterKiB = 0;
    int started = 0;    // KAVRO_ClientStart gave a handle
    int stopped = 0;    // KAVRO_ClientStop returned 1
    int streaming = 0;  // connected (state 0) when stopped
    int slowStops = 0;  // stops over stopBoundMs
    double slowestStopMs = 0;
};

int OpenDescriptorCount();
int ThreadCountOfProcess();
long ResidentKiB();

CycleResult RunStartStopCycles(const CycleOptions& options);

}  // namespace kavro::test
