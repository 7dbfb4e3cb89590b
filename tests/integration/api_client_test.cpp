#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro.h"
#include "record/RecordFormat.h"
#include "support/camsim_process.h"
#include "support/sound_support.h"

namespace {

int ThreadCount() {
    // A sanitizer's runtime starts a thread of its own with the program's first thread: one
    // thread started and ended before the first count keeps it out of every comparison.
    static const bool runtimeThreadsStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

bool ThreadCountReturnsTo(int expected) {
    for (int i = 0; i < 1000; ++i) {
        if (ThreadCount() <= expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ThreadCount() <= expected;
}

// Bounded: a close that hangs fails the test instead of the program.
bool StopsWithin(KAVRO_HANDLE h, int ms, int32_t* result) {
    auto done = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> fut = done->get_future();
    std::thread t([h, done] { done->set_value(KAVRO_ClientStop(h)); });
    if (fut.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    *result = fut.get();
    return true;
}

// A loopback port that takes TCP connections (the kernel completes them from the backlog)
// but never answers: a camera that is still being reached.
class SilentCamera {
public:
    SilentCamera() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentCamera() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A loopback port nobody listens on.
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

KAVRO_CLIENT_RECORD Record(uint16_t transport, uint16_t port) {
    KAVRO_CLIENT_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.transport = transport;
    std::snprintf(r.address, sizeof r.address, "127.0.0.1:%u", static_cast<unsigned>(port));
    std::strcpy(r.userName, "admin");
    std::strcpy(r.password, "secret");
    return r;
}

class ClientLifecycle : public ::testing::TestWithParam<uint16_t> {
protected:
    // No sound device: the audio players end at once instead of reaching for the machine's.
    kavro_test::SoundAlsaConfig noSound_{false};

    void SetUp() override {
        ASSERT_EQ(1, KAVRO_Startup(0, 0, nullptr, 0));
        // Short attempts and no retries keep every wait of these tests small.
        KAVRO_SetWaitTime(2, 0, 0);
    }
    void TearDown() override {
        KAVRO_SetWaitTime(5, 1, 10);
        KAVRO_Cleanup();
    }
};

}  // namespace

TEST_P(ClientLifecycle, StateIsConnectingWhileTheCameraDoesNotAnswer) {
    SilentCamera camera;
    ASSERT_NE(0, camera.Port());
    const KAVRO_CLIENT_RECORD r = Record(GetParam(), camera.Port());
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);
    EXPECT_EQ(1, KAVRO_GetClientState(h));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, KAVRO_GetClientState(h)) << "no answer yet: still connecting";
    int32_t result = -1;
    ASSERT_TRUE(StopsWithin(h, 10000, &result));
    EXPECT_EQ(1, result);
    EXPECT_EQ(0xFFFF, KAVRO_GetClientState(h)) << "closed handle";
}

TEST_P(ClientLifecycle, StartStopCyclesLeaveNoThreads) {
    SilentCamera camera;
    ASSERT_NE(0, camera.Port());
    const uint16_t refused = RefusingPort();
    const int before = ThreadCount();
    for (int i = 0; i < 6; ++i) {
        // Alternately a camera that never answers and one that refuses at once; closed at
        // once, or after the source had time to get going.
        const KAVRO_CLIENT_RECORD r = Record(GetParam(), i % 2 == 0 ? camera.Port() : refused);
        const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
        ASSERT_NE(0u, h) << "cycle " << i;
        if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int32_t result = -1;
        ASSERT_TRUE(StopsWithin(h, 10000, &result)) << "cycle " << i;
        EXPECT_EQ(1, result);
        EXPECT_EQ(0, KAVRO_CloseFile(h)) << "already closed";
    }
    EXPECT_TRUE(ThreadCountReturnsTo(before));
}

TEST_P(ClientLifecycle, SixteenClientsAtOnce) {
    SilentCamera camera;
    ASSERT_NE(0, camera.Port());
    const int before = ThreadCount();
    std::vector<KAVRO_HANDLE> handles;
    for (int i = 0; i < 16; ++i) {
        const KAVRO_CLIENT_RECORD r = Record(GetParam(), camera.Port());
        const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
        ASSERT_NE(0u, h) << "client " << i;
        handles.push_back(h);
    }
    EXPECT_EQ(16u, std::set<KAVRO_HANDLE>(handles.begin(), handles.end()).size());
    for (KAVRO_HANDLE h : handles) EXPECT_EQ(1, KAVRO_GetClientState(h));
    // Closed from several host threads at once; a hang is left behind, not waited for.
    std::vector<std::future<int32_t>> closes;
    std::vector<std::thread> threads;
    for (KAVRO_HANDLE h : handles) {
        auto done = std::make_shared<std::promise<int32_t>>();
        closes.push_back(done->get_future());
        threads.emplace_back([h, done] { done->set_value(KAVRO_ClientStop(h)); });
    }
    bool allDone = true;
    for (auto& f : closes) {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            allDone = false;
            break;
        }
        EXPECT_EQ(1, f.get());
    }
    for (auto& t : threads) allDone ? t.join() : t.detach();
    ASSERT_TRUE(allDone);
    EXPECT_TRUE(ThreadCountReturnsTo(before));
}

// Polls (bounded) until pred holds.
template <typename P>
bool Eventually(P pred, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

long FileSize(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fclose(f);
    return n;
}

TEST_P(ClientLifecycle, StreamsRecordsAndMeasuresFromTheSimulator) {
    kavro::test::CamsimProcess cam({"--auth", "admin:secret"});
    ASSERT_TRUE(cam.Running()) << "camera simulator not available";
    const int before = ThreadCount();
    const KAVRO_CLIENT_RECORD r = Record(GetParam(), cam.Port());
    const KAVRO_HANDLE h = KAVRO_ClientStart(&r);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(Eventually([h] { return KAVRO_GetClientState(h) == 0; }, 15000)) << "never connected";

    int32_t kbps = 0, fps = -1;
    EXPECT_TRUE(Eventually(
        [&] {
            KAVRO_GetBitStreamInfo(h, &kbps, &fps);
            return kbps > 0;
        },
        5000))
        << "bit rate never measured";

    char tmpl[] = "/tmp/kavro_client_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string path = dir + "/cam/live.rec";
    ASSERT_EQ(1, KAVRO_ClientStartRecord(h, path.c_str(), 0));
    EXPECT_EQ(0, KAVRO_ClientStartRecord(h, (dir + "/second.rec").c_str(), 0)) << "one record at a time";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1, KAVRO_ClientStopRecord(h));
    EXPECT_EQ(0, KAVRO_ClientStopRecord(h));
    // Magic, header and well over a second of chunks.
    EXPECT_GT(FileSize(path), static_cast<long>(kavro::kRecordChunksOffset + 1000));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char magic[kavro::kRecordMagicSize];
    EXPECT_EQ(sizeof magic, std::fread(magic, 1, sizeof magic, f));
    std::fclose(f);
    EXPECT_EQ(0, std::memcmp(kavro::kRecordMagic, magic, sizeof magic));

    // A limited alarm record ends by itself.
    const std::string alarmPath = dir + "/alarm.rec";
    ASSERT_EQ(1, KAVRO_ClientStartAlarmRecord(h, alarmPath.c_str(), 1));
    EXPECT_TRUE(Eventually([h] { return KAVRO_ClientStopAlarmRecord(h) == 0; }, 5000))
        << "alarm record still running after its second";
    EXPECT_GT(FileSize(alarmPath), static_cast<long>(kavro::kRecordChunksOffset));

    // Either close export takes either kind of handle: the recording as a replay handle
    // closed with KAVRO_ClientStop, the live handle with KAVRO_CloseFile.
    const KAVRO_HANDLE replay = KAVRO_OpenFile(path.c_str(), 0, 0);
    ASSERT_NE(0u, replay);
    int32_t result = -1;
    ASSERT_TRUE(StopsWithin(replay, 10000, &result));
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, KAVRO_CloseFile(h));
    EXPECT_EQ(0, KAVRO_ClientStop(h));
    EXPECT_TRUE(ThreadCountReturnsTo(before));
    std::remove(path.c_str());
    std::remove(alarmPath.c_str());
    rmdir((dir + "/cam").c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientLifecycle, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                             return i.param == 0 ? std::string("Udp") : std::string("Tcp");
                         });
