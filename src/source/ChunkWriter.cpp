/*
 * Builds media chunks for video NAL units, JPEG frames and audio, and appends each chunk to
 * whichever of the normal and alarm recordings is active. A table of member pointers, one row per
 * recording, lets one lock, test, write, unlock sequence serve both recordings. Each row also
 * names the client's start tick and duration for that recording, and the argument posted when it
 * expires. A chunk is written as a packed header followed by its parts, and a key picture is first
 * indexed under its header timestamp.
 */
#include "source/ChunkWriter.h"

#include "client/ClientHandle.h"
#include "client/Notifier.h"
#include "platform/Tick.h"
#include "source/IRecord.h"

namespace kavro {

namespace {

// What differs between the normal and the alarm recording.
struct RecordSide {
    int (IRecord::*isActive)();
    void (IRecord::*lock)();
    void (IRecord::*unlock)();
    int (IRecord::*addIndex)(uint32_t);
    int (IRecord::*write)(int, const void*, int);
    int (IRecord::*stop)();
    Shared<uint32_t> ClientHandle::*startTick;
    Shared<int32_t> ClientHandle::*durationMs;
    int32_t expiredArg;
};

// Row 0 is the normal recording and row 1 the alarm recording; WriteMediaChunk visits them in this
// order.
const RecordSide kSides[] = {
    {&IRecord::IsRecording, &IRecord::LockRecord, &IRecord::UnlockRecord, &IRecord::AddRecordIndex,
     &IRecord::WriteRecord, &IRecord::StopRecord, &ClientHandle::recordStartTick,
     &ClientHandle::recordDurationMs, KAVRO_RECORD_EXPIRED},
    {&IRecord::IsAlarmRecording, &IRecord::LockAlarmRecord, &IRecord::UnlockAlarmRecord,
     &IRecord::AddAlarmRecordIndex, &IRecord::WriteAlarmRecord, &IRecord::StopAlarmRecord,
     &ClientHandle::alarmRecordStartTick, &ClientHandle::alarmRecordDurationMs, KAVRO_ALARM_RECORD_EXPIRED},
};

// Measures the distance between the ticks in either direction, so a start tick slightly ahead of
// now does not read as billions of ms elapsed. Example: start 0xFFFFFF00 and now 0x00000100 give
// diff 512; with durationMs 500 the recording has expired. A duration of zero or less means no
// limit.
bool DurationExpired(uint32_t now, uint32_t startTick, int32_t durationMs) {
    if (durationMs <= 0) return false;
    auto diff = static_cast<int32_t>(now - startTick);
    uint32_t distance = diff < 0 ? 0u - static_cast<uint32_t>(diff) : static_cast<uint32_t>(diff);
    return distance > static_cast<uint32_t>(durationMs);
}

}  // namespace

MediaChunk H264Chunk(uint32_t nalType, const void* data, uint32_t length) {
    MediaChunk c;
    c.kind = kChunkKindVideo;
    c.type = nalType;
    c.parts[0] = {data, length};
    return c;
}

// The jpegFrame flag makes every JPEG chunk a key picture for the index below.
MediaChunk JpegChunk(uint32_t chunkType, const void* data, uint32_t length) {
    MediaChunk c;
    c.kind = kChunkKindVideo;
    c.type = chunkType;
    c.jpegFrame = true;
    c.parts[0] = {data, length};
    return c;
}

// The voice header and the payload become two parts, written back to back after the chunk header.
MediaChunk AudioChunk(uint32_t codec, uint32_t rtpTimestamp, const void* voiceHeader, uint32_t headerLength,
                      const void* payload, uint32_t payloadLength) {
    MediaChunk c;
    c.kind = kChunkKindAudio;
    c.type = codec;
    c.rtpTimestamp = rtpTimestamp;
    c.parts[0] = {voiceHeader, headerLength};
    c.parts[1] = {payload, payloadLength};
    return c;
}

void WriteMediaChunk(IRecord& record, ClientHandle* client, const MediaChunk& chunk) {
    const bool video = chunk.kind == kChunkKindVideo;
    uint64_t total = 0;
    for (const ChunkPart& p : chunk.parts) {
        // A part that claims bytes but has no data drops the whole chunk before anything is
        // written.
        if (p.length > 0 && p.data == nullptr) return;
        total += p.length;
    }
    // The header's 20-bit length could not describe it; writing it would break every later chunk.
    if (total > kMaxChunkLength) return;

    const uint32_t now = GetTick();
    MediaChunkHeader header;
    header.kind = video ? kChunkKindVideo : kChunkKindAudio;
    // Types from kFirstWideChunkType up keep their low 10 bits; smaller types keep their low 4
    // bits.
    header.type = chunk.type >= kFirstWideChunkType ? chunk.type & 0x3FF : chunk.type & 0xF;
    header.length = static_cast<uint32_t>(total);
    // Video is stamped with the local tick; audio keeps the RTP timestamp of its packet.
    header.timestamp = video ? now : chunk.rtpTimestamp;
    if (video && client != nullptr) {
        header.width = static_cast<uint16_t>(client->videoWidth & 0xFFFF);
        header.height = static_cast<uint16_t>(client->videoHeight & 0xFFFF);
    }
    uint8_t packed[kMediaChunkHeaderSize];
    PackMediaChunkHeader(header, packed);
    // JPEG frames, SPS NAL units and the H.265 key type are indexed as key pictures.
    const bool keyPicture =
        video && (chunk.jpegFrame || chunk.type == kNalTypeSps || chunk.type == kChunkTypeH265Key);
    // Video goes to stream 0 of the recording file and audio to stream 1.
    const int stream = video ? 0 : 1;

    for (const RecordSide& side : kSides) {
        if (!(record.*side.isActive)()) continue;

        // Expiry is only checked on video chunks with a client, so audio alone never ends a
        // recording by time. The expiring chunk itself is not written.
        if (video && client != nullptr &&
            DurationExpired(now, (client->*side.startTick).load(), (client->*side.durationMs).load())) {
            // Stop only if it is still running: the host may have stopped it meanwhile, and
            // a second stop would report the end twice.
            (record.*side.lock)();
            // The test is repeated under the lock because the first test ran without it.
            bool stopped = (record.*side.isActive)() != 0;
            if (stopped) (record.*side.stop)();
            (record.*side.unlock)();
            // The notification is posted after the unlock, and only by the caller that actually
            // stopped the recording.
            if (stopped) PostNotification(client, KAVRO_CODE_RECORD, side.expiredArg);
            continue;
        }

        (record.*side.lock)();
        // Closed since the first test: nothing may be indexed or written for this side.
        if ((record.*side.isActive)()) {
            if (keyPicture) (record.*side.addIndex)(header.timestamp);
            // The header is written first, then each non-empty part; the first failed write skips
            // every later part.
            bool written = (record.*side.write)(stream, packed, static_cast<int>(kMediaChunkHeaderSize)) != 0;
            for (const ChunkPart& p : chunk.parts) {
                if (written && p.length > 0)
                    written = (record.*side.write)(stream, p.data, static_cast<int>(p.length)) != 0;
            }
            // A file that cannot take the chunk (disk full) ends the recording with its whole
            // chunks; the stop reports it as any stop does.
            if (!written) (record.*side.stop)();
        }
        (record.*side.unlock)();
    }
}

}  // namespace kavro
