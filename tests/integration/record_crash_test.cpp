// A process that records from the simulator and is killed outright, at any moment, or runs out
// of disk, leaves a file that the replay opens.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kavro.h"
#include "platform/Tick.h"
#include "record/RecordFileReader.h"
#include "support/camsim_process.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/sound_support.h"

namespace kavro {
namespace {

// Child: connects, starts recording, tells the parent through `ready` and records until killed.
[[noreturn]] void RecordUntilKilled(uint16_t port, uint16_t transport, const std::string& path, int ready) {
    // Every field of rec is zeroed first, so only transport, channel and address carry values into
    // KAVRO_ClientStart.
    KAVRO_CLIENT_RECORD rec;
    memset(&rec, 0, sizeof rec);
    rec.transport = transport;
    rec.channel = 1;
    snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u", static_cast<unsigned>(port));
    // A zero handle means the client did not start; the child then exits with 2, which the parent
    // prints in its assertion message.
    const uint32_t live = KAVRO_ClientStart(&rec);
    if (live == 0) _exit(2);
    // State 0 is polled every 10 ms for at most 10 s of ticks; a client still not at 0 after that
    // ends the child with 3.
    const uint32_t start = GetTick();
    while (KAVRO_GetClientState(live) != 0 && GetTick() - start < 10000) SleepMs(10);
    if (KAVRO_GetClientState(live) != 0) _exit(3);
    if (KAVRO_ClientStartRecord(live, path.c_str(), 0) != 1) _exit(4);
    const char byte = 1;
    // The byte is sent only after ClientStartRecord returned 1, so the parent's kill can never
    // come before the recording exists.
    if (write(ready, &byte, 1) != 1) _exit(5);
    // Never returns: only the parent's SIGKILL ends this process.
    for (;;) SleepMs(1000);
}

TEST(RecordCrash, KilledAtRandomMomentsLeavesFilesThatReplay) {
    if (test::CamsimBinaryPath().empty()) GTEST_SKIP() << "no camera simulator in this build";
    kavro_test::SoundAlsaConfig noSound{false};
    test::CamsimProcess cam(
        {"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "5", "--size", "160x112"});
    ASSERT_TRUE(cam.Running());
    fixtures::TempDir dir;
    // A fixed seed makes the sequence of pauses, and so every kill moment, the same on each run.
    std::mt19937 rng(917);
    std::uniform_int_distribution<int> pauseUs(0, 1500000);

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const std::string path = dir.Path("crash" + std::to_string(i) + ".rec");
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            // Transport alternates 0, 1, 0, 1 by round. Because i % 4 == 0 implies an even round,
            // every immediate kill uses transport 0.
            RecordUntilKilled(cam.Port(), static_cast<uint16_t>(i % 2), path, fds[1]);
        }
        // The parent must drop its own write end. Otherwise a child that exits early would never
        // produce end-of-file, and poll would wait the full 20 s.
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char byte = 0;
        // If the child exits early, poll still returns 1 on hang-up, but read returns 0, so ready
        // is false without waiting out the timeout.
        const bool ready = poll(&p, 1, 20000) == 1 && read(fds[0], &byte, 1) == 1;
        close(fds[0]);
        // Every fourth kill comes the moment the recording has started, before much can have
        // been written; the others anywhere in the first second and a half.
        const int pause = pauseUs(rng);
        if (ready && i % 4 != 0) usleep(static_cast<useconds_t>(pause));
        // The child is killed and reaped even when it never reported ready, so no process outlives
        // the round before the assertion below can stop the test.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(ready) << "the child did not start recording; exit status "
                           << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        RecordFileReader reader;
        ASSERT_TRUE(reader.Open(path.c_str()));
        // Even a recording killed at once must already carry its video payload type, 96, which is
        // the H.264 type.
        EXPECT_EQ(96, reader.VideoPayloadType());
        const uint32_t h = KAVRO_OpenFile(path.c_str(), 0, 0);
        EXPECT_NE(0u, h);
        if (h != 0) {
            EXPECT_EQ(1, KAVRO_CloseFile(h));
        }
    }
}

// A forked child starts with its own copy at 0; it is atomic because the wait loop reads it while
// the callback may increment it.
std::atomic<int> g_recordStops{0};
// Only the record-stopped notification is counted; every other code or argument is ignored.
int32_t CountRecordStops(uint32_t, int32_t code, int32_t argument, int32_t) {
    if (code == KAVRO_CODE_RECORD && argument == KAVRO_RECORD_STOPPED) ++g_recordStops;
    return 0;
}

// A full disk, as a file-size limit of the recording process: the recording ends by itself with
// 6/1 and its file replays, all of its chunks whole.
TEST(RecordCrash, AFullDiskEndsTheRecordingWithAFileThatReplays) {
    if (test::CamsimBinaryPath().empty()) GTEST_SKIP() << "no camera simulator in this build";
    kavro_test::SoundAlsaConfig noSound{false};
    test::CamsimProcess cam(
        {"--video", "h264", "--audio", "pcma", "--fps", "25", "--gop", "5", "--size", "160x112"});
    ASSERT_TRUE(cam.Running());
    fixtures::TempDir dir;
    // 96 KiB is 98304 bytes, the largest file size the recording child may write.
    constexpr rlim_t kLimit = 96 * 1024;
    for (uint16_t transport : {0, 1}) {
        SCOPED_TRACE(transport == 0 ? "UDP" : "TCP");
        const std::string path = dir.Path("full" + std::to_string(transport) + ".rec");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with an error instead of
            // terminating the process, so the library sees a write failure.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kLimit, kLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
            if (KAVRO_Startup(0, 0, &CountRecordStops, 0) != 1) _exit(11);
            KAVRO_CLIENT_RECORD rec;
            memset(&rec, 0, sizeof rec);
            rec.transport = transport;
            rec.channel = 1;
            snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u", static_cast<unsigned>(cam.Port()));
            const uint32_t live = KAVRO_ClientStart(&rec);
            // The same start tick also bounds the 30 s wait below, so the connect time counts
            // against that deadline.
            const uint32_t start = GetTick();
            while (KAVRO_GetClientState(live) != 0 && GetTick() - start < 10000) SleepMs(10);
            if (KAVRO_GetClientState(live) != 0) _exit(12);
            if (KAVRO_ClientStartRecord(live, path.c_str(), 0) != 1) _exit(13);
            while (g_recordStops == 0 && GetTick() - start < 30000) SleepMs(10);
            // Zero stops means the 30 s passed; more than one means the stop was reported twice.
            // Both exit with 14.
            if (g_recordStops != 1) _exit(14);
            char reason[256] = {};
            if (KAVRO_ClientGetLastError(live, reason, sizeof reason) != KAVRO_ERR_FILE ||
                strstr(reason, "writing failed") == nullptr)
                _exit(16);
            // Ended already: nothing left to stop.
            if (KAVRO_ClientStopRecord(live) != 0) _exit(15);
            KAVRO_ClientStop(live);
            KAVRO_Cleanup();
            // _exit leaves the child without running the test framework's or static destructors
            // inherited from the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(0, WEXITSTATUS(status))
            << "12: not connected, 13: no recording, 14: no single 6/1, 15: still recording, 16: no reason";

        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The file must stay within the limit and pass half of it: 49152 < size <= 98304 bytes.
        EXPECT_LE(st.st_size, static_cast<off_t>(kLimit));
        EXPECT_GT(st.st_size, static_cast<off_t>(kLimit / 2));
        RecordFileReader reader;
        ASSERT_TRUE(reader.Open(path.c_str()));
        EXPECT_FALSE(reader.Index().empty());
        RecordFileReader::Read r;
        int chunks = 0;
        while ((r = reader.ReadChunk()) == RecordFileReader::Read::kChunk) ++chunks;
        EXPECT_EQ(RecordFileReader::Read::kEnd, r) << "after " << chunks << " whole chunks";
        const uint32_t h = KAVRO_OpenFile(path.c_str(), 0, 0);
        EXPECT_NE(0u, h);
        if (h != 0) {
            EXPECT_EQ(1, KAVRO_CloseFile(h));
        }
    }
}

}  // namespace
}  // namespace kavro
