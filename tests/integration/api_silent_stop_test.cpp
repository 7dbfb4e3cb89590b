// Once KAVRO_ClientStop or KAVRO_CloseFile has returned, the host hears nothing more of that
// handle: not from the queue, not from a callback still running, not as a window message. The
// host below behaves like one that frees its per-camera state as soon as the stop returns: every
// callback (or window message) that begins, or is still running, after that is recorded as late.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/Library.h"
#include "kavro.h"
#include "support/finishes_within.h"
#include "support/snapshot_replay_fixtures.h"
#include "support/sound_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Event = std::pair<int32_t, int32_t>;  // code, argument

struct Host {
    std::mutex m;
    std::condition_variable cv;
    std::set<uint32_t> gone;                      // keys whose stop returned
    std::map<uint32_t, std::vector<Event>> seen;  // per key, in arrival order
    std::vector<std::string> late;                // what arrived or ran on after a stop returned
    std::map<uint32_t, int> inside;               // callbacks running now, per key
    int slowMs = 0;
    // The callback of `stopFrom` stops `stopTarget` (once); the result lands in stopResult.
    uint32_t stopFrom = 0;
    uint32_t stopTarget = 0;
    int32_t stopResult = -1;
    // The end notification (7) of `holdEndOf` keeps the dispatcher until the gate opens.
    uint32_t holdEndOf = 0;
    bool holding = false;
    bool gateOpen = true;

    void Reset() {
        std::lock_guard<std::mutex> g(m);
        gone.clear();
        seen.clear();
        late.clear();
        inside.clear();
        slowMs = 0;
        stopFrom = stopTarget = 0;
        stopResult = -1;
        holdEndOf = 0;
        holding = false;
        gateOpen = true;
    }
    // Called where the host would free its state for the key.
    void Gone(uint32_t key) {
        std::lock_guard<std::mutex> g(m);
        gone.insert(key);
    }
    void NoteLateLocked(const char* what, uint32_t key, Event e) {
        char text[96];
        std::snprintf(text, sizeof text, "%s: %#x %d/%d", what, key, e.first, e.second);
        late.emplace_back(text);
    }
    // Entry of a callback or window message; returns the configured delay.
    int Arrive(uint32_t key, Event e) {
        std::lock_guard<std::mutex> g(m);
        if (gone.count(key) != 0) NoteLateLocked("arrived after the stop returned", key, e);
        seen[key].push_back(e);
        ++inside[key];
        cv.notify_all();
        return slowMs;
    }
    void Leave(uint32_t key, Event e) {
        std::lock_guard<std::mutex> g(m);
        --inside[key];
        if (gone.count(key) != 0) NoteLateLocked("still running after the stop returned", key, e);
    }
    bool Inside(uint32_t key) {
        std::lock_guard<std::mutex> g(m);
        auto it = inside.find(key);
        return it != inside.end() && it->second > 0;
    }
    size_t Count(uint32_t key) {
        std::lock_guard<std::mutex> g(m);
        auto it = seen.find(key);
        return it == seen.end() ? 0 : it->second.size();
    }
    template <typename P>
    bool WaitUntil(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
};
Host g_host;

int32_t HostCallback(uint32_t handle, int32_t code, int32_t argument, int32_t) {
    const Event e{code, argument};
    const int slow = g_host.Arrive(handle, e);
    uint32_t target = 0;
    {
        std::unique_lock<std::mutex> l(g_host.m);
        if (g_host.stopFrom == handle) {
            target = g_host.stopTarget;
            g_host.stopFrom = 0;
        }
        if (code == KAVRO_CODE_REPLAY_END && g_host.holdEndOf == handle) {
            g_host.holding = true;
            g_host.gateOpen = false;
            g_host.cv.notify_all();
            g_host.cv.wait_for(l, std::chrono::seconds(10), [] { return g_host.gateOpen; });
        }
    }
    if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    if (target != 0) {
        const int32_t r = KAVRO_ClientStop(target);
        g_host.Gone(target);
        std::lock_guard<std::mutex> g(g_host.m);
        g_host.stopResult = r;
        g_host.cv.notify_all();
        // This callback is the stopping thread itself; its own end is not late.
        if (target == handle) return 0;
    }
    g_host.Leave(handle, e);
    return 0;
}

// Window messages are told apart by window; the fake sender stands in for the X server.
bool FakeWindowPoster(uint32_t wnd, uint32_t, int32_t code, int32_t argument) {
    const Event e{code, argument};
    const int slow = g_host.Arrive(wnd, e);
    if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    g_host.Leave(wnd, e);
    return true;
}

// A loopback port nobody listens on: every attempt fails at once.
uint16_t RefusingPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

KAVRO_CLIENT_RECORD Record(uint16_t transport, uint16_t port, uint32_t notifyWnd = 0) {
    KAVRO_CLIENT_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.transport = transport;
    r.notifyWnd = notifyWnd;
    r.notifyMsg = 300;
    std::snprintf(r.address, sizeof r.address, "127.0.0.1:%u", static_cast<unsigned>(port));
    return r;
}

// A client that keeps failing reports 1/2 (UDP) or 1/1 (TCP), then 1/4 before the next attempt,
// for ever: any loss or reordering breaks the alternation.
::testing::AssertionResult AlternatesAsARetryingClient(const std::vector<Event>& events) {
    for (size_t i = 0; i < events.size(); ++i) {
        const int32_t want = i % 2 == 1 ? 4 : events[0].second;
        if (events[i].first != 1 || events[i].second != want || (i == 0 && want != 1 && want != 2))
            return ::testing::AssertionFailure() << "event " << i << " of " << events.size() << " is "
                                                 << events[i].first << "/" << events[i].second;
    }
    return ::testing::AssertionSuccess();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (size_t i = 0; i < lines.size() && i < 10; ++i) s += "\n  " + lines[i];
    if (lines.size() > 10) s += "\n  ... " + std::to_string(lines.size() - 10) + " more";
    return s;
}

class SilentStop : public ::testing::Test {
protected:
    // No sound device: the audio players end at once instead of reaching for the machine's.
    kavro_test::SoundAlsaConfig noSound_{false};

