/*
 * Plays and records sound through the ALSA configuration that SoundAlsaConfig sets up, where
 * played sound lands in the file at OutPath and recorded sound is read from the file at InPath.
 * The first test writes a tone into a CBufferConduit, lets CAVSound drain it to the device and
 * compares the output file byte for byte and by frequency. The second builds the configuration
 * with false and expects the player to close itself and end its thread. The third drives the
 * PcmInput block queue directly and checks that every queued block comes back exactly once.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio/CAVSound.h"
#include "client/ClientHandle.h"
#include "conduit/CBufferConduit.h"
#include "platform/Tick.h"
#include "support/sound_support.h"
#include "support/wait_for.h"

using namespace kavro;
using namespace kavro_test;

namespace {

using kavro::test::WaitFor;

TEST(SoundAlsa, ToneWrittenIntoTheConduitComesOutOfTheDevice) {
    SoundAlsaConfig alsa;
    ClientHandle client;
    CBufferConduit conduit;
    ASSERT_TRUE(conduit.Init(64000, 0, 0, 0));
    std::vector<int16_t> tone = SoundTone(1000.0, 8000);  // one second, 20 blocks
    // Write takes a byte count, so the 8000 int16_t samples go in as 16000 bytes.
    ASSERT_TRUE(conduit.Write(tone.data(), static_cast<int>(tone.size() * 2), 1));

    CAVSound player;
    player.client = &client;
    player.audioConduit = &conduit;
    ASSERT_TRUE(player.PrepareBuffers());
    ASSERT_EQ(player.Start(), 0);
    // An empty conduit only shows that the player has taken all the data, not that the device has
    // played it, hence the pause that follows.
    ASSERT_TRUE(WaitFor([&] { return conduit.GetDataSize() == 0; }));
    SleepMs(300);  // the last blocks reach the device
    // The player stays open while it is running; the closed counter reaches 1 only after Stop and
    // ReleaseBuffers.
    EXPECT_EQ(client.audioPlayerClosed.load(), 0);
    player.Stop();
    player.ReleaseBuffers();
    EXPECT_EQ(client.audioPlayerClosed.load(), 1);

    std::string out = SoundReadFile(alsa.OutPath());
    // The output file may hold more than the tone, so only the first 16000 bytes are compared; the
    // dominant frequency must lie within 20 Hz of 1000.
    ASSERT_GE(out.size(), tone.size() * 2);
    EXPECT_EQ(std::memcmp(out.data(), tone.data(), tone.size() * 2), 0)
        << "played bytes differ from the conduit's";
    EXPECT_NEAR(SoundDominantFrequency(SoundSamplesFromBytes(out)), 1000.0, 20.0);
}

TEST(SoundAlsa, NoDeviceClosesThePlayerAtOnce) {
    SoundAlsaConfig alsa(false);
    ClientHandle client;
    CBufferConduit conduit;
    ASSERT_TRUE(conduit.Init(64000, 0, 0, 0));
    std::vector<uint8_t> bytes(3000, 5);
    ASSERT_TRUE(conduit.Write(bytes.data(), 3000, 1));
    CAVSound player;
    player.client = &client;
    player.audioConduit = &conduit;
    ASSERT_TRUE(player.PrepareBuffers());
    ASSERT_EQ(player.Start(), 0);
    // Nobody calls Stop here: the player must report itself closed within 2 s on its own.
    ASSERT_TRUE(WaitFor([&] { return client.audioPlayerClosed.load() == 1; }, 2000));
    EXPECT_TRUE(WaitFor([&] { return !player.IsRunning(); }, 2000));
    // The 3000 queued bytes are still taken out of the conduit even though nothing plays them.
    EXPECT_EQ(conduit.GetDataSize(), 0);
    player.Stop();
}

TEST(SoundAlsa, DeviceLayerReturnsEveryQueuedBlockOnResetAndRefusesCloseWhileQueued) {
    SoundAlsaConfig alsa;
    std::unique_ptr<PcmInput> in = CreateAlsaInput();
    std::vector<int16_t> tone = SoundTone(700.0, 8000);
    ASSERT_TRUE(SoundWriteFile(alsa.InPath(), tone.data(), tone.size() * 2));
    std::mutex m;
    std::vector<std::pair<uint32_t, uint32_t>> done;  // message, bytes recorded
    // The callback runs apart from the test thread, so the list is guarded by a mutex; a message
    // without a block is stored with 0 bytes.
    ASSERT_TRUE(in->Open([&](uint32_t msg, PcmBlock* b) {
        std::lock_guard<std::mutex> g(m);
        done.emplace_back(msg, b ? b->bytesRecorded : 0);
    }));
    // Four blocks of 640 bytes each are cut from one buffer; the 16000-byte input file holds far
    // more than they can take.
    std::vector<uint8_t> mem(4 * 640);
    PcmBlock blocks[4];
    for (int i = 0; i < 4; ++i) {
        blocks[i].data = mem.data() + i * 640;
        blocks[i].bufferLength = 640;
        ASSERT_TRUE(in->Prepare(&blocks[i]));
        ASSERT_TRUE(in->AddBuffer(&blocks[i]));
    }
    EXPECT_FALSE(in->Close()) << "close must wait for the queued blocks";
    ASSERT_TRUE(in->Start());
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return done.size() >= 2;
    }));
    // Reset comes after at least two blocks have returned and must hand back the rest, so exactly
    // four data messages are counted.
    ASSERT_TRUE(in->Reset());
    {
        std::lock_guard<std::mutex> g(m);
        size_t data = 0;
        for (auto& d : done) data += d.first == kPcmInData;
        EXPECT_EQ(data, 4u) << "every block back once, none lost or doubled";
        EXPECT_EQ(done[0].first, kPcmInOpen);
        // The first data message follows the open message and carries a full 640-byte block.
        EXPECT_EQ(done[1].second, 640u);
    }
    for (PcmBlock& b : blocks) EXPECT_FALSE(b.flags & kPcmBlockInQueue);
    // Recorded sound is what the device was given.
    EXPECT_EQ(std::memcmp(mem.data(), tone.data(), 640), 0);
    // Blocks are unprepared while the input is still open; only then does Close succeed.
    for (PcmBlock& b : blocks) EXPECT_TRUE(in->Unprepare(&b));
    EXPECT_TRUE(in->Close());
    EXPECT_FALSE(in->IsOpen());
}

}  // namespace
