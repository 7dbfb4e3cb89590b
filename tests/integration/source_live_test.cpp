/*
 * Runs a live source against three kinds of peer: a refusing port, a server that never answers,
 * and a spawned camera simulator. The first test checks the sequence of code-1 notifications and
 * the final state for each transport and retry count. The second checks that a stop during the
 * handshake or in the pause between attempts returns quickly and is followed by no further
 * notification. The third streams from the simulator, records for a while, reads the recording
 * back and inspects the simulator's request log for TEARDOWN and the event-channel registration.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/source_live_client.h"
#include "support/source_recording.h"

namespace kavro {
namespace {

using Clock = std::chrono::steady_clock;
using namespace test;

class LiveSource : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(KAVRO_Startup(0, 0, SourceCollectNotification, 0)); }
    static void TearDownTestSuite() { KAVRO_Cleanup(); }
    // The tests change the wait settings, so they are put back after each test.
    void TearDown() override { KAVRO_SetWaitTime(5, 1, 10); }
};

TEST_F(LiveSource, UnreachableCameraUsesUpItsAttempts) {
    struct Case {
        uint16_t transport;
        int32_t retryCount;
        std::vector<int32_t> notes;
        int32_t finalState;
    };
    constexpr int32_t kConnecting = KAVRO_STATE_CONNECTING, kFailed = KAVRO_STATE_ATTEMPT_FAILED,
                      kRetrying = KAVRO_STATE_RETRYING, kGaveUp = KAVRO_STATE_GAVE_UP;
    // With retry count 1 there are two attempts separated by RETRYING, and with 0 just one, each
    // sequence ending in GAVE_UP. Each UDP attempt reports ATTEMPT_FAILED and the state stays
    // there; each TCP attempt reports CONNECTING and the state ends at GAVE_UP.
    const Case cases[] = {
        {0, 1, {kFailed, kRetrying, kFailed, kGaveUp}, kFailed},
        {0, 0, {kFailed, kGaveUp}, kFailed},
        {1, 1, {kConnecting, kRetrying, kConnecting, kGaveUp}, kGaveUp},
        {1, 0, {kConnecting, kGaveUp}, kGaveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TransportName(c.transport)) + " retryCount " + std::to_string(c.retryCount));
        KAVRO_SetWaitTime(2, c.retryCount, 1);
        LiveClient client(c.transport, LoopbackAddress(RefusingPort()));
        ASSERT_TRUE(client.Open());
        // The source thread has ended before the notifications are read; some may still be on
        // their way, hence the extra wait.
        ASSERT_TRUE(WaitUntil([&] { return !client.source->IsRunning(); }, 8000));
        ASSERT_TRUE(WaitForCode1(client.Handle(), c.notes, 1000));
        EXPECT_EQ(Code1Arguments(client.Handle()), c.notes);
        EXPECT_EQ(client.handle.state.load(), c.finalState);
    }
}

TEST_F(LiveSource, StopIsBoundedWhileConnectingOrPausing) {
    struct Case {
        uint16_t transport;
        bool silentServer;              // else nothing listens
        std::vector<int32_t> waitFor;   // stop once these came
        std::vector<int32_t> expected;  // all code-1 notifications in the end
    };
    const Case cases[] = {
        // In the handshake: the attempt fails (1/2), then nothing more.
        {0, true, {}, {2}},
        {1, true, {1}, {1}},
        // In the pause between attempts: nothing after the stop.
        {0, false, {2}, {2}},
        {1, false, {1}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TransportName(c.transport)) + (c.silentServer ? " handshake" : " pause"));
        KAVRO_SetWaitTime(5, -1, 10);
        // The silent server is built in every case but is only dialled when silentServer is set;
        // otherwise a refusing port is used.
        SilentServer silent;
        LiveClient client(c.transport, LoopbackAddress(c.silentServer ? silent.Port() : RefusingPort()));
        ASSERT_TRUE(client.Open());
        if (!c.waitFor.empty()) {
            ASSERT_TRUE(WaitForCode1(client.Handle(), c.waitFor, 5000));
        }
        // Let the handshake get as far as waiting for its first reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(client.Close(), 1500);
        // The pause after Close lets any late notification arrive before the list is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Code1Arguments(client.Handle()), c.expected);
    }
}

TEST_F(LiveSource, StreamsVideoAndSoundUntilStopped) {
    struct Case {
        uint16_t transport;
        std::vector<std::string> camsimArgs;
        bool fullUrl;
        std::set<uint32_t> videoTypes;  // chunk types recorded (H.264: those of a key picture at least)
    };
    // For the H.264 cases the recorded types must include the listed ones; for the JPEG cases they
    // must match exactly.
    const Case cases[] = {
        {0, {}, false, {5, 7, 8}},
        {1, {}, false, {5, 7, 8}},
        {1, {"--audio", "pcmu"}, true, {5, 7, 8}},
        {1, {"--video", "jpeg", "--audio", "g726-32"}, false, {7}},
        {0, {"--video", "jpeg"}, false, {10}},
    };
    const std::string dir = ::testing::TempDir();
    for (const Case& c : cases) {
        std::string args;
        for (const auto& a : c.camsimArgs) args += a + " ";
        SCOPED_TRACE(std::string(TransportName(c.transport)) + (c.fullUrl ? " full url " : " ") + args);
        KAVRO_SetWaitTime(5, 1, 1);
        CamsimProcess cam(c.camsimArgs);
        ASSERT_TRUE(cam.Running());
        LiveClient client(c.transport,
                          c.fullUrl ? LoopbackAddress(cam.Port()) + "/1" : LoopbackAddress(cam.Port()), true);
        // fullUrl must be 1 only for the address carrying a "/1" path.
        ASSERT_EQ(client.handle.fullUrl, c.fullUrl ? 1 : 0);
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(WaitForCode1(client.Handle(), {0}, 8000));
        EXPECT_EQ(client.handle.state.load(), KAVRO_STATE_CONNECTED);

        // The recording goes to the test temp directory under the process id and is removed once
        // it has been read.
        const std::string path = dir + "source_live_" + std::to_string(getpid()) + ".rec";
        // snprintf truncates the path to fit recordPath.
        std::snprintf(client.handle.recordPath, sizeof client.handle.recordPath, "%s", path.c_str());
        ASSERT_EQ(client.source->StartRecord(), 1);
        // A case counts as H.264 when type 5 is among its expected types.
        const bool h264 = c.videoTypes.count(5) != 0;
        if (h264) {
            // Pictures went through the conduit and the decoder.
            EXPECT_TRUE(WaitUntil([&] { return client.handle.frameCount.load() >= 5; }, 8000));
            // 352x288 is the simulator's default picture size when no --size is given.
            EXPECT_EQ(client.handle.decodedWidth.load(), 352);
            EXPECT_EQ(client.handle.decodedHeight.load(), 288);
            EXPECT_GT(client.handle.byteCount.load(), 0u);
        }
        // Sound is decoded into the audio conduit (nothing plays it here).
        EXPECT_TRUE(WaitUntil([&] { return client.audio.GetDataSize() > 0; }, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(h264 ? 1200 : 600));
        ASSERT_EQ(client.source->StopRecord(), 1);

        RecordedChunks rec = ReadRecordedChunks(path);
        EXPECT_TRUE(rec.opened);
        std::remove(path.c_str());
        EXPECT_GT(rec.videoChunks, 0u);
        EXPECT_GT(rec.audioChunks, 0u);
        for (uint32_t t : c.videoTypes) EXPECT_TRUE(rec.videoTypes.count(t)) << "chunk type " << t;
        // Only non-H.264 recordings are compared exactly, since an H.264 recording may hold types
        // beyond the listed ones.
        if (!h264) {
            EXPECT_EQ(rec.videoTypes, c.videoTypes);
        }

        EXPECT_LT(client.Close(), 3000);
        const std::vector<int32_t> expected =
            c.transport == 0 ? std::vector<int32_t>{KAVRO_STATE_CONNECTED}
                             : std::vector<int32_t>{KAVRO_STATE_CONNECTING, KAVRO_STATE_CONNECTED};
        EXPECT_EQ(Code1Arguments(client.Handle()), expected);

        auto log = cam.WaitForLog(6, 2000);
        bool teardown = false, registration = false;
        for (const auto& r : log) {
            if (r.method == "TEARDOWN") teardown = true;
            // A registration is an MCTP request whose first header begins with "CMD:ALIVE".
            if (r.method == "MCTP" && !r.headers.empty() && r.headers[0].first.rfind("CMD:ALIVE", 0) == 0)
                registration = true;
        }
        EXPECT_TRUE(teardown);
        // The event channel is tried unless the address is a full URL.
        EXPECT_EQ(registration, !c.fullUrl);
    }
}

}  // namespace
}  // namespace kavro