    void SetUp() override {
        g_host.Reset();
        ASSERT_EQ(1, KAVRO_Startup(0, 0, &HostCallback, 0));
        // Retry without pause, without limit: the notifications come as fast as attempts fail.
        KAVRO_SetWaitTime(3, -1, 0);
        port_ = RefusingPort();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(g_host.m);
            g_host.gateOpen = true;
            g_host.cv.notify_all();
        }
        KAVRO_Cleanup();
        KAVRO_SetWaitTime(5, 1, 10);
        kavro::SetWindowPosterForTesting(nullptr);
    }
    // Stops on this thread, then "frees" the host's state for the key.
    void Stop(KAVRO_HANDLE h, uint32_t key) {
        EXPECT_EQ(1, KAVRO_ClientStop(h));
        g_host.Gone(key);
    }
    // Late arrivals show up within milliseconds of a stop; give them a moment before judging.
    void ExpectNothingLate() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> g(g_host.m);
        EXPECT_TRUE(g_host.late.empty()) << g_host.late.size() << " late:" << Joined(g_host.late);
    }

    uint16_t port_ = 0;
};

}  // namespace

TEST_F(SilentStop, RetryingClientStoppedAtRandomMomentsIsNeverHeardOfAgain) {
    struct Case {
        const char* name;
        bool window;  // no callback: window messages
    };
    for (const Case& c : {Case{"callback", false}, Case{"window messages", true}}) {
        SCOPED_TRACE(c.name);
        g_host.Reset();
        if (c.window) {
            KAVRO_Cleanup();
            ASSERT_EQ(1, KAVRO_Startup(0, 0, nullptr, 0));
            kavro::SetWindowPosterForTesting(&FakeWindowPoster);
        }
        // A second client retries beside every round; its notifications keep their order.
        const uint32_t bystanderWnd = c.window ? 0x900u : 0;
        const KAVRO_CLIENT_RECORD rb = Record(1, port_, bystanderWnd);
        const KAVRO_HANDLE bystander = KAVRO_ClientStart(&rb);
        ASSERT_NE(0u, bystander);
        const uint32_t bystanderKey = c.window ? bystanderWnd : bystander;
        std::mt19937 rng(20261213);
        std::uniform_int_distribution<int> pauseUs(0, 15000);
        int heard = 0;
        for (int i = 0; i < 200; ++i) {
            const uint32_t wnd = c.window ? 0x1000u + static_cast<uint32_t>(i) : 0;
            const KAVRO_CLIENT_RECORD r = Record(static_cast<uint16_t>(i % 2), port_, wnd);
            const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
            ASSERT_NE(0u, h) << i;
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
            const uint32_t key = c.window ? wnd : h;
            Stop(h, key);
            if (g_host.Count(key) > 0) ++heard;
            std::lock_guard<std::mutex> g(g_host.m);
            ASSERT_TRUE(g_host.late.empty()) << "round " << i << ":" << Joined(g_host.late);
            EXPECT_TRUE(AlternatesAsARetryingClient(g_host.seen[key])) << "round " << i;
        }
        Stop(bystander, bystanderKey);
        // The stops must have fallen among notifications, not before the first one.
        EXPECT_GT(heard, 100);
        ExpectNothingLate();
        std::lock_guard<std::mutex> g(g_host.m);
        EXPECT_GT(g_host.seen[bystanderKey].size(), 200u);
        EXPECT_TRUE(AlternatesAsARetryingClient(g_host.seen[bystanderKey]));
    }
}

