#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/HandleTable.h"
#include "client/ClientHandle.h"
#include "kavro.h"
#include "platform/Log.h"

using namespace kavro;

namespace {

struct Received {
    int32_t level;
    uint32_t handle;
    std::string text;
    std::thread::id thread;
};

struct Collector {
    std::mutex lock;
    std::vector<Received> got;

    static void Sink(int32_t level, KAVRO_HANDLE h, const char* message, void* context) {
        auto* self = static_cast<Collector*>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->got.push_back(Received{level, h, message, std::this_thread::get_id()});
    }
    std::vector<Received> Take() {
        EXPECT_TRUE(FlushLog(2000));
        std::lock_guard<std::mutex> g(lock);
        return std::move(got);
    }
};

}  // namespace

TEST(Version, LibraryMatchesHeader) {
    EXPECT_EQ(0x000200u, static_cast<uint32_t>(KAVRO_VERSION));
    EXPECT_EQ(
        static_cast<uint32_t>((KAVRO_VERSION_MAJOR << 16) | (KAVRO_VERSION_MINOR << 8) | KAVRO_VERSION_PATCH),
        KAVRO_GetVersion());
}

TEST(LastError, UnresolvedHandlesGiveNoneAndEmptyText) {
    ClientHandle closed;
    const uint32_t h = RegisterClient(&closed);
    ASSERT_NE(0u, h);
    ReportFailure(&closed, KAVRO_ERR_REFUSED, "connect 127.0.0.1:1: connection refused");
    ASSERT_EQ(&closed, UnregisterClient(h));
    for (KAVRO_HANDLE bad : {h, 0x7fff0fffu}) {
        char text[32] = "untouched";
        EXPECT_EQ(KAVRO_ERR_NONE, KAVRO_ClientGetLastError(bad, text, sizeof text));
        EXPECT_STREQ("", text);
    }
}

TEST(LastError, TextIsCutToTheCallersBufferAndAlwaysTerminated) {
    ClientHandle c;
    const uint32_t h = RegisterClient(&c);
    ASSERT_NE(0u, h);
    ReportFailure(&c, KAVRO_ERR_AUTH, "DESCRIBE rtsp://127.0.0.1:554/0: 401 Unauthorized");
    struct Case {
        int32_t size;
        const char* want;
    } cases[] = {{64, "DESCRIBE rtsp://127.0.0.1:554/0: 401 Unauthorized"}, {9, "DESCRIBE"}, {1, ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        char text[64];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(KAVRO_ERR_AUTH, KAVRO_ClientGetLastError(h, text, k.size));
        EXPECT_STREQ(k.want, text);
    }
    char untouched[4] = "abc";
    EXPECT_EQ(KAVRO_ERR_AUTH, KAVRO_ClientGetLastError(h, untouched, 0));
    EXPECT_STREQ("abc", untouched);
    EXPECT_EQ(KAVRO_ERR_AUTH, KAVRO_ClientGetLastError(h, nullptr, 64));
    // The newest failure replaces the older one.
    ReportFailure(&c, KAVRO_ERR_STREAM_LOST, "no video for 5 s");
    char text[64];
    EXPECT_EQ(KAVRO_ERR_STREAM_LOST, KAVRO_ClientGetLastError(h, text, sizeof text));
    EXPECT_STREQ("no video for 5 s", text);
    ASSERT_EQ(&c, UnregisterClient(h));
}

TEST(LastError, HandleZeroIsPerThread) {
    ReportThreadFailure(KAVRO_ERR_ADDRESS, "address \"x:0\": port 0 is outside 1-65535");
    int32_t otherCode = -1;
    std::thread([&] {
        otherCode = KAVRO_ClientGetLastError(0, nullptr, 0);
        ReportThreadFailure(KAVRO_ERR_FILE, "other thread");
    }).join();
    EXPECT_EQ(KAVRO_ERR_NONE, otherCode);
    char text[64];
    EXPECT_EQ(KAVRO_ERR_ADDRESS, KAVRO_ClientGetLastError(0, text, sizeof text));
    EXPECT_STREQ("address \"x:0\": port 0 is outside 1-65535", text);
}

TEST(LogCallback, DeliversUpToTheLevelOnALibraryThreadAndStopsOnNull) {
    Collector c;
    ASSERT_EQ(1, KAVRO_SetLogCallback(KAVRO_LOG_INFO, &Collector::Sink, &c));
    EXPECT_TRUE(LogWanted(kLogInfo));
    EXPECT_FALSE(LogWanted(kLogDebug));
    LogMessage(kLogInfo, 7, "connecting\n");
    LogMessage(kLogDebug, 7, "detail nobody asked for");
    LogFormat(kLogError, 0, "%s %d", "error", 42);
    std::vector<Received> got = c.Take();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(KAVRO_LOG_INFO, got[0].level);
    EXPECT_EQ(7u, got[0].handle);
    EXPECT_EQ("connecting", got[0].text);
    EXPECT_EQ(KAVRO_LOG_ERROR, got[1].level);
    EXPECT_EQ("error 42", got[1].text);
    EXPECT_NE(std::this_thread::get_id(), got[0].thread);

    // Failures reach the log at warning with their handle.
    ClientHandle client;
    client.self = 99;
    ReportFailure(&client, KAVRO_ERR_TIMEOUT, "connect 127.0.0.1:9: timed out after 5 s");
    got = c.Take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(KAVRO_LOG_WARNING, got[0].level);
    EXPECT_EQ(99u, got[0].handle);

    ASSERT_EQ(1, KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, nullptr, nullptr));
    EXPECT_FALSE(LogWanted(kLogError));
    LogMessage(kLogError, 0, "after removal");
    EXPECT_TRUE(c.Take().empty());
}

