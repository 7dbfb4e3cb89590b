/*
 * Replays a recorded file, in the record format or as AVI, into the client's video and audio
 * conduits for the display and the player. Init sniffs the file's signature, opens the matching
 * reader, fills the client's fps and replay times, and then starts the display. Run loops until
 * stopRequested, reading one entry per pass and checking replaySeekPending after each. At the end
 * it posts replay-end once and polls until a seek or a stop. The readers are freed by Release only
 * after the thread has been joined.
 */
#include "source/CAVSource_File.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "client/ClientHandle.h"
#include "client/Notifier.h"
#include "conduit/CIConduit.h"
#include "display/CAVDisplay.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "record/AviReader.h"
#include "record/RecordFormat.h"
#include "record/RecordFileReader.h"

namespace kavro {

namespace {

// The audio conduit of a replay is small (1024 bytes: it paces the thread to the sound); stored
// PCM goes in pieces that fit it. The player takes whole 800-byte blocks only, so a piece must fit
// beside anything short of a block: with 512-byte pieces a conduit holding 736 bytes took neither
// the next piece nor a read, and replay sound (AAC units decode to 1024 bytes) stopped for good.
constexpr size_t kAudioPiece = 160;

}  // namespace

// Copies the path only when it fits kPathFieldSize with its terminator; otherwise nothing is
// copied.
CAVSource_File::CAVSource_File(const char* path) {
    if (path && strnlen(path, kPathFieldSize) < kPathFieldSize) memcpy(path_, path, strlen(path) + 1);
}

CAVSource_File::~CAVSource_File() {
    // The thread reads the readers: it must have ended before they go.
    stopRequested = 1;
    Join();
    Release();
}

// client and both conduits must be set before Init. The result is StartDisplay's.
int CAVSource_File::Init() {
    if (!client || !videoConduit || !audioConduit) return 0;
    if (!OpenFile()) return 0;
    return StartDisplay();
}

// Init runs on the thread of KAVRO_OpenFile, which gives the host no handle when it fails: the
// reasons go to that thread's store.
bool CAVSource_File::OpenFile() {
    auto refuse = [this](int32_t code, const std::string& why) {
        ReportThreadFailure(code, std::string("replay ") + path_ + ": " + why);
        return false;
    };
    // refuse stores the code and a message naming the path, then yields false for the return.
    if (path_[0] == '\0') return refuse(KAVRO_ERR_FILE, "no file name");
    bool isAvi = false;
    bool isRecord = false;
    {
        // The file is opened only to sniff it. The AVI check runs first, then a rewind reads the
        // record magic. A file shorter than the magic is not a record.
        FILE* f = fopen(path_, "rb");
        if (!f) return refuse(KAVRO_ERR_FILE, ErrorText(errno));
        isAvi = AviReader::HasSignature(f);
        char magic[kRecordMagicSize];
        isRecord = fseeko(f, 0, SEEK_SET) == 0 && fread(magic, 1, sizeof magic, f) == sizeof magic &&
                   std::memcmp(magic, kRecordMagic, sizeof magic) == 0;
        fclose(f);
    }
    if (!isAvi && !isRecord)
        return refuse(KAVRO_ERR_FILE, "not a recording (neither a record file nor an AVI file)");
    // The replay times are zeroed before either reader opens, so a failed open leaves zeros
    // behind.
    client->replayCurTime = 0;
    client->replayStartTime = 0;
    client->replayTotalTime = 0;
    if (isAvi) {
        avi_.reset(new (std::nothrow) AviReader());
        if (!avi_ || !avi_->Open(path_)) {
            avi_.reset();
            return refuse(KAVRO_ERR_FILE, "damaged AVI file (no usable index)");
        }
        client->fps = static_cast<int32_t>(avi_->Rate());
        client->replayTotalTime = static_cast<int32_t>(avi_->TotalTimeSec());
        kind_ = kKindAvi;
        return true;
    }
    record_.reset(new (std::nothrow) RecordFileReader());
    if (!record_ || !record_->Open(path_)) {
        record_.reset();
        return refuse(KAVRO_ERR_FILE, "damaged recording (header or index unreadable)");
    }
    client->videoPayloadType = record_->VideoPayloadType();
    client->fps = record_->Fps();
    client->replayTotalTime = static_cast<int32_t>(record_->TotalTimeSec());
    client->replayStartTime = static_cast<int32_t>(record_->StartTime());
    // A FileKind of 3 replays as JPEG pictures; any other value replays as H.264.
    kind_ = record_->FileKind() == 3 ? kKindRecordJpeg : kKindRecordH264;
    return true;
}

int CAVSource_File::StartDisplay() {
    // A display left by an earlier Init is reused.
    if (!display) display = new (std::nothrow) CAVDisplay();
    if (!display) return 0;
    display->Attach(client, this);
    if (!display->ResetDecoder()) {  // the display stays for Release
        ReportThreadFailure(KAVRO_ERR_UNSUPPORTED,
                            std::string("replay ") + path_ + ": no decoder for its video");
        return 0;
    }
    // If the start fails, the decoder is released but the display object is kept for Release.
    if (display->Start() != 0) {
        ReportThreadFailure(KAVRO_ERR_LOCAL, "replay: cannot start the display thread");
        display->ReleaseDecoder();
        return 0;
    }
    return 1;
}

void CAVSource_File::Release() {
    if (display) {
        display->StopAndWait();
        delete display;
        display = nullptr;
    }
    record_.reset();
    avi_.reset();
    kind_ = kKindNone;
}

// The display thread is stopped before the source thread is asked to end and is joined.
int CAVSource_File::Stop() {
    if (display) display->StopAndWait();
    return StopAndWait();
}

int CAVSource_File::Run() {
    BeginRun();
    if (kind_ == kKindAvi && avi_) return RunAvi();
    if ((kind_ == kKindRecordH264 || kind_ == kKindRecordJpeg) && record_) return RunRecordFile();
    return 0;
}

// Pacing restarts from now, so shown frames count from the start of this run.
void CAVSource_File::BeginRun() {
    client->pacing.fps = client->fps.load();
    client->pacing.startMs = GetTick();
    client->pacing.shown = 0;
    atEnd_ = false;
    voiceReady_ = false;
}

// With atEnd_ set, the loop stops reading and polls every kEndPollMs until a seek clears it.
void CAVSource_File::ReachEnd() {
    atEnd_ = true;
    PostReplayEnd(client);
}

void CAVSource_File::ResetConduits() {
    videoConduit->Reset();
    audioConduit->Reset();
}

// Returns false, with nothing written, on a stop or, when yieldToSeek is set, on a pending seek.
// The caller then leaves replayCurTime unchanged, and the seek reads on from the new position.
bool CAVSource_File::WriteVideo(const uint8_t* data, size_t size, int endOfFrame, uint32_t retryMs,
                                bool yieldToSeek) {
    if (size == 0) return true;
    // Every chunk fits an empty conduit (chunks are below 1 MiB); a refused write waits for the
    // display to make room.
    while (!videoConduit->Write(data, static_cast<int>(size), endOfFrame)) {
        if (stopRequested) return false;
        if (yieldToSeek && client->replaySeekPending) return false;
        SleepMs(retryMs);
    }
    return true;
}

// Splits the data into kAudioPiece pieces. A 1024-byte decoded AAC unit goes as six 160-byte
// pieces and one of 64. A stop returns mid-buffer and drops the rest.
void CAVSource_File::WriteAudio(const void* data, size_t size, uint32_t retryMs) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const size_t n = size < kAudioPiece ? size : kAudioPiece;
        while (!audioConduit->Write(p, static_cast<int>(n), 0)) {
            if (stopRequested) return;
            SleepMs(retryMs);
        }
        p += n;
        size -= n;
    }
}

