/*
 * Tests CAVSound against FakeOutput, a playback device that records each call, and a
 * CBufferConduit that supplies the audio bytes. The device keeps its state in a Shared block held
 * by both the fixture and the device. A test can therefore arm a failing Open, Prepare or Write
 * before Make, and watch writes and queue depth while the player runs. It can also act as the
 * device by calling CompleteOldest, which hands a block back through the callback the player gave
 * Open. Each test runs Make, Feed and Start, waits with WaitFor or a sleep, then calls Stop and
 * checks the Reset, Close and audioPlayerClosed counts left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/CAVSound.h"
#include "client/ClientHandle.h"
#include "conduit/CBufferConduit.h"
#include "platform/Tick.h"
#include "support/wait_for.h"

using namespace kavro;

namespace {

// A playback device that keeps every written block until the test completes it.
class FakeOutput : public PcmOutput {
public:
    // The player owns the device through a unique_ptr once Make runs, so this state lives outside
    // it and the shared_ptr keeps it readable and armable from the test. The device's methods and
    // the fixture's helpers take the mutex.
    struct Shared {
        std::mutex m;
        PcmCallback cb;
        bool failOpen = false;
        // Compared with the call counter before it is incremented, so counting starts at 0; the
        // default -1 never matches, so nothing fails.
        int failPrepareAt = -1;  // index of the Prepare call that fails
        int failWriteAt = -1;    // index of the Write call that fails
        int prepares = 0, writes = 0, resets = 0, closes = 0, unprepares = 0;
        bool open = false;
        // Blocks now at the device, in the order written; CompleteOldest takes from the front and
        // Reset returns them all.
        std::vector<PcmBlock*> queued;
        // Copied at Write time, so a later refill of the same block does not change what the test
        // reads here.
        std::vector<std::vector<uint8_t>> written;  // bytes of each write
    };
    explicit FakeOutput(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    bool Open(PcmCallback cb) override {
        std::lock_guard<std::mutex> g(s_->m);
        if (s_->failOpen) return false;
        s_->cb = cb;
        s_->open = true;
        return true;
    }
    bool IsOpen() const override { return s_->open; }
    bool Prepare(PcmBlock* b) override {
        std::lock_guard<std::mutex> g(s_->m);
        // The counter also counts the failing call, so failPrepareAt = 4 refuses exactly the fifth
        // Prepare and later calls succeed.
        if (s_->prepares++ == s_->failPrepareAt) return false;
        b->flags |= kPcmBlockPrepared;
        return true;
    }
    bool Unprepare(PcmBlock* b) override {
        std::lock_guard<std::mutex> g(s_->m);
        // A block still at the device cannot be unprepared, so the player must get every block
        // back, through Reset or completion, before this succeeds; only successes are counted.
        if (b->flags & kPcmBlockInQueue) return false;
        ++s_->unprepares;
        b->flags &= ~kPcmBlockPrepared;
        return true;
    }
    bool Write(PcmBlock* b) override {
        std::lock_guard<std::mutex> g(s_->m);
        // A refused Write is counted but not recorded in written, so Writes() sees only accepted
        // blocks; a block that was never prepared is refused as well.
        if (s_->writes++ == s_->failWriteAt) return false;
        if (!(b->flags & kPcmBlockPrepared)) return false;
        b->flags |= kPcmBlockInQueue;
        s_->queued.push_back(b);
        s_->written.emplace_back(b->data, b->data + b->bufferLength);
        return true;
    }
    // The queue is taken out under the lock and the callbacks run after it is released, so a
    // callback that calls back into the device does not deadlock on the non-recursive mutex. Each
    // block loses its in-queue flag before its kPcmOutDone.
    bool Reset() override {
        std::vector<PcmBlock*> q;
        PcmCallback cb;
        {
            std::lock_guard<std::mutex> g(s_->m);
            ++s_->resets;
            q.swap(s_->queued);
            cb = s_->cb;
        }
        for (PcmBlock* b : q) {
            b->flags &= ~kPcmBlockInQueue;
            cb(kPcmOutDone, b);
        }
        return true;
    }
    bool Close() override {
        PcmCallback cb;
        {
            std::lock_guard<std::mutex> g(s_->m);
            // Close refuses while any block is queued, so closes reaches 1 only if Stop resets
            // first.
            if (!s_->queued.empty()) return false;
            ++s_->closes;
            s_->open = false;
            cb = s_->cb;
        }
        // The close notice passes a null block and, like Reset, runs with the mutex released.
        cb(kPcmOutClose, nullptr);
        return true;
    }

private:
    std::shared_ptr<Shared> s_;
};

// Hands the oldest queued block back, as the device does when it has played it.
void CompleteOldest(FakeOutput::Shared& s) {
    PcmBlock* b;
    PcmCallback cb;
    {
        std::lock_guard<std::mutex> g(s.m);
        // ASSERT_FALSE inside a void helper returns only from the helper, so with nothing queued
        // the test records a failure and goes on.
        ASSERT_FALSE(s.queued.empty());
        b = s.queued.front();
        s.queued.erase(s.queued.begin());
        cb = s.cb;
    }
    // As in Reset, the flag is cleared and the callback runs with the mutex released.
    b->flags &= ~kPcmBlockInQueue;
    cb(kPcmOutDone, b);
}

using kavro::test::WaitFor;

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(conduit.Init(64000, 0, 0, 0));
        // Created for each test, so every test starts with zero counters and both failure indexes
        // at -1.
        shared = std::make_shared<FakeOutput::Shared>();
    }
    // Kept apart from SetUp so a test can arm failures in shared before the device exists; client
    // and conduit are set before PrepareBuffers runs.
    void Make() {
        player = std::make_unique<CAVSound>(std::make_unique<FakeOutput>(shared));
        player->client = &client;
        player->audioConduit = &conduit;
        ASSERT_TRUE(player->PrepareBuffers());
    }
    // Chunk i is kBlockPlayBytes bytes, all equal to first + i, so the first and last byte of a
    // written block name the chunk it carried. The 800-byte checks below take kBlockPlayBytes to
    // be 800.
    void Feed(int blocks, uint8_t first = 1) {
        for (int i = 0; i < blocks; ++i) {
            std::vector<uint8_t> b(CAVSound::kBlockPlayBytes, static_cast<uint8_t>(first + i));
            ASSERT_TRUE(conduit.Write(b.data(), static_cast<int>(b.size()), 1));
        }
    }
    // Every accepted write so far, including blocks since handed back; Queued counts only those
    // still at the device.
    int Writes() {
        std::lock_guard<std::mutex> g(shared->m);
        return static_cast<int>(shared->written.size());
    }
    int Queued() {
        std::lock_guard<std::mutex> g(shared->m);
        return static_cast<int>(shared->queued.size());
    }

    ClientHandle client;
    CBufferConduit conduit;
    std::shared_ptr<FakeOutput::Shared> shared;
    std::unique_ptr<CAVSound> player;
};

// Trace: 18 chunks are fed and 16 go to the device, so 2 × 800 bytes stay in the conduit.
// Completing one block makes the player refill it with chunk 17, giving 17 writes. Stop then
// resets the 16 queued blocks, unprepares all 16 and closes once.
TEST_F(PlayerTest, PrimesSixteenBlocksRefillsOnCompletionAndResetsAndClosesOnStop) {
    Make();
    Feed(18);
    ASSERT_EQ(player->Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return Queued() == 16; }));
    // The pause gives a player that ignores the 16-block limit time to write chunks 17 and 18
    // before the count is checked.
    SleepMs(100);
    EXPECT_EQ(Writes(), 16) << "no more than 16 blocks may be at the device";
    EXPECT_EQ(conduit.GetDataSize(), 2 * 800);

    CompleteOldest(*shared);
    ASSERT_TRUE(WaitFor([&] { return Writes() == 17; }));
    {
        std::lock_guard<std::mutex> g(shared->m);
        // Every block carries 800 bytes of the conduit, in order.
        for (size_t i = 0; i < shared->written.size(); ++i) {
            ASSERT_EQ(shared->written[i].size(), 800u);
            // Write i must carry byte 1 + i, so a skipped, repeated or reordered chunk fails here.
            EXPECT_EQ(shared->written[i][0], static_cast<uint8_t>(1 + i));
            EXPECT_EQ(shared->written[i][799], static_cast<uint8_t>(1 + i));
        }
        // The refill went into the block that came back.
        EXPECT_EQ(shared->queued.back()->data[0], 17);
    }
    EXPECT_EQ(client.audioPlayerClosed.load(), 0);

    player->Stop();
    EXPECT_FALSE(player->IsRunning());
    EXPECT_EQ(shared->resets, 1);
    EXPECT_EQ(shared->closes, 1);
    // Unprepare refuses queued blocks, so 16 here also shows the Reset came before the buffers
    // were released.
    EXPECT_EQ(shared->unprepares, 16);
    EXPECT_TRUE(shared->queued.empty());
    EXPECT_EQ(client.audioPlayerClosed.load(), 1);
    EXPECT_EQ(conduit.GetDataSize(), 0) << "the conduit is emptied when the player ends";
    // Called twice after Stop; the second call must be harmless.
    player->ReleaseBuffers();
    player->ReleaseBuffers();
}

TEST_F(PlayerTest, IncompleteBlockWaitsForMoreData) {
    Make();
    ASSERT_EQ(player->Start(), 0);
    std::vector<uint8_t> bytes(800);
    // A varying pattern, so a shifted or lost byte changes the comparison below.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    // One byte short of a whole block.
    ASSERT_TRUE(conduit.Write(bytes.data(), 799, 1));
    SleepMs(250);
    EXPECT_EQ(Writes(), 0) << "799 bytes must not be played";
    ASSERT_TRUE(conduit.Write(bytes.data() + 799, 1, 1));
    ASSERT_TRUE(WaitFor([&] { return Writes() == 1; }));
    {
        std::lock_guard<std::mutex> g(shared->m);
        EXPECT_EQ(shared->written[0], bytes);
    }
    player->Stop();
    EXPECT_EQ(shared->closes, 1);
}

// Three chunks are written, then the player waits for a fourth that never comes. Stop must cut
// that wait short and write nothing more.
TEST_F(PlayerTest, StopWhileWaitingForDataEndsPromptlyWithoutWritingTheWaitingBlock) {
    Make();
    Feed(3);
    ASSERT_EQ(player->Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return Writes() == 3; }));
    SleepMs(100);
    // Unsigned subtraction still gives the elapsed ticks if GetTick wraps between the two calls.
    uint32_t start = GetTick();
    player->Stop();
    EXPECT_LT(GetTick() - start, 1000u);
    EXPECT_EQ(Writes(), 3);
    EXPECT_EQ(shared->resets, 1);
    EXPECT_EQ(shared->closes, 1);
    EXPECT_EQ(client.audioPlayerClosed.load(), 1);
}

// Even with no data ever written, Stop has to close the device and tell the client.
TEST_F(PlayerTest, StopBeforeAnyDataClosesTheDevice) {
    Make();
    ASSERT_EQ(player->Start(), 0);
    SleepMs(80);
    player->Stop();
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(shared->closes, 1);
    EXPECT_FALSE(shared->open);
    EXPECT_EQ(client.audioPlayerClosed.load(), 1);
}

TEST_F(PlayerTest, DeviceThatCannotOpenEndsThePlayerAndEmptiesTheConduit) {
    // Open fails, so the player's thread ends by itself. It must still report the close and empty
    // the conduit, and the later Stop must be harmless.
    shared->failOpen = true;
    Make();
    Feed(2);
    ASSERT_EQ(player->Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return !player->IsRunning(); }));
    EXPECT_EQ(client.audioPlayerClosed.load(), 1);
    EXPECT_EQ(conduit.GetDataSize(), 0);
    player->Stop();  // after the thread ended by itself
    EXPECT_EQ(Writes(), 0);
}

// Trace: Prepare calls 0 to 3 succeed and call 4 fails, so start-up ends after four blocks. Of
// their writes, index 1 (chunk 2) is refused, leaving chunks 1, 3 and 4 queued and 8 − 4 = 4
// chunks in the conduit. Completing one frees a block that is refilled with chunk 5.
TEST_F(PlayerTest, FailedPrepareEndsStartUpAndFailedWriteDropsOnlyThatBlock) {
    shared->failPrepareAt = 4;  // the fifth block cannot be prepared
    shared->failWriteAt = 1;    // the second write is refused
    Make();
    Feed(8);
    ASSERT_EQ(player->Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return Writes() == 3; }));
    SleepMs(100);
    EXPECT_EQ(Queued(), 3) << "blocks 1, 3, 4 at the device; block 2 refused; start-up ended at 5";
    EXPECT_EQ(conduit.GetDataSize(), 4 * 800);
    // The blocks written still circulate.
    CompleteOldest(*shared);
    ASSERT_TRUE(WaitFor([&] { return Writes() == 4; }));
    // The completed block went out again, so three are at the device once more.
    EXPECT_EQ(Queued(), 3);
    player->Stop();
    EXPECT_EQ(shared->closes, 1);
    EXPECT_TRUE(shared->queued.empty());
}

// A conduit that always answers at once, as a closed one does.
class ClosedConduit : public CIConduit {
public:
    // Counts calls to Read, which answers 0 at once every time; Write always fails and the other
    // members do nothing.
    std::atomic<int> reads{0};
    bool Init(int, int, int, int) override { return true; }
    void Free() override {}
    void Reset() override {}
    void SetFlowControl(int) override {}
    int Read(void*, int, int*, uint32_t) override {
        ++reads;
        return 0;
    }
    bool Write(const void*, int, int) override { return false; }
    int GetDataSize() override { return 0; }
    int GetFrameCount() override { return 0; }
    int ReadFrame(void*, int, int*, uint32_t) override { return 0; }
    void Close() override {}
    bool WaitFrames(int, uint32_t) override { return false; }
};

TEST_F(PlayerTest, ClosedConduitDoesNotMakeThePlayerSpin) {
    ClosedConduit closed;
    Make();
    // Swapped in after Make, so PrepareBuffers ran against the real conduit.
    player->audioConduit = &closed;
    ASSERT_EQ(player->Start(), 0);
    SleepMs(600);
    player->Stop();
    // At most about one read per 60 ms (plus the one quick retry each time).
    EXPECT_LT(closed.reads.load(), 40);
    EXPECT_GT(closed.reads.load(), 0);
}

}  // namespace
