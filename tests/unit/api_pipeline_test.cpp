/*
 * Tests for opening and closing a client pipeline with a fake source, and for the exported
 * per-client calls. OpenFake hands a fresh ClientHandle and a FakeSource factory to OpenClient,
 * and the handle value it returns is then used through AcquireClient or the KAVRO_ exports. Each
 * FakeSource writes what happens to it into a SourceLog that the test owns, so the order of Init,
 * Stop, Release and deletion can still be checked after the source is gone. ThreadCount compares
 * thread counts before and after, so a test can show that no worker thread is left behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/HandleTable.h"
#include "api/Library.h"
#include "api/Pipeline.h"
#include "client/ClientHandle.h"
#include "conduit/CIConduit.h"
#include "record/RecordFormat.h"
#include "source/CAVSource.h"
#include "support/finishes_within.h"
#include "support/temp_dir.h"

using namespace kavro;

namespace {

// Counts the process's threads as the entries of /proc/self/task. If that directory cannot be
// opened it returns 0, so a later EXPECT_GT against it fails.
int ThreadCount() {
    // A sanitizer's runtime starts a thread of its own with the program's first thread: one
    // thread started and ended before the first count keeps it out of every comparison.
    static const bool runtimeThreadsStarted = [] {
        // The static initializer runs this only once, on the first call, and joins the thread
        // before any counting begins.
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            // Skips the "." and ".." entries so that only thread ids are counted.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Thread exit is seen by /proc a moment after the join returns.
bool ThreadCountReturnsTo(int expected) {
    // Polls up to 500 times with a 2 ms sleep between checks, so it waits roughly a second before
    // making the final check.
    for (int i = 0; i < 500; ++i) {
        if (ThreadCount() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ThreadCount() == expected;
}

using kavro::test::FinishesWithin;

// What happened to a fake source; outlives the source itself.
struct SourceLog {
    // Holds the calls in the order they happened: "Init", "Stop", "Release", and finally "deleted"
    // from the destructor.
    std::vector<std::string> calls;
    // Set by Init, so a test can compare these pointers with the ones held by the handle table's
    // ClientHandle.
    ClientHandle* client = nullptr;
    CIConduit* videoConduit = nullptr;
    CIConduit* audioConduit = nullptr;
    // Atomic because the source thread sets it in Run while the test thread reads it.
    std::atomic<bool> ran{false};
};

// A source that runs until stopped. It can fail Init, or be running already so that the
// pipeline's Start of it fails.
class FakeSource : public CAVSource {
public:
    // With startEarly the source thread is already running before the pipeline calls Start, which
    // makes the pipeline's own start of it fail.
    FakeSource(SourceLog* log, int initResult, bool startEarly) : log_(log), initResult_(initResult) {
        if (startEarly) Start();
    }
    // Asks Run to end and joins the thread before logging, so "deleted" is always the last entry
    // and no thread is still running once the source is freed.
    ~FakeSource() override {
        stopRequested = 1;
        Join();
        log_->calls.push_back("deleted");
    }
    // Copies the wiring the source has been given by the time Init runs. The return value decides
    // success: the default of 1 passes, and 0 is used in the test cases where Init fails.
    int Init() override {
        log_->calls.push_back("Init");
        log_->client = client;
        log_->videoConduit = videoConduit;
        log_->audioConduit = audioConduit;
        return initResult_;
    }
    void Release() override { log_->calls.push_back("Release"); }
    // Spins until stopRequested is set, sleeping 2 ms per check, so the thread stays alive and
    // shows up in ThreadCount until it is stopped.
    int Run() override {
        log_->ran = true;
        while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    }
    // Logs before it waits, so "Stop" is recorded even if stopping takes some time.
    int Stop() override {
        log_->calls.push_back("Stop");
        return StopAndWait();
    }

private:
    SourceLog* log_;
    int initResult_;
};

// The lambda captures its arguments by value and ignores the ClientHandle it is given. Each call
// builds a new FakeSource that shares the same log.
SourceFactory FakeFactory(SourceLog* log, int initResult = 1, bool startEarly = false) {
    return [=](ClientHandle*) { return std::make_unique<FakeSource>(log, initResult, startEarly); };
}

// Hands ownership of a new ClientHandle to OpenClient. A result of 0 means the open failed.
uint32_t OpenFake(SourceLog* log, const ConduitSettings& settings = LiveConduitSettings()) {
    auto client = std::make_unique<ClientHandle>();
    return OpenClient(std::move(client), FakeFactory(log), settings);
}

}  // namespace

TEST(Pipeline, OpenWiresEveryPartAndCloseStopsBeforeRelease) {
    SourceLog log;
    // Taken before the open, so the later counts can show both the source thread appearing and
    // every thread going away again.
    const int before = ThreadCount();
    const uint32_t h = OpenFake(&log);
    ASSERT_NE(0u, h);
    {
        // The reference is scoped to this block so that it is dropped before CloseClient runs.
        HandleRef ref = AcquireClient(h);
        ASSERT_TRUE(ref);
        EXPECT_EQ(h, ref->self);
        EXPECT_NE(nullptr, ref->sound);
        EXPECT_NE(nullptr, ref->bitRate);
        ASSERT_NE(nullptr, ref->source);
        // The source was given the same ClientHandle object that the table resolves h to.
        EXPECT_EQ(ref.get(), log.client);
        EXPECT_EQ(ref->videoConduit, log.videoConduit);
        EXPECT_EQ(ref->audioConduit, log.audioConduit);
        ASSERT_NE(nullptr, ref->videoConduit);
        ASSERT_NE(nullptr, ref->audioConduit);
        EXPECT_NE(ref->videoConduit, ref->audioConduit);

        // Video in frame mode, audio as a plain byte stream.
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // A write with the last argument set to 1 counts as one frame on the video conduit. The
        // same write on the audio conduit counts no frames.
        ASSERT_TRUE(ref->videoConduit->Write(bytes, 4, 1));
        EXPECT_EQ(1, ref->videoConduit->GetFrameCount());
        ASSERT_TRUE(ref->audioConduit->Write(bytes, 4, 1));
        EXPECT_EQ(0, ref->audioConduit->GetFrameCount());
        // A live audio conduit takes far more than a replay one.
        std::vector<uint8_t> block(4096);
        // 4096 bytes in one write fit in a live audio conduit. The replay test below shows that a
        // replay conduit refuses anything over 1024.
        EXPECT_TRUE(ref->audioConduit->Write(block.data(), static_cast<int>(block.size()), 0));
    }
    EXPECT_TRUE([&] {
        // Waits up to about a second for Run to start on the source thread.
        for (int i = 0; i < 500 && !log.ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return log.ran.load();
    }()) << "source thread never ran";
    EXPECT_GT(ThreadCount(), before);

    // The first close of a handle returns 1.
    EXPECT_EQ(1, CloseClient(h));
    // Stop comes before Release, and the source is deleted last.
    EXPECT_EQ((std::vector<std::string>{"Init", "Stop", "Release", "deleted"}), log.calls);
    // Once closed, the handle value no longer resolves.
    EXPECT_FALSE(AcquireClient(h));
    EXPECT_EQ(0, CloseClient(h)) << "a second close of the same value";
    EXPECT_TRUE(ThreadCountReturnsTo(before));
}

TEST(Pipeline, ReplaySettingsGiveASmallAudioConduit) {
    SourceLog log;
    const uint32_t h = OpenFake(&log, ReplayConduitSettings());
    ASSERT_NE(0u, h);
    {
        HandleRef ref = AcquireClient(h);
        ASSERT_TRUE(ref);
        std::vector<uint8_t> block(1025);
        // 1025 bytes in one write are refused. The 1024-byte write that follows succeeds, so the
        // refused write took up no space.
        EXPECT_FALSE(ref->audioConduit->Write(block.data(), 1025, 0));
        EXPECT_TRUE(ref->audioConduit->Write(block.data(), 1024, 0));
    }
    EXPECT_EQ(1, CloseClient(h));
}

TEST(Pipeline, FailedOpenLeavesNothingRunning) {
    struct Case {
        const char* name;
        bool makeSource;
        int initResult;
        bool sourceStartFails;
        std::vector<std::string> expectedCalls;
    } cases[] = {
        {"no source for the client", false, 1, false, {}},
        {"source Init fails", true, 0, false, {"Init", "Stop", "Release", "deleted"}},
        // The audio player already runs when the source's start fails: it must be stopped.
        {"source thread cannot start", true, 1, true, {"Init", "Stop", "Release", "deleted"}},
    };
    for (const Case& c : cases) {
        SourceLog log;
        const int before = ThreadCount();
        SourceFactory factory;
        if (c.makeSource) {
            factory = FakeFactory(&log, c.initResult, c.sourceStartFails);
        } else {
            // An empty pointer stands for a factory that has no source for this client.
            factory = [](ClientHandle*) { return std::unique_ptr<CAVSource>(); };
        }
        const uint32_t h = OpenClient(std::make_unique<ClientHandle>(), factory, LiveConduitSettings());
        // Each of the three failures must make OpenClient return 0.
        EXPECT_EQ(0u, h) << c.name;
        // The early-started fake thread is stopped by the teardown, like every other thread.
        EXPECT_TRUE(ThreadCountReturnsTo(before)) << c.name;
        // Stop may come twice (roll-back, then the teardown); only its presence and order count.
        std::vector<std::string> calls;
        // Collapses adjacent repeats, so "Init","Stop","Stop","Release","deleted" becomes
        // "Init","Stop","Release","deleted".
        for (const std::string& s : log.calls) {
            if (calls.empty() || calls.back() != s) calls.push_back(s);
        }
        EXPECT_EQ(c.expectedCalls, calls) << c.name;
    }
}

TEST(Pipeline, ClientStartRefusesBadRecordsAndLeavesNothing) {
    const int before = ThreadCount();
    // A null record is refused outright.
    EXPECT_EQ(0u, KAVRO_ClientStart(nullptr));

    KAVRO_CLIENT_RECORD r;
    // The record is zeroed so that every field other than address and transport is 0.
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.address, "127.0.0.1:9");
    // Transport values other than 0 are refused.
    for (uint16_t transport : {2, 3, 0xFFFF}) {
        r.transport = transport;
        EXPECT_EQ(0u, KAVRO_ClientStart(&r)) << "transport " << transport;
    }
    r.transport = 0;
    std::strcpy(r.address, "127.0.0.1:0");  // refused by the address check before anything opens
    // Port 0 is refused, so no thread is ever started, as the check below confirms.
    EXPECT_EQ(0u, KAVRO_ClientStart(&r));
    EXPECT_TRUE(ThreadCountReturnsTo(before));
}

TEST(Pipeline, StopOnZeroOrUnknownHandle) {
    // Handle 0 and the all-ones value are both unknown, and each close export returns 0 for them.
    EXPECT_EQ(0, KAVRO_ClientStop(0));
    EXPECT_EQ(0, KAVRO_CloseFile(0));
    EXPECT_EQ(0, KAVRO_ClientStop(0xFFFFFFFFu));
}

TEST(Pipeline, StopAndCloseFileAreInterchangeable) {
    // Runs each close export against both conduit settings. After one close, both exports must
    // return 0 for that value.
    for (auto close : {&KAVRO_ClientStop, &KAVRO_CloseFile}) {
        for (const ConduitSettings& settings : {LiveConduitSettings(), ReplayConduitSettings()}) {
            SourceLog log;
            const uint32_t h = OpenFake(&log, settings);
            ASSERT_NE(0u, h);
            EXPECT_EQ(1, close(h));
            EXPECT_EQ(0, KAVRO_ClientStop(h));
            EXPECT_EQ(0, KAVRO_CloseFile(h));
        }
    }
}

// Every per-client export on a value that does not resolve: its failure result, no effect.
TEST(ClientControl, UnresolvedHandlesFailEveryExport) {
    SourceLog log;
    // A handle that was valid and has since been closed, tested alongside 0.
    const uint32_t closed = OpenFake(&log);
    ASSERT_NE(0u, closed);
    ASSERT_EQ(1, KAVRO_ClientStop(closed));

    // Sentinel values: if any of these change, an export wrote through its pointers even though
    // the handle did not resolve.
    uint8_t x = 7, y = 7, z = 7;
    int32_t kbps = -5, fps = -5;
    uint8_t table[272];
    std::memset(table, 0xAB, sizeof table);
    struct Case {
        const char* name;
        std::function<int64_t(uint32_t)> call;
        // The result each export must give on an unresolved handle. SetWnd is expected to return 1
        // here, unlike the rest.
        int64_t failure;
    } cases[] = {
        {"StartView", [](uint32_t h) { return KAVRO_ClientStartView(h); }, 0},
        {"StopView", [](uint32_t h) { return KAVRO_ClientStopView(h); }, 0},
        {"SetWnd", [](uint32_t h) { return KAVRO_ClientSetWnd(h, 5); }, 1},
        {"RefreshWnd", [](uint32_t h) { return KAVRO_ClientRefreshWnd(h); }, 0},
        {"VerticalFlip", [](uint32_t h) { return KAVRO_ClientVerticalFlip(h, 1); }, 0},
        {"Rotate180", [](uint32_t h) { return KAVRO_ClientRotate180(h, 1); }, 0},
        {"ShowMDRegion", [](uint32_t h) { return KAVRO_ClientShowMDRegion(h, 3); }, 0},
        {"CapturePicture", [](uint32_t h) { return KAVRO_ClientCapturePicture(h, "/tmp/kavro_never.jpg"); },
         0},
        {"GetBitStreamInfo", [&](uint32_t h) { return KAVRO_GetBitStreamInfo(h, &kbps, &fps); }, 0},
        {"PlayAudio", [](uint32_t h) { return KAVRO_ClientPlayAudio(h); }, 0},
        {"StopAudio", [](uint32_t h) { return KAVRO_ClientStopAudio(h); }, 0},
        {"StartTalk", [](uint32_t h) { return KAVRO_ClientStartTalk(h); }, 0},
        {"StopTalk",
         [](uint32_t h) {
             // StopTalk returns nothing, so only the fact that it runs without effect is checked,
             // through a fixed 0.
             KAVRO_ClientStopTalk(h);
             return 0;
         },
         0},
        {"StartRecord", [](uint32_t h) { return KAVRO_ClientStartRecord(h, "/tmp/kavro_never.rec", 1); }, 0},
        {"StopRecord", [](uint32_t h) { return KAVRO_ClientStopRecord(h); }, 0},
        {"StartAlarmRecord",
         [](uint32_t h) { return KAVRO_ClientStartAlarmRecord(h, "/tmp/kavro_never_alarm.rec", 1); }, 0},
        {"StopAlarmRecord", [](uint32_t h) { return KAVRO_ClientStopAlarmRecord(h); }, 0},
        {"PTZCtrl", [](uint32_t h) { return KAVRO_ClientPTZCtrl(h, 1, 2); }, 0},
        {"SetVideoParam", [](uint32_t h) { return KAVRO_ClientSetVideoParam(h, 1, 2, 3); }, 0},
        {"GetVideoParam", [&](uint32_t h) { return KAVRO_ClientGetVideoParam(h, &x, &y, &z); }, 0},
        {"GetMDInfo", [&](uint32_t h) { return KAVRO_ClientGetMDInfo(h, table); }, 0},
        {"SaveMDInfo", [&](uint32_t h) { return KAVRO_ClientSaveMDInfo(h, table); }, 0},
        {"StartMD", [](uint32_t h) { return KAVRO_ClientStartMD(h); }, 0},
        {"StopMD", [](uint32_t h) { return KAVRO_ClientStopMD(h); }, 0},
        {"StopAlarm", [](uint32_t h) { return KAVRO_ClientStopAlarm(h, 1); }, 0},
    };
    for (uint32_t h : {0u, closed}) {
        for (const Case& c : cases) {
            EXPECT_EQ(c.failure, c.call(h)) << c.name << " on " << h;
        }
    }
    EXPECT_EQ(-5, kbps);
    EXPECT_EQ(-5, fps);
    // Adding 0 promotes the uint8_t so that it is compared as a number.
    EXPECT_EQ(7, x + 0);
    EXPECT_EQ(0xAB, table[0]);
    for (const char* f : {"/tmp/kavro_never.rec", "/tmp/kavro_never_alarm.rec", "/tmp/kavro_never.jpg"}) {
        // None of the path-taking exports created its file.
        EXPECT_NE(0, access(f, F_OK)) << f;
    }
    // Expected to return 1 even with all-zero arguments and no handle.
    EXPECT_EQ(1, KAVRO_ClientShowcallback(0, 0, 0));
}

TEST(ClientControl, FieldExportsWriteTheirField) {
    SourceLog log;
    const uint32_t h = OpenFake(&log);
    ASSERT_NE(0u, h);
    HandleRef ref = AcquireClient(h);
    ASSERT_TRUE(ref);
    ClientHandle* c = ref.get();

    EXPECT_EQ(1, KAVRO_ClientStartView(h));
    EXPECT_EQ(1, c->viewOn.load());
    EXPECT_EQ(1, KAVRO_ClientStopView(h));
    EXPECT_EQ(0, c->viewOn.load());
    // RefreshWnd fails while the view is off.
    EXPECT_EQ(0, KAVRO_ClientRefreshWnd(h)) << "view stopped";

    EXPECT_EQ(1, KAVRO_ClientPlayAudio(h));
    EXPECT_EQ(1, c->audioOn.load());
    EXPECT_EQ(1, KAVRO_ClientStopAudio(h));
    EXPECT_EQ(0, c->audioOn.load());

    // VerticalFlip and Rotate180 return the handle value itself rather than 1.
    EXPECT_EQ(h, KAVRO_ClientVerticalFlip(h, 1));
    EXPECT_EQ(1, c->verticalFlip.load());
    EXPECT_EQ(h, KAVRO_ClientRotate180(h, 1));
    EXPECT_EQ(1, c->rotate180.load());
    EXPECT_EQ(1, KAVRO_ClientShowMDRegion(h, 2));
    EXPECT_EQ(2, c->showMdRegion.load());

    // Sets the measured values directly. GetBitStreamInfo copies them out as they are.
    c->measuredKbps = 2000;
    c->measuredFps = 25;
    int32_t kbps = 0, fps = 0;
    EXPECT_EQ(1, KAVRO_GetBitStreamInfo(h, &kbps, &fps));
    EXPECT_EQ(2000, kbps);
    EXPECT_EQ(25, fps);
    // A null output pointer makes the call fail.
    EXPECT_EQ(0, KAVRO_GetBitStreamInfo(h, nullptr, &fps));

    // The fake source has no display: picture exports that need one fail.
    EXPECT_EQ(0, KAVRO_ClientCapturePicture(h, "/tmp/kavro_nodisplay.jpg"));
    // An empty path and a null path both fail as well.
    EXPECT_EQ(0, KAVRO_ClientCapturePicture(h, ""));
    EXPECT_EQ(0, KAVRO_ClientCapturePicture(h, nullptr));
    // SetWnd with 0 returns 1 even though there is no display.
    EXPECT_EQ(1, KAVRO_ClientSetWnd(h, 0));

    // Releases the reference before the stop closes the handle.
    ref.Release();
    EXPECT_EQ(1, KAVRO_ClientStop(h));
}

TEST(ClientControl, StopViewWaitsForTheDisplayToLeaveItsPicture) {
    SourceLog log;
    const uint32_t h = OpenFake(&log);
    ASSERT_NE(0u, h);
    // The raw pointer stays valid because h stays open until KAVRO_ClientStop at the end.
    ClientHandle* c = AcquireClient(h).get();  // stays alive until the close below
    c->viewOn = 1;
    // Marks the display as busy, so StopView has to wait.
    c->displayBusy = 1;

    auto result = std::async(std::launch::async, [h] { return KAVRO_ClientStopView(h); });
    // StopView is still blocked after 100 ms.
    EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(100)));
    // viewOn is already 0 while StopView is still waiting on the busy display.
    EXPECT_EQ(0, c->viewOn.load()) << "view is switched off before the wait";
    // Clearing the flag lets the waiting StopView finish and return 1.
    c->displayBusy = 0;
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(1, result.get());

    // Not busy: returns at once.
    EXPECT_TRUE(FinishesWithin([h] { KAVRO_ClientStopView(h); }, 2000));
    EXPECT_EQ(1, KAVRO_ClientStop(h));
}

TEST(ClientControl, RecordExports) {
    using StartFn = KAVRO_BOOL (*)(KAVRO_HANDLE, const char*, int32_t);
    using StopFn = KAVRO_BOOL (*)(KAVRO_HANDLE);
    struct Side {
        const char* name;
        StartFn start;
        StopFn stop;
        // Pointers to members let the same checks run against both the plain record fields and the
        // alarm record fields.
        char (ClientHandle::*path)[256];
        Shared<uint32_t> ClientHandle::*startTick;
        Shared<int32_t> ClientHandle::*durationMs;
    } sides[] = {
        {"record", KAVRO_ClientStartRecord, KAVRO_ClientStopRecord, &ClientHandle::recordPath,
         &ClientHandle::recordStartTick, &ClientHandle::recordDurationMs},
        {"alarm record", KAVRO_ClientStartAlarmRecord, KAVRO_ClientStopAlarmRecord,
         &ClientHandle::alarmRecordPath, &ClientHandle::alarmRecordStartTick,
         &ClientHandle::alarmRecordDurationMs},
    };
    const test::TempDir temp("kavro_pipeline");
    ASSERT_FALSE(temp.dir().empty());
    const std::string& dir = temp.dir();
    for (const Side& s : sides) {
        SourceLog log;
        const uint32_t h = OpenFake(&log);
        ASSERT_NE(0u, h);
        ClientHandle* c = AcquireClient(h).get();

        EXPECT_EQ(0, s.stop(h)) << s.name << ": nothing running";
        EXPECT_EQ(0, s.start(h, nullptr, 0)) << s.name;
        EXPECT_EQ(0, s.start(h, "", 0)) << s.name;
        // The name alone is 256 characters, so the path cannot fit in the 256-char field. The
        // start fails and leaves the field empty.
        const std::string tooLong = dir + "/" + std::string(256, 'p');
        EXPECT_EQ(0, s.start(h, tooLong.c_str(), 0)) << s.name << ": path that does not fit";
        EXPECT_STREQ("", c->*s.path) << s.name;

        const std::string path = dir + "/sub/" + s.name + ".rec";
        // A duration of 7 seconds is stored as 7000 ms.
        ASSERT_EQ(1, s.start(h, path.c_str(), 7)) << s.name;
        EXPECT_STREQ(path.c_str(), c->*s.path);
        EXPECT_EQ(7000, (c->*s.durationMs).load());
        // Saved so the test can show that a refused second start leaves the start tick unchanged.
        const uint32_t tick = (c->*s.startTick).load();

        // A second start changes nothing.
        EXPECT_EQ(0, s.start(h, (dir + "/other.rec").c_str(), 3)) << s.name;
        EXPECT_STREQ(path.c_str(), c->*s.path);
        EXPECT_EQ(7000, (c->*s.durationMs).load());
        EXPECT_EQ(tick, (c->*s.startTick).load());

        // Only the first stop after a start returns 1.
        EXPECT_EQ(1, s.stop(h)) << s.name;
        EXPECT_EQ(0, s.stop(h)) << s.name;

        // The file was written: it starts with the record magic.
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, f) << path;
        char magic[kRecordMagicSize];
        // The file exists once the stop returns and begins with kRecordMagic.
        EXPECT_EQ(kRecordMagicSize, std::fread(magic, 1, sizeof magic, f));
        std::fclose(f);
        EXPECT_EQ(0, std::memcmp(kRecordMagic, magic, kRecordMagicSize));
        std::remove(path.c_str());

        // Durations: 0 or less is no limit; very long ones saturate instead of wrapping.
        struct Dur {
            int32_t seconds;
            int32_t ms;
        } durations[] = {{0, 0},
                         {-3, 0},
                         {1, 1000},
                         {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}};
        for (const Dur& d : durations) {
            // The same path is reused for each start, since the earlier file was removed above.
            ASSERT_EQ(1, s.start(h, path.c_str(), d.seconds)) << s.name << " " << d.seconds;
            EXPECT_EQ(d.ms, (c->*s.durationMs).load()) << s.name << " " << d.seconds;
            EXPECT_EQ(1, s.stop(h));
        }
        std::remove(path.c_str());
        EXPECT_EQ(1, KAVRO_ClientStop(h));
    }
}