TEST(LogCallback, CallbackMayReplaceItselfFromInside) {
    static Collector second;
    struct Self {
        static void Sink(int32_t, KAVRO_HANDLE, const char*, void*) {
            KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, &Collector::Sink, &second);
        }
    };
    ASSERT_EQ(1, KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, &Self::Sink, nullptr));
    LogMessage(kLogInfo, 0, "first");
    ASSERT_TRUE(FlushLog(2000));
    LogMessage(kLogInfo, 0, "second");
    std::vector<Received> got = second.Take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("second", got[0].text);
    KAVRO_SetLogCallback(0, nullptr, nullptr);
}

TEST(LastError, PasswordEchoedByAServerIsBlankedOut) {
    struct Case {
        const char* password;
        const char* line;
        const char* want;
    } cases[] = {
        {"hunter22", "DESCRIBE x: 401 Unauthorized (Digest realm \"hunter22hunter22\")",
         "DESCRIBE x: 401 Unauthorized (Digest realm \"******\")"},
        {"abc", "connect abc.example:554: connection refused", "connect abc.example:554: connection refused"},
        {"", "no video for 5 s", "no video for 5 s"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.password);
        ClientHandle c;
        std::strcpy(c.password, k.password);
        ReportFailure(&c, KAVRO_ERR_AUTH, k.line);
        char text[128];
        c.lastError.Get(text, sizeof text);
        EXPECT_STREQ(k.want, text);
    }
}

TEST(LogCallback, AHostThatStopsReadingCostsABoundedQueueAndLearnsWhatWasDropped) {
    struct Blocking {
        std::mutex lock;
        std::condition_variable cv;
        bool release = false;
        std::vector<std::string> got;
        static void Sink(int32_t, KAVRO_HANDLE, const char* message, void* context) {
            auto* self = static_cast<Blocking*>(context);
            std::unique_lock<std::mutex> g(self->lock);
            self->got.push_back(message);
            self->cv.notify_all();
            self->cv.wait(g, [self] { return self->release; });
        }
    } b;
    ASSERT_EQ(1, KAVRO_SetLogCallback(KAVRO_LOG_DEBUG, &Blocking::Sink, &b));
    LogMessage(kLogInfo, 0, "first");
    {
        std::unique_lock<std::mutex> g(b.lock);
        ASSERT_TRUE(b.cv.wait_for(g, std::chrono::seconds(2), [&] { return !b.got.empty(); }));
    }
    for (int i = 0; i < 3000; ++i) LogMessage(kLogDebug, 0, "m" + std::to_string(i));
    {
        std::lock_guard<std::mutex> g(b.lock);
        b.release = true;
        b.cv.notify_all();
    }
    ASSERT_TRUE(FlushLog(5000));
    std::vector<std::string> got;
    {
        std::lock_guard<std::mutex> g(b.lock);
        got = b.got;
    }
    // Not under the sink's lock: unregistering waits for a delivery in progress, which takes it.
    KAVRO_SetLogCallback(0, nullptr, nullptr);
    ASSERT_EQ(2u + 2048u, got.size());
    EXPECT_EQ("first", got[0]);
    EXPECT_EQ("952 log messages dropped (queue full)", got[1]);
    EXPECT_EQ("m0", got[2]);
    EXPECT_EQ("m2047", got.back());
}
