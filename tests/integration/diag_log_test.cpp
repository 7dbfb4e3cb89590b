// The library's messages and those of FFmpeg and ALSA on its behalf: to the host's log callback,
// never to the process's stderr; what a host logs through FFmpeg or ALSA itself stays its own.
// Each case runs this program again as a child whose stdout and stderr are captured.
#include <alsa/asoundlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "support/camsim_process.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/sound_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using ::testing::HasSubstr;

constexpr char kChildVariable[] = "KAVRO_DIAG_LOG_CHILD";
constexpr char kFileVariable[] = "KAVRO_DIAG_LOG_FILE";

void PrintToStdout(int32_t level, KAVRO_HANDLE h, const char* message, void*) {
    std::printf("LOG %d %u %s\n", level, h, message);
    std::fflush(stdout);
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix = "") {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

bool AnyLine(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "") {
    for (const auto& l : lines) {
        if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
}

// The child: replays a recording whose pictures FFmpeg cannot decode, on a machine whose sound
// device cannot be opened, and (with "host") logs through FFmpeg and ALSA itself around that.
TEST(LogChild, Run) {
    const char* mode = std::getenv(kChildVariable);
    if (mode == nullptr) GTEST_SKIP() << "only run as the child of the LogSink tests";
    const std::string m = mode;
    if (m.find("callback") != std::string::npos) {
        ASSERT_EQ(1, KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, &PrintToStdout, nullptr));
    }
    const bool host = m.find("host") != std::string::npos;
    if (host) av_log(nullptr, AV_LOG_ERROR, "host's own FFmpeg message before\n");
    ASSERT_EQ(1, KAVRO_Startup(0, 0, nullptr, 0));
    const KAVRO_HANDLE h = KAVRO_OpenFile(std::getenv(kFileVariable), 0, 0);
    ASSERT_NE(0u, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (host) {
        av_log(nullptr, AV_LOG_ERROR, "host's own FFmpeg message while replaying\n");
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, "hosts_own_device", SND_PCM_STREAM_PLAYBACK, 0) == 0) snd_pcm_close(pcm);
    }
    EXPECT_EQ(1, KAVRO_CloseFile(h));
    KAVRO_Cleanup();
    KAVRO_SetLogCallback(0, nullptr, nullptr);  // delivers what is still queued
}

class LogSink : public ::testing::Test {
protected:
    kavro_test::SoundAlsaConfig noSound_{false};
    kavro::fixtures::TempDir dir_;
    std::string file_;

    void SetUp() override {
        file_ = dir_.Path("broken.rec");
        // Pictures with start codes and slice headers, but parameter sets no decoder accepts.
        std::vector<kavro::fixtures::RecordChunk> chunks;
        for (uint32_t i = 0; i < 20; ++i) {
            const uint32_t ts = i * 100;
            if (i % 5 == 0) {
                chunks.push_back({0, 7, ts, {0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff}, true});
                std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
                idr.resize(300, 0x11);
                chunks.push_back({0, 5, ts, idr, false});
            } else {
                std::vector<uint8_t> p = {0, 0, 0, 1, 0x41, 0x9a};
                p.resize(150, 0x22);
                chunks.push_back({0, 1, ts, p, false});
            }
        }
        const auto rec = kavro::fixtures::MakeRecordFile(KAVRO_VIDEO_H264, 10, chunks, true);
        ASSERT_TRUE(kavro::fixtures::WriteFile(file_, rec.bytes));
    }

    kavro::test::ProgramResult RunChild(const std::string& mode) {
        setenv(kChildVariable, mode.c_str(), 1);
        setenv(kFileVariable, file_.c_str(), 1);
        kavro::test::ProgramResult r =
            kavro::test::RunProgram({"/proc/self/exe", "--gtest_filter=LogChild.Run"}, 60000);
        unsetenv(kChildVariable);
        unsetenv(kFileVariable);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out;
        return r;
    }
};

TEST_F(LogSink, WithoutCallbackNothingReachesStderr) {
    const kavro::test::ProgramResult r = RunChild("quiet");
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(Lines(r.out, "LOG ").empty());
}

TEST_F(LogSink, DebugCallbackGetsFfmpegAndAlsaLinesWithLevels) {
    const kavro::test::ProgramResult r = RunChild("callback");
    EXPECT_EQ("", r.err);
    const std::vector<std::string> log = Lines(r.out, "LOG ");
    // ALSA's own report of the missing device, and the library's conclusion from it.
    EXPECT_TRUE(AnyLine(log, "LOG 0 0 ALSA: ", "no_such_device")) << r.out;
    EXPECT_TRUE(AnyLine(log, "LOG 1 0 sound playback device \"default\" cannot be opened")) << r.out;
    // The decoder's complaints about the broken pictures, named after the codec.
    EXPECT_TRUE(AnyLine(log, "LOG 0 0 h264: ")) << r.out;
}

TEST_F(LogSink, HostsOwnFfmpegAndAlsaMessagesStayOnItsHandlers) {
    for (const char* mode : {"host", "host callback"}) {
        SCOPED_TRACE(mode);
        const kavro::test::ProgramResult r = RunChild(mode);
        const std::vector<std::string> err = Lines(r.err);
        // FFmpeg's and ALSA's default handlers write these, exactly as without the library.
        EXPECT_THAT(err, ::testing::ElementsAre("host's own FFmpeg message before",
                                                "host's own FFmpeg message while replaying",
                                                HasSubstr("hosts_own_device")))
            << r.err;
        const std::vector<std::string> log = Lines(r.out, "LOG ");
        EXPECT_FALSE(AnyLine(log, "host's own")) << r.out;
        EXPECT_FALSE(AnyLine(log, "hosts_own_device")) << r.out;
    }
}

}  // namespace