int CAVSource_File::RunRecordFile() {
    record_->Rewind();
    while (!stopRequested) {
        if (!atEnd_) {
            const RecordFileReader::Read r = record_->ReadChunk();
            const RecordChunkHeader& h = record_->Header();
            const bool video = h.kind() == kChunkKindVideo;
            // The end of the data, or a cut-off video chunk, ends the replay.
            if (r == RecordFileReader::Read::kEnd || (r == RecordFileReader::Read::kTruncated && video)) {
                ReachEnd();
            } else if (r == RecordFileReader::Read::kChunk) {
                if (video) {
                    // Each JPEG chunk is a whole picture; H.264 goes as one byte stream.
                    const int endOfFrame = kind_ == kKindRecordJpeg ? 1 : 0;
                    // replayCurTime advances only once the chunk is in the conduit.
                    if (WriteVideo(record_->Data(), record_->DataSize(), endOfFrame, kRecordRetryMs, true))
                        client->replayCurTime = static_cast<int32_t>(record_->CurTimeSec(h.timestamp));
                } else {
                    HandleRecordAudio();
                }
            }
            // A cut-off audio chunk is dropped; the next read finds the end.
        }
        if (client->replaySeekPending) SeekRecordFile();
        if (atEnd_ && !stopRequested) SleepMs(kEndPollMs);
    }
    return 0;
}

