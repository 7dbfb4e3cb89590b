// A recording of a live stream, from the simulator or from GStreamer's server, replays with the
// length it was recorded for, seeks, and plays its sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kavro.h"
#include "platform/Tick.h"
#include "record/RecordFileReader.h"
#include "support/camsim_process.h"
#include "support/e2e_gst_server.h"
#include "support/replay_notifications.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/sound_support.h"

namespace kavro {
namespace {

// What a file that does not open looks like: its size and its last bytes.
std::string DescribeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string tail;
    for (size_t i = bytes.size() > 32 ? bytes.size() - 32 : 0; i < bytes.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(bytes[i]));
        tail += b;
    }
    return path + ": " + std::to_string(bytes.size()) + " bytes, ending " + tail;
}

struct Case {
    const char* name;
    const char* video;
    const char* audio;  // the simulator's --audio, or GStreamer's "pcma", "aac" or "latm"
    uint16_t transport;
    bool expectAudio;
    bool gstreamer = false;  // GStreamer's server (700 Hz tone) instead of the simulator (500 Hz)
};

class ReplayCamsimTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { replaytest::Install(); }
    void TearDown() override { replaytest::Uninstall(); }
};

TEST_P(ReplayCamsimTest, RecordingReplaysWithItsLength) {
    const Case& c = GetParam();
    if (test::CamsimBinaryPath().empty()) GTEST_SKIP() << "no camera simulator in this build";
    kavro_test::SoundAlsaConfig alsa;
    KAVRO_CLIENT_RECORD rec;
    memset(&rec, 0, sizeof rec);
    rec.transport = c.transport;
    rec.viewOn = 1;
    rec.channel = 1;
    std::unique_ptr<test::CamsimProcess> cam;
    std::unique_ptr<test::GstRtspServerProcess> gst;
    double toneHz = 500.0;
    if (c.gstreamer) {
        test::GstServerOptions o;
        o.video = c.video;
        o.audio = c.audio;
        gst = std::make_unique<test::GstRtspServerProcess>(o);
        if (!gst->SkipReason().empty()) GTEST_SKIP() << gst->SkipReason();
        ASSERT_TRUE(gst->Error().empty()) << gst->Error();
        snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u/live", static_cast<unsigned>(gst->Port()));
        toneHz = o.toneHz;
    } else {
        cam = std::make_unique<test::CamsimProcess>(std::vector<std::string>{
            "--video", c.video, "--audio", c.audio, "--fps", "25", "--gop", "5", "--size", "160x112"});
        ASSERT_TRUE(cam->Running());
        snprintf(rec.address, sizeof rec.address, "127.0.0.1:%u", static_cast<unsigned>(cam->Port()));
    }
    const uint32_t live = KAVRO_ClientStart(&rec);
    ASSERT_NE(0u, live);
    const uint32_t start = GetTick();
    while (KAVRO_GetClientState(live) != 0 && GetTick() - start < 10000) SleepMs(20);
    ASSERT_EQ(0, KAVRO_GetClientState(live)) << "not connected";
    SleepMs(300);  // let the stream settle

    fixtures::TempDir dir;
    const std::string path = dir.Path("cam.rec");
    ASSERT_EQ(1, KAVRO_ClientStartRecord(live, path.c_str(), 0));
    const uint32_t t0 = GetTick();
    SleepMs(4000);
    ASSERT_EQ(1, KAVRO_ClientStopRecord(live));
    const uint32_t recordedMs = GetTick() - t0;
    EXPECT_EQ(1, KAVRO_ClientStop(live));

    {
        RecordFileReader reader;
        ASSERT_TRUE(reader.Open(path.c_str())) << DescribeFile(path);
        const std::string video = c.video;
        EXPECT_EQ(video == "jpeg" ? 26 : video == "h264" ? 96 : 98, reader.VideoPayloadType());
        bool sawAudio = false;
        for (auto r = reader.ReadChunk(); r == RecordFileReader::Read::kChunk; r = reader.ReadChunk())
            sawAudio = sawAudio || reader.Header().kind() == 1;
        EXPECT_EQ(c.expectAudio, sawAudio);
    }

    const uint32_t h = KAVRO_OpenFile(path.c_str(), 0, 0);
    ASSERT_NE(0u, h);
    if (c.expectAudio) {
        // The recorded sound plays at normal speed: the server's tone.
        const size_t before =
            kavro_test::SoundSamplesFromBytes(kavro_test::SoundReadFile(alsa.OutPath())).size();
        ASSERT_EQ(1, KAVRO_ClientPlayAudio(h));
        SleepMs(2500);
        EXPECT_EQ(1, KAVRO_ClientStopAudio(h));
        std::vector<int16_t> played =
            kavro_test::SoundSamplesFromBytes(kavro_test::SoundReadFile(alsa.OutPath()));
        played.erase(played.begin(), played.begin() + static_cast<long>(std::min(before, played.size())));
        ASSERT_GT(played.size(), 8000u) << "less than a second of the recorded sound reached the device";
        EXPECT_NEAR(kavro_test::SoundDominantFrequency(played), toneHz, 20.0);
    }
    const uint32_t total = KAVRO_ReplayTotalTime(h);
    // Both in whole seconds, as the replay counts them. The total runs from the first key picture
    // to the last: the simulator sends one every 0.2 s, GStreamer's coder one a second, so
    // up to a second may fall outside it at each end.
    const uint32_t recordedSec = recordedMs / 1000;
    const uint32_t slack = c.gstreamer ? 2 : 1;
    EXPECT_LE(total, recordedSec) << recordedMs << " ms recorded";
    EXPECT_GE(total + slack, recordedSec) << total << " s replayed of " << recordedMs << " ms";
    // A seek lands on a key picture at or after the target, and pictures follow from there.
    ASSERT_EQ(1, KAVRO_ReplaySeek(h, 2));
    const uint32_t seekStart = GetTick();
    while (KAVRO_ReplayCurTime(h) < 2 && GetTick() - seekStart < 5000) SleepMs(20);
    EXPECT_GE(KAVRO_ReplayCurTime(h), 2u);
    // Played at 16 times the speed, the replay reaches its end.
    for (int i = 0; i < 4; ++i) KAVRO_SpeedFast(h);
    EXPECT_TRUE(replaytest::WaitForEnds(h, 1, 10000));
    EXPECT_EQ(1, KAVRO_CloseFile(h));
}

INSTANTIATE_TEST_SUITE_P(Streams, ReplayCamsimTest,
                         ::testing::Values(Case{"h264_pcma_tcp", "h264", "pcma", 1, true},
                                           Case{"h264_pcmu_udp", "h264", "pcmu", 0, true},
                                           Case{"jpeg_tcp", "jpeg", "none", 1, false},
                                           Case{"jpeg_udp", "jpeg", "none", 0, false},
                                           Case{"h265_pcma_tcp", "h265", "pcma", 1, true},
                                           Case{"h265_udp", "h265", "none", 0, false},
                                           Case{"h265_aac_udp", "h265", "aac", 0, true},
                                           Case{"h264_latm_tcp", "h264", "aac-latm", 1, true},
                                           Case{"gst_h265_pcma_udp", "h265", "pcma", 0, true, true},
                                           Case{"gst_h265_aac_tcp", "h265", "aac", 1, true, true},
                                           Case{"gst_h265_latm_udp", "h265", "latm", 0, true, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro
