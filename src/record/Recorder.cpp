#include "record/Recorder.h"

#include <errno.h>

#include <cstring>
#include <string>

#include "client/ClientHandle.h"
#include "client/Notifier.h"
#include "platform/Log.h"
#include "platform/Tick.h"
#include "platform/WholeFile.h"
#include "record/MakeParentDirs.h"

namespace kavro {

namespace {

bool DurationExpired(uint32_t now, uint32_t startTick, int32_t durationMs) {
    if (durationMs <= 0) return false;
    auto diff = static_cast<int32_t>(now - startTick);
    uint32_t distance = diff < 0 ? 0u - static_cast<uint32_t>(diff) : static_cast<uint32_t>(diff);
    return distance > static_cast<uint32_t>(durationMs);
}

}  // namespace

RecordFileHeader Recorder::HeaderFromClient() const {
    RecordFileHeader header;
    header.fps = RecordFpsByte(client_->fps);
    header.videoPayloadType = client_->videoPayloadType;
    header.audioCodec = client_->audioCodec;
    header.width = static_cast<uint16_t>(client_->videoWidth & 0xFFFF);
    header.height = static_cast<uint16_t>(client_->videoHeight & 0xFFFF);
    return header;
}

int Recorder::Open(RecordFile& file, const char* pathField, size_t pathFieldSize, int32_t startedArg) {
    JMutexAutoLock g(file.Lock());
    // Already open (two starts racing past the caller's check): opening again would lose the file.
    if (file.IsOpen()) return 0;

    // A path that does not end inside its field would be cut short: refuse it.
    char path[256];
    size_t n = strnlen(pathField, pathFieldSize);
    if (n >= pathFieldSize || n >= sizeof(path)) return 0;
    memcpy(path, pathField, n);
    path[n] = '\0';

    if (!MakeParentDirs(path)) {
        ReportFailure(client_, KAVRO_ERR_FILE,
                      std::string("record ") + path + ": cannot create its folder: " + ErrorText(errno));
        return 0;
    }
    // The path shows the file only once magic and header are in it: a crash at any moment
    // leaves a file that opens.
    uint8_t prefix[kRecordChunksOffset];
    memcpy(prefix, kRecordMagic, kRecordMagicSize);
    PackRecordFileHeader(HeaderFromClient(), prefix + kRecordMagicSize);
    FILE* f = CreateFileWithPrefix(path, prefix, sizeof prefix);
    if (f == nullptr) {
        ReportFailure(client_, KAVRO_ERR_FILE, std::string("record ") + path + ": " + ErrorText(errno));
        return 0;
    }
    file.Begin(f);
    PostNotification(client_, KAVRO_CODE_RECORD, startedArg);
    return 1;
}

int Recorder::Close(RecordFile& file, const char* path, int32_t stoppedArg) {
    JMutexAutoLock g(file.Lock());
    file.Deactivate();
    const bool failed = file.IsOpen() && file.Failed();
    const int error = file.Error();
    file.Finish();
    if (client_ == nullptr) return 1;
    if (failed) {
        // Ended by the file, not by the host: the 6/1 alone would not say why.
        ReportFailure(client_, KAVRO_ERR_FILE,
                      std::string("record ") + path + ": writing failed (" +
                          (error != 0 ? ErrorText(error) : std::string("short write")) +
                          "); the file ends with its last whole chunk");
    }
    PostNotification(client_, KAVRO_CODE_RECORD, stoppedArg);
    return 1;
}

int Recorder::StartNormal() {
    if (client_ == nullptr) return 0;
    return Open(normal_, client_->recordPath, sizeof(client_->recordPath), KAVRO_RECORD_STARTED);
}

int Recorder::StartAlarm() {
    if (client_ == nullptr) return 0;
    return Open(alarm_, client_->alarmRecordPath, sizeof(client_->alarmRecordPath),
                KAVRO_ALARM_RECORD_STARTED);
}

int Recorder::StopNormal() {
    return Close(normal_, client_ != nullptr ? client_->recordPath : "", KAVRO_RECORD_STOPPED);
}

int Recorder::StopAlarm() {
    return Close(alarm_, client_ != nullptr ? client_->alarmRecordPath : "", KAVRO_ALARM_RECORD_STOPPED);
}

// The locks are recursive: taking them here costs the producers nothing (they already hold
// them) and keeps a stray caller from writing into a file being closed.
int Recorder::Write(RecordFile& file, const void* data, int length) {
    JMutexAutoLock g(file.Lock());
    // The header is made only while it can still change: not for every part of every chunk.
    if (client_ != nullptr && file.HoldsNoChunkYet()) file.RewriteHeaderBeforeFirstChunk(HeaderFromClient());
    return file.Write(data, length) ? 1 : 0;
}

void Recorder::WriteChunk(const MediaChunk& chunk) {
    const bool video = chunk.kind == kChunkKindVideo;
    uint64_t total = 0;
    for (const ChunkPart& p : chunk.parts) {
        if (p.length > 0 && p.data == nullptr) return;
        total += p.length;
    }
    // The header's 20-bit length could not describe it; writing it would break every later chunk.
    if (total > kMaxChunkLength) return;

    const uint32_t now = GetTick();
    MediaChunkHeader header;
    header.kind = video ? kChunkKindVideo : kChunkKindAudio;
    header.type = chunk.type >= kFirstWideChunkType ? chunk.type & 0x3FF : chunk.type & 0xF;
    header.length = static_cast<uint32_t>(total);
    header.timestamp = video ? now : chunk.rtpTimestamp;
    if (video && client_ != nullptr) {
        header.width = static_cast<uint16_t>(client_->videoWidth & 0xFFFF);
        header.height = static_cast<uint16_t>(client_->videoHeight & 0xFFFF);
    }
    uint8_t packed[kMediaChunkHeaderSize];
    PackMediaChunkHeader(header, packed);
    const bool keyPicture =
        video && (chunk.jpegFrame || chunk.type == kNalTypeSps || chunk.type == kChunkTypeH265Key);

    for (RecordFile* side : {&normal_, &alarm_}) {
        RecordFile& file = *side;
        if (!file.IsActive()) continue;

        const bool alarm = side == &alarm_;
        if (video && client_ != nullptr &&
            DurationExpired(now, (alarm ? client_->alarmRecordStartTick : client_->recordStartTick).load(),
                            (alarm ? client_->alarmRecordDurationMs : client_->recordDurationMs).load())) {
            // Stop only if it is still running: the host may have stopped it meanwhile, and
            // a second stop would report the end twice.
            bool stopped;
            {
                JMutexAutoLock g(file.Lock());
                stopped = file.IsActive();
                if (stopped) Stop(file);
            }
            if (stopped) {
                PostNotification(client_, KAVRO_CODE_RECORD,
                                 alarm ? KAVRO_ALARM_RECORD_EXPIRED : KAVRO_RECORD_EXPIRED);
            }
            continue;
        }

        JMutexAutoLock g(file.Lock());
        // Closed since the first test: nothing may be indexed or written for this side.
        if (!file.IsActive()) continue;
        if (keyPicture) file.AddIndex(header.timestamp);
        bool written = Write(file, packed, static_cast<int>(kMediaChunkHeaderSize)) != 0;
        for (const ChunkPart& p : chunk.parts) {
            if (written && p.length > 0) written = Write(file, p.data, static_cast<int>(p.length)) != 0;
        }
        // A file that cannot take the chunk (disk full) ends the recording with its whole
        // chunks; the stop reports it as any stop does.
        if (!written) Stop(file);
    }
}

}  // namespace kavro
