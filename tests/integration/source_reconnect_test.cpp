#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/source_live_client.h"

namespace kavro {
namespace {

using namespace test;

class LiveSource : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(KAVRO_Startup(0, 0, SourceCollectNotification, 0)); }
    static void TearDownTestSuite() { KAVRO_Cleanup(); }
    void TearDown() override { KAVRO_SetWaitTime(5, 1, 10); }
};

const char* TransportName(uint16_t transport) { return transport == 0 ? "udp" : "tcp"; }

struct StreamCase {
    uint16_t transport;
    std::vector<std::string> camsimArgs;
    bool fullUrl;
    const char* reason;  // KAVRO_ClientGetLastError's line after the loss
};

TEST_F(LiveSource, LostStreamIsReconnected) {
    const StreamCase cases[] = {
        // Video stops while sound goes on: the UDP video receiver times out.
        {0, {"--stop-video-after", "1"}, false, "no video for 10 s (sound still arriving)"},
        // The same over TCP, where the sound keeps the connection busy.
        {1, {"--stop-video-after", "1"}, false, "no video for 5 s (sound still arriving)"},
        // Five seconds without a byte on the connection.
        {1, {"--stop-video-after", "1", "--audio", "none"}, false, "stream lost: nothing received for 5 s"},
        // The camera drops the connection.
        {1, {"--close-after", "2"}, false, "stream lost: connection closed by the server"},
    };
    for (const StreamCase& c : cases) {
        std::string args;
        for (const auto& a : c.camsimArgs) args += a + " ";
        SCOPED_TRACE(std::string(TransportName(c.transport)) + " " + args);
        KAVRO_SetWaitTime(5, 0, 1);  // a lost stream is retried whatever the count
        CamsimProcess cam(c.camsimArgs);
        ASSERT_TRUE(cam.Running());
        LiveClient client(c.transport, LoopbackAddress(cam.Port()));
        ASSERT_TRUE(client.Open());
        const std::vector<int32_t> reconnected =
            c.transport == 0 ? std::vector<int32_t>{0, 3, 4, 0} : std::vector<int32_t>{1, 0, 3, 4, 1, 0};
        ASSERT_TRUE(WaitForCode1(client.Handle(), reconnected, 16000))
            << ::testing::PrintToString(Code1Arguments(client.Handle()));
        EXPECT_EQ(Code1Arguments(client.Handle()), reconnected);
        char reason[256];
        EXPECT_EQ(KAVRO_ERR_STREAM_LOST, client.handle.lastError.Get(reason, sizeof reason));
        EXPECT_STREQ(c.reason, reason);
        EXPECT_EQ(client.handle.state.load(), KAVRO_STATE_CONNECTED);
        EXPECT_LT(client.Close(), 3000);
    }
}

// The camera comes back with another picture size or another codec: what is shown after the
// reconnect is the new stream, never the last connection's size or codec.
TEST_F(LiveSource, CameraBackWithAnotherStreamIsDecodedAsSuch) {
    struct Change {
        uint16_t transport;
        std::vector<std::string> after;
    };
    const Change changes[] = {
        {0, {"--size", "176x144"}},
        {1, {"--size", "176x144"}},
        {1, {"--video", "h265", "--size", "176x144"}},
    };
    for (const Change& c : changes) {
        std::string args;
        for (const auto& a : c.after) args += a + " ";
        SCOPED_TRACE(std::string(TransportName(c.transport)) + " then " + args);
        KAVRO_SetWaitTime(5, 0, 1);
        auto cam = std::make_unique<CamsimProcess>();
        ASSERT_TRUE(cam->Running());
        const uint16_t port = cam->Port();
        LiveClient client(c.transport, LoopbackAddress(port));
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(WaitUntil([&] { return client.handle.frameCount.load() >= 5; }, 8000));
        EXPECT_EQ(352, client.handle.decodedWidth.load());

        cam.reset();
        std::vector<std::string> again = c.after;
        again.insert(again.end(), {"--port", std::to_string(port)});
        cam = std::make_unique<CamsimProcess>(again);
        ASSERT_TRUE(cam->Running());
        EXPECT_TRUE(WaitUntil([&] { return client.handle.decodedWidth.load() == 176; }, 20000))
            << ::testing::PrintToString(Code1Arguments(client.Handle()));
        const uint32_t shown = client.handle.frameCount.load();
        EXPECT_TRUE(WaitUntil([&] { return client.handle.frameCount.load() >= shown + 10; }, 5000));
        EXPECT_EQ(176, client.handle.decodedWidth.load());
        EXPECT_EQ(144, client.handle.decodedHeight.load());
        EXPECT_LT(client.Close(), 3000);
    }
}

}  // namespace
}  // namespace kavro
