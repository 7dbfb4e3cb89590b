// A streaming client started and stopped a hundred times, both transports, stopped at random
// moments of the handshake: the process ends with the descriptors and threads it began with.
// bench/cycles runs the same with the full count.
#include "support/start_stop_cycles.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "kavro.h"
#include "support/camsim_process.h"

namespace {

TEST(StartStopCycles, DescriptorsAndThreadsEndWhereTheyBegan) {
    kavro::test::CamsimProcess camera({"--audio", "pcma"});
    ASSERT_TRUE(camera.Running());
    ASSERT_EQ(1, KAVRO_Startup(0, 0, nullptr, 0));
    KAVRO_SetWaitTime(2, -1, 1);
    kavro::test::CycleOptions o;
    o.cycles = 100;
    o.seed = 17;
    o.port = camera.Port();
    const kavro::test::CycleResult r = kavro::test::RunStartStopCycles(o);
    KAVRO_Cleanup();
    std::printf(
        "[ cycles   ] %d started, %d streaming when stopped, slowest stop %.1f ms; descriptors %d -> %d, "
        "threads %d -> %d, resident %ld -> %ld KiB\n",
        r.started, r.streaming, r.slowestStopMs, r.descriptorsBefore, r.descriptorsAfter, r.threadsBefore,
        r.threadsAfter, r.residentBeforeKiB, r.residentAfterKiB);
    EXPECT_EQ(o.cycles, r.started);
    EXPECT_EQ(o.cycles, r.stopped);
    EXPECT_EQ(0, r.slowStops);
    // Stops fell both in the handshake and in the stream, or the moments were not random enough.
    EXPECT_GT(r.streaming, 0);
    EXPECT_LT(r.streaming, o.cycles);
    EXPECT_EQ(r.descriptorsBefore, r.descriptorsAfter);
    EXPECT_EQ(r.threadsBefore, r.threadsAfter);
}

}  // namespace
