#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/Event.h"
#include "platform/JThread.h"
#include "platform/Socket.h"
#include "platform/ThreadMessageQueue.h"
#include "platform/Tick.h"

using namespace kavro;

TEST(Event, ManualStaysSignalledAutoReleasesOne) {
    Event manual(true, false), autoEv(false, true);
    EXPECT_FALSE(manual.Wait(10));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
    EXPECT_TRUE(autoEv.Wait(0));
    EXPECT_FALSE(autoEv.Wait(0));
}

TEST(Event, WaitAnyReturnsSignalledIndexAndTimesOut) {
    Event a(false, false), b(false, false);
    Event* evs[] = {&a, &b};
    EXPECT_EQ(-1, Event::WaitAny(evs, 2, 20));
    std::thread t([&] {
        SleepMs(20);
        b.Set();
    });
    EXPECT_EQ(1, Event::WaitAny(evs, 2, 2000));
    t.join();
    EXPECT_FALSE(b.IsSet());  // auto reset consumed by the wait
}

namespace {
class Counter : public JThread {
public:
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};

protected:
    void* Thread() override {
        ThreadStarted();
        ++runs;
        while (!stop) SleepMs(1);
        return nullptr;
    }
};
}  // namespace

TEST(JThread, StartRunsUntilStoppedAndJoins) {
    Counter c;
    ASSERT_EQ(0, c.Start());
    EXPECT_TRUE(c.IsRunning());
    EXPECT_EQ(-1, c.Start());
    c.stop = true;
    c.Join();
    EXPECT_FALSE(c.IsRunning());
    EXPECT_EQ(1, c.runs);
}

TEST(Tick, AdvancesWithSleep) {
    uint32_t t0 = GetTick();
    SleepMs(30);
    EXPECT_GE(static_cast<uint32_t>(GetTick() - t0), 25u);
}

TEST(ThreadMessageQueue, PostFromOtherThreadAndTimeout) {
    ThreadMessageQueue q;
    ThreadMessage m;
    EXPECT_FALSE(q.Get(&m, 10));
    std::thread t([&] { q.Post({7, 1, 2}); });
    ASSERT_TRUE(q.Get(&m, 2000));
    EXPECT_EQ(7u, m.message);
    t.join();
}

TEST(Socket, ShutdownFromOtherThreadWakesBlockedRecv) {
    Socket s;
    ASSERT_TRUE(s.OpenUdp());
    ASSERT_TRUE(s.Bind(0));
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    // An empty datagram also reads as 0 bytes, but is no reason for a receiver to stop.
    char buf[16];
    ASSERT_EQ(0, s.SendTo(buf, 0, loopback, s.LocalPort()));
    EXPECT_EQ(0, s.Recv(buf, sizeof buf));
    EXPECT_FALSE(s.IsShutDown());
    std::thread t([&] {
        SleepMs(50);
        s.Shutdown();
    });
    uint32_t t0 = GetTick();
    EXPECT_EQ(0, s.Recv(buf, sizeof buf));
    EXPECT_LT(static_cast<uint32_t>(GetTick() - t0), 2000u);
    t.join();
    EXPECT_TRUE(s.IsShutDown());
    // The descriptor stays ours until the owner closes it, so its number cannot be reused under
    // a thread that is still inside a call on it.
    EXPECT_TRUE(s.IsOpen());
    s.Close();
    EXPECT_FALSE(s.IsShutDown());
    ASSERT_TRUE(s.OpenUdp());
    EXPECT_FALSE(s.IsShutDown());
}

// One call takes what is queued (up to the slots) and keeps each datagram's own length and
// sender; what does not fit waits for the next call; a datagram larger than a slot says so.
TEST(Socket, BatchReceiveTakesQueuedDatagramsInOrder) {
    Socket rx, tx;
    ASSERT_TRUE(rx.OpenUdp());
    ASSERT_TRUE(rx.Bind(0));
    ASSERT_TRUE(rx.SetRecvTimeout(200));
    ASSERT_TRUE(tx.OpenUdp());
    ASSERT_TRUE(tx.Bind(0));
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    DatagramBatch batch(4, 1500);
    ASSERT_TRUE(batch.Ok());
    const size_t sizes[] = {12, 0, 1400, 1500, 3, 1600};
    uint8_t data[1600];
    for (size_t k = 0; k < 6; ++k) {
        for (size_t i = 0; i < sizes[k]; ++i) data[i] = static_cast<uint8_t>(k * 31 + i);
        ASSERT_EQ(static_cast<int>(sizes[k]), tx.SendTo(data, sizes[k], loopback, rx.LocalPort()));
    }
    SleepMs(20);  // all six queued on loopback before the first call
    ASSERT_EQ(4, rx.RecvBatch(&batch));
    ASSERT_EQ(4u, batch.Count());
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(sizes[k], batch.Length(k));
        EXPECT_FALSE(batch.Truncated(k));
        EXPECT_EQ(tx.LocalPort(), batch.From(k).Port());
        for (size_t i = 0; i < sizes[k]; ++i) ASSERT_EQ(static_cast<uint8_t>(k * 31 + i), batch.Data(k)[i]);
    }
    ASSERT_EQ(2, rx.RecvBatch(&batch));
    EXPECT_EQ(3u, batch.Length(0));
    EXPECT_FALSE(batch.Truncated(0));
    EXPECT_EQ(1500u, batch.Length(1));
    EXPECT_TRUE(batch.Truncated(1));
    // Nothing queued: the receive time-out holds as for a single receive.
    const uint32_t t0 = GetTick();
    EXPECT_EQ(-1, rx.RecvBatch(&batch));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_GE(static_cast<uint32_t>(GetTick() - t0), 150u);
    // Woken by a shutdown from another thread: one empty datagram, and the socket says why.
    std::thread t([&] {
        SleepMs(50);
        rx.Shutdown();
    });
    EXPECT_EQ(1, rx.RecvBatch(&batch));
    EXPECT_EQ(0u, batch.Length(0));
    t.join();
    EXPECT_TRUE(rx.IsShutDown());
}

TEST(Socket, ResolveAddressOfEitherFamily) {
    const struct {
        const char* host;
        bool ok;
        int family;
    } kCases[] = {
        {"127.0.0.1", true, AF_INET},
        {"localhost", true, AF_INET},
        {"::1", true, AF_INET6},
        {"fe80::1", true, AF_INET6},
        {"", false, 0},
        {"no-such-host.invalid", false, 0},
        {"[::1]", false, 0},  // brackets belong to URLs, not to addresses
    };
    for (const auto& c : kCases) {
        NetAddress a;
        ASSERT_EQ(ResolveAddress(c.host, 8554, &a), c.ok) << c.host;
        if (!c.ok) continue;
        EXPECT_EQ(a.Family(), c.family) << c.host;
        const uint16_t port = c.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port;
        EXPECT_EQ(ntohs(port), 8554) << c.host;
    }
}

TEST(Socket, ConnectToClosedPortFailsAndResolveWorks) {
    in_addr a{};
    ASSERT_TRUE(ResolveIPv4("localhost", &a));
    EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", &a));
    // A port that nobody listens on: bind one, close it, connect to it.
    Socket probe;
    ASSERT_TRUE(probe.OpenTcp());
    ASSERT_TRUE(probe.Bind(0));
    uint16_t port = probe.LocalPort();
    probe.Close();
    Socket s;
    ASSERT_TRUE(s.OpenTcp());
    ASSERT_TRUE(ResolveIPv4("127.0.0.1", &a));
    EXPECT_FALSE(s.Connect(a, port, 1000));
}
