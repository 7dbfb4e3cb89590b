// Start/stop cycles of a streaming client against the camera simulator, for soak runs:
//
//   cycles [--cycles N] [--seed S]
//
// Alternates RTP over UDP and interleaved TCP and stops each client at a random moment of the
// handshake or of the stream (the same loop as the start_stop_cycles integration test, with the
// full count). Prints a line every 100 cycles and a summary; exits 1 when descriptors or threads
// did not end where they began, or a stop took longer than 2 s.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/start_stop_cycles.h"

int main(int argc, char** argv) {
    kavro::test::CycleOptions o;
    o.cycles = 1000;
    o.verbose = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cycles" && i + 1 < argc) {
            o.cycles = std::atoi(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            o.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--seed S]\n", argv[0]);
            return 2;
        }
    }
    kavro::test::CamsimProcess camera({"--audio", "pcma"});
    if (!camera.Running()) {
        std::fprintf(stderr, "cycles: the camera simulator did not start\n");
        return 2;
    }
    if (KAVRO_Startup(0, 0, nullptr, 0) != 1) return 2;
    KAVRO_SetWaitTime(2, -1, 1);
    o.port = camera.Port();
    const kavro::test::CycleResult r = kavro::test::RunStartStopCycles(o);
    KAVRO_Cleanup();
    const long afterCleanup = kavro::test::ResidentKiB();
    std::printf(
        "cycles %d (seed %u): started %d, stopped %d, streaming when stopped %d, slowest stop %.1f ms, "
        "stops over %d ms %d\n",
        o.cycles, o.seed, r.started, r.stopped, r.streaming, r.slowestStopMs, o.stopBoundMs, r.slowStops);
    std::printf(
        "descriptors %d -> %d, threads %d -> %d, resident %ld -> %ld KiB (%ld KiB after KAVRO_Cleanup)\n",
        r.descriptorsBefore, r.descriptorsAfter, r.threadsBefore, r.threadsAfter, r.residentBeforeKiB,
        r.residentAfterKiB, afterCleanup);
    const bool flat = r.descriptorsBefore == r.descriptorsAfter && r.threadsBefore == r.threadsAfter;
    return flat && r.slowStops == 0 && r.stopped == o.cycles ? 0 : 1;
}
