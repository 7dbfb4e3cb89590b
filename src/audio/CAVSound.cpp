/*
 * Plays PCM sound taken from the client's audio conduit through an output device, on a thread of
 * its own. PrepareBuffers allocates the blocks before Start. The thread opens the device, fills
 * and submits each block, then runs a message loop in which each block the device finishes is
 * refilled and submitted again. Stop posts a stop message and joins: the loop resets the device so
 * that held blocks come back, then unprepares and closes it once none is outstanding. However the
 * thread ends, it marks the client's audio player closed and resets the conduit.
 */
#include "audio/CAVSound.h"

#include <cstring>
#include <new>

#include "client/ClientHandle.h"
#include "conduit/CIConduit.h"
#include "platform/Tick.h"

namespace kavro {

namespace {
// Device reset and close are retried until accepted, but a device that never accepts must not
// keep the closing client waiting for ever: it is then dropped by force.
constexpr int kDeviceRetries = 2000;
}  // namespace

// Uses the ALSA output by default; the other constructor accepts any PcmOutput.
CAVSound::CAVSound() : CAVSound(CreateAlsaOutput()) {}

CAVSound::CAVSound(std::unique_ptr<PcmOutput> device) : device_(std::move(device)) {}

// Join runs even when Stop is skipped, for a thread that ended on its own. The device is dropped
// before the buffers it may have held are freed.
CAVSound::~CAVSound() {
    if (IsRunning()) Stop();
    Join();
    device_.reset();
    ReleaseBuffers();
}

bool CAVSound::PrepareBuffers() {
    stopRequested = 0;
    for (int i = 0; i < kBlockCount; ++i) {
        blocks_[i] = PcmBlock{};
        buffers_[i].reset(new (std::nothrow) uint8_t[kBlockBufferBytes]);
        // Buffers allocated before the failure stay until ReleaseBuffers or the destructor frees
        // them.
        if (!buffers_[i]) return false;
        std::memset(buffers_[i].get(), 0, kBlockBufferBytes);
        blocks_[i].data = buffers_[i].get();
        blocks_[i].bufferLength = kBlockBufferBytes;
    }
    return true;
}

void CAVSound::ReleaseBuffers() {
    // Returns without freeing anything while the thread runs.
    if (IsRunning()) return;  // the device may still hold them
    for (int i = 0; i < kBlockCount; ++i) {
        buffers_[i].reset();
        blocks_[i] = PcmBlock{};
    }
}

void CAVSound::Stop() {
    // The flag is set before the message, because FillBlock checks only the flag, and it does so
    // after each read times out.
    stopRequested = 1;
    messages_.Post(ThreadMessage{kStopMessage, 0, 0});
    Join();
}

bool CAVSound::FillBlock(PcmBlock* block) {
    bool lastWasQuick = false;
    while (!stopRequested) {
        uint32_t start = GetTick();
        // A block is taken only when a read returns exactly kBlockPlayBytes; short reads are
        // retried.
        if (audioConduit && audioConduit->Read(block->data, static_cast<int>(kBlockPlayBytes), nullptr,
                                               kReadTimeoutMs) == static_cast<int>(kBlockPlayBytes))
            return true;
        // A closed (or missing) conduit answers at once; without a pause this would spin until
        // the stop arrives.
        uint32_t spent = GetTick() - start;
        // The first quick failure is retried at once, and a second in a row sleeps out the rest of
        // the timeout. With a 100 ms timeout and a read that failed after 2 ms, it sleeps 98 ms.
        if (spent < kReadTimeoutMs) {
            if (lastWasQuick) SleepMs(kReadTimeoutMs - spent);
            lastWasQuick = true;
        } else {
            lastWasQuick = false;
        }
    }
    return false;
}

bool CAVSound::Submit(PcmBlock* block) {
    if (!device_->Write(block)) return false;
    // Counts the blocks the device holds; the message loop runs only while any are outstanding.
    ++outstanding_;
    return true;
}

void CAVSound::CloseDevice() {
    for (int i = 0; i < kDeviceRetries; ++i) {
        // On success deviceOpen_ stays true until kPcmOutClose arrives.
        if (device_->Close()) return;  // the close message follows
        SleepMs(1);
    }
    // Dropped by force: deviceOpen_ is cleared so the loop ends without waiting for a close
    // message.
    device_.reset();
    deviceOpen_ = false;
}

void* CAVSound::Thread() {
    ThreadStarted();
    // The device's callbacks become messages on this thread's queue, carrying the block in lParam,
    // so all device events are handled here in order.
    deviceOpen_ = device_ && device_->Open([this](uint32_t message, PcmBlock* block) {
        messages_.Post(ThreadMessage{message, 0, reinterpret_cast<intptr_t>(block)});
    });
    if (!deviceOpen_) {
        if (client) client->audioPlayerClosed = 1;
        if (audioConduit) audioConduit->Reset();
        return nullptr;
    }
    outstanding_ = 0;
    closing_ = false;

    for (int i = 0; i < kBlockCount; ++i) {
        PcmBlock* b = &blocks_[i];
        // Stops at the first unallocated block, a failed Prepare, or a stop during the fill; only
        // blocks already submitted are waited for.
        if (!b->data) break;
        b->bufferLength = kBlockPlayBytes;
        b->flags = 0;
        b->loops = 1;
        if (!device_->Prepare(b)) break;
        if (!FillBlock(b)) break;
        Submit(b);
    }

    bool loop = outstanding_ > 0;
    ThreadMessage m;
    while (loop && messages_.Get(&m)) {
        switch (m.message) {
            case kPcmOutDone: {
                PcmBlock* b = reinterpret_cast<PcmBlock*>(m.lParam);
                // Guarded so that an extra completion cannot wrap the count.
                if (outstanding_ > 0) --outstanding_;
                // While closing, finished blocks are not refilled; the last one to return triggers
                // unprepare and close.
                if (closing_) {
                    if (outstanding_ == 0) {
                        for (PcmBlock& h : blocks_)
                            if (h.flags & kPcmBlockPrepared) device_->Unprepare(&h);
                        CloseDevice();
                        if (!deviceOpen_) loop = false;
                    }
                } else if (b && FillBlock(b)) {
                    b->bufferLength = kBlockPlayBytes;
                    device_->Prepare(b);
                    Submit(b);
                }
                break;
            }
            case kPcmOutClose:
                deviceOpen_ = false;
                loop = false;
                break;
            case kStopMessage:
                closing_ = true;
                if (!deviceOpen_) {
                    loop = false;
                } else if (outstanding_ > 0) {
                    // Reset makes the device hand back its held blocks as kPcmOutDone, which
                    // drives the closing path above.
                    int tries = 0;
                    while (!device_->Reset()) {
                        if (++tries >= kDeviceRetries) {
                            device_.reset();
                            deviceOpen_ = false;
                            loop = false;
                            break;
                        }
                        SleepMs(1);
                    }
                } else {
                    CloseDevice();
                    if (!deviceOpen_) loop = false;
                }
                break;
            default:
                break;
        }
    }

    // Reached with the device still open when messages_.Get fails or no block was ever submitted.
    if (deviceOpen_) {
        for (PcmBlock& h : blocks_)
            if (h.flags & kPcmBlockPrepared) device_->Unprepare(&h);
        CloseDevice();
        deviceOpen_ = false;
    }
    if (client) client->audioPlayerClosed = 1;
    if (audioConduit) audioConduit->Reset();
    return nullptr;
}

}  // namespace kavro