TEST_F(SilentStop, SlowCallbackAndAStopFromAnotherThread) {
    {
        std::lock_guard<std::mutex> g(g_host.m);
        g_host.slowMs = 50;
    }
    // Each round: the client's notifications pile up behind 50 ms callbacks, and a stop comes
    // from another thread at a random moment, often while one of them is running.
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> pauseMs(0, 150);
    int stoppedDuringCallback = 0;
    for (int i = 0; i < 10; ++i) {
        const KAVRO_CLIENT_RECORD r = Record(static_cast<uint16_t>(i % 2), port_);
        const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(g_host.WaitUntil([h] { return g_host.seen.count(h) != 0; })) << i;
        const int pause = pauseMs(rng);
        bool during = false;
        std::thread stopper([this, h, pause, &during] {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            during = g_host.Inside(h);
            Stop(h, h);
        });
        stopper.join();
        if (during) ++stoppedDuringCallback;
        std::lock_guard<std::mutex> g(g_host.m);
        ASSERT_TRUE(g_host.late.empty()) << "round " << i << ":" << Joined(g_host.late);
        EXPECT_TRUE(AlternatesAsARetryingClient(g_host.seen[h])) << "round " << i;
    }
    ExpectNothingLate();
    EXPECT_GT(stoppedDuringCallback, 2);
}

TEST_F(SilentStop, StopFromInsideTheCallbackReturns) {
    struct Case {
        const char* name;
        bool own;  // the callback stops its own client, else the other one
    };
    for (const Case& c : {Case{"own client", true}, Case{"other client", false}}) {
        SCOPED_TRACE(c.name);
        g_host.Reset();
        const KAVRO_CLIENT_RECORD r0 = Record(0, port_);
        const KAVRO_CLIENT_RECORD r1 = Record(1, port_);
        const KAVRO_HANDLE target = KAVRO_ClientStart(&r0);
        const KAVRO_HANDLE other = c.own ? 0 : KAVRO_ClientStart(&r1);
        ASSERT_NE(0u, target);
        ASSERT_TRUE(c.own || other != 0);
        {
            std::lock_guard<std::mutex> g(g_host.m);
            g_host.stopFrom = c.own ? target : other;
            g_host.stopTarget = target;
        }
        ASSERT_TRUE(g_host.WaitUntil([] { return g_host.stopResult != -1; }, 5000))
            << "the stop did not return";
        EXPECT_EQ(1, g_host.stopResult);
        EXPECT_EQ(0, KAVRO_ClientStop(target));  // already closed
        if (other != 0) Stop(other, other);
        ExpectNothingLate();
    }
}

TEST_F(SilentStop, ReplayClosedWhileItsEndNotificationIsDue) {
    kavro::fixtures::TempDir dir;
    const std::string path = dir.Path("short.rec");
    // Small enough to fit the conduit: the replay reads it whole and ends some 20 to 50 ms
    // after the open.
    ASSERT_TRUE(kavro::fixtures::WriteFile(
        path,
        kavro::fixtures::MakeRecordFile(KAVRO_VIDEO_H264, 10, kavro::fixtures::H264Chunks(1, 5, 1000), true)
            .bytes));

    // The end of one replay holds the dispatcher while a second one ends behind it and is closed.
    const KAVRO_HANDLE first = KAVRO_OpenFile(path.c_str(), 0, 0);
    ASSERT_NE(0u, first);
    {
        std::lock_guard<std::mutex> g(g_host.m);
        g_host.holdEndOf = first;
    }
    ASSERT_TRUE(g_host.WaitUntil([] { return g_host.holding; })) << "the first replay never ended";
    const KAVRO_HANDLE second = KAVRO_OpenFile(path.c_str(), 0, 0);
    ASSERT_NE(0u, second);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (kavro::PendingNotificationCount() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1u, kavro::PendingNotificationCount()) << "the second replay's end was not queued";
    Stop(second, second);
    {
        std::lock_guard<std::mutex> g(g_host.m);
        g_host.gateOpen = true;
        g_host.cv.notify_all();
    }
    Stop(first, first);
    ExpectNothingLate();
    EXPECT_EQ(0u, g_host.Count(second));

    // And at random moments around the end.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pauseUs(0, 80000);
    int endedBeforeClose = 0;
    for (int i = 0; i < 20; ++i) {
        const KAVRO_HANDLE h = KAVRO_OpenFile(path.c_str(), 0, 0);
        ASSERT_NE(0u, h);
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
        Stop(h, h);
        if (g_host.Count(h) > 0) ++endedBeforeClose;
        std::lock_guard<std::mutex> g(g_host.m);
        ASSERT_TRUE(g_host.late.empty()) << "round " << i << ":" << Joined(g_host.late);
    }
    ExpectNothingLate();
    EXPECT_GT(endedBeforeClose, 0);
    EXPECT_LT(endedBeforeClose, 20);
}