void CAVSource_File::HandleRecordAudio() {
    // With the player closed, voice chunks are not even used to reset the decoder.
    if (client->audioPlayerClosed) return;
    if (record_->Header().type() == kChunkTypeAac) {
        HandleRecordAac();
        return;
    }
    if (!voiceReady_) {
        // The decoder is reset once per run, for the first chunk's type. If the reset fails, the
        // next chunk tries again.
        if (HI_VOICE_DecReset(&voice_, static_cast<uint16_t>(record_->Header().type())) != 0) return;
        voiceReady_ = true;
    }
    // Decoding is skipped while audio is off or replay runs at another speed; the decoder stays
    // ready.
    if (!client->audioOn || client->replaySpeed != 0) return;
    uint16_t count = 0;
    if (HI_VOICE_DecodeFrame(&voice_, record_->Data(), record_->DataSize(), samples_, kVoiceMaxPacketSamples,
                             &count) != 0)
        return;
    // count is in 16-bit samples, hence two bytes each.
    WriteAudio(samples_, static_cast<size_t>(count) * 2, kRecordRetryMs);
}

void CAVSource_File::HandleRecordAac() {
    AacChunkParts parts;
    if (!SplitAacChunk(record_->Data(), record_->DataSize(), &parts)) return;
    // The decoder is reopened whenever a chunk carries a different configuration. A failed open
    // clears aacConfig_, so the next chunk retries. The configuration is tracked even while muted.
    if (!aac_.IsOpen() || aacConfig_.size() != parts.configLength ||
        !std::equal(aacConfig_.begin(), aacConfig_.end(), parts.config)) {
        aacConfig_.assign(parts.config, parts.config + parts.configLength);
        if (!aac_.Open(aacConfig_.data(), aacConfig_.size())) {
            aacConfig_.clear();
            return;
        }
    }
    if (!client->audioOn || client->replaySpeed != 0) return;
    aacSamples_.clear();
    if (aac_.Decode(parts.unit, parts.unitLength, &aacSamples_))
        WriteAudio(aacSamples_.data(), aacSamples_.size() * 2, kRecordRetryMs);
}

void CAVSource_File::SeekRecordFile() {
    const auto target = static_cast<uint32_t>(client->replaySeekTarget.load());
    // replayCurTime takes the target even when the seek fails.
    client->replayCurTime = static_cast<int32_t>(target);
    if (record_->SeekToTime(target)) {
        // On success, the conduits drop media buffered from the old position. Clearing atEnd_ lets
        // a seek after the end resume.
        ResetConduits();
        atEnd_ = false;
    }
    // The request is cleared either way, so a failed seek is not retried.
    client->replaySeekPending = 0;
}

int CAVSource_File::RunAvi() {
    // Replay starts at the reader's IndexStart.
    avi_->SetPosition(avi_->IndexStart());
    while (!stopRequested) {
        if (!atEnd_) {
            // The time is taken before each entry is read.
            client->replayCurTime = static_cast<int32_t>(avi_->CurTimeSec());
            const bool wantAudio = !client->audioPlayerClosed;
            // wantAudio is passed to ReadEntry, so audio entries are read only while the player is
            // open.
            switch (avi_->ReadEntry(wantAudio)) {
                case AviReader::Entry::kEnd:
                    ReachEnd();
                    break;
                case AviReader::Entry::kVideo:
                    // AVI video goes as a byte stream, without end-of-frame marks.
                    WriteVideo(avi_->Data(), avi_->DataSize(), 0, kAviRetryMs, true);
                    break;
                case AviReader::Entry::kAudio:
                    // Stored as 16-bit PCM: no decoding.
                    if (wantAudio && client->audioOn && client->replaySpeed == 0)
                        WriteAudio(avi_->Data(), avi_->DataSize(), kAviRetryMs);
                    break;
                case AviReader::Entry::kSkipped:
                    break;
            }
        }
        if (client->replaySeekPending) SeekAvi();
        if (atEnd_ && !stopRequested) SleepMs(kEndPollMs);
    }
    return 0;
}

void CAVSource_File::SeekAvi() {
    const auto target = static_cast<uint32_t>(client->replaySeekTarget.load());
    // On success, whatever the reader holds after SeekToTime is written at once, then reading
    // resumes.
    if (avi_->SeekToTime(target)) {
        ResetConduits();
        // The seek is still pending here, so this write must not give way to it.
        WriteVideo(avi_->Data(), avi_->DataSize(), 0, kRecordRetryMs, false);
        atEnd_ = false;
    }
    client->replaySeekPending = 0;
}

}  // namespace kavro
