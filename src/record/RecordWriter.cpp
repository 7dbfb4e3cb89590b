// Start and stop of the two recordings of a media source, and the record file they write.
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/ClientHandle.h"
#include "client/Notifier.h"
#include "platform/Log.h"
#include "platform/WholeFile.h"
#include "record/MakeParentDirs.h"
#include "record/RecordFile.h"
#include "source/CAVSource.h"

namespace kavro {

namespace {

// Nothing more can be done when the cut itself fails: the replay's scan stops at the torn chunk.
void CutFileTo(FILE* f, uint64_t size) {
    if (ftruncate(fileno(f), static_cast<off_t>(size)) != 0) return;
}

}  // namespace

void CAVSource::FinishRecordFile(RecordState r) {
    if (r.file == nullptr) return;
    const uint64_t whole = r.progress.committed;
    // A chunk cut off by a failed write would make the trailer unreadable behind it.
    if (r.bytes != whole) {
        CutFileTo(r.file, whole);
        r.bytes = whole;
    }
    std::vector<uint8_t> trailer;
    try {
        trailer.reserve(kIndexTrailerFixedSize + kIndexEntrySize * r.index.size());
        trailer.insert(trailer.end(), kIndexBeginMark, kIndexBeginMark + kIndexBeginMarkSize);
        uint32_t count = 0;
        uint8_t entry[kIndexEntrySize];
        for (const RecordIndexEntry& e : r.index) {
            if (e.offset >= whole) break;  // its chunk never reached the file
            PackIndexEntry(e, entry);
            trailer.insert(trailer.end(), entry, entry + kIndexEntrySize);
            ++count;
        }
        uint8_t packedCount[4];
        PutLe32(packedCount, count);
        trailer.insert(trailer.end(), packedCount, packedCount + 4);
        trailer.insert(trailer.end(), kIndexEndMark, kIndexEndMark + kIndexEndMarkSize);
    } catch (const std::bad_alloc&) {
        trailer.clear();
    }
    // One write, tried even after a failed chunk (the disk may have room again); if it fails
    // the file goes without a trailer, and the replay finds the key pictures by a scan.
    if (!trailer.empty() && fseeko(r.file, static_cast<off_t>(whole), SEEK_SET) == 0 &&
        fwrite(trailer.data(), 1, trailer.size(), r.file) == trailer.size()) {
        r.bytes += trailer.size();
    } else {
        CutFileTo(r.file, whole);
    }
    fclose(r.file);
    r.file = nullptr;
}

RecordFileHeader CAVSource::HeaderFromClient() const {
    RecordFileHeader header;
    header.fps = RecordFpsByte(client->fps);
    header.videoPayloadType = client->videoPayloadType;
    header.audioCodec = client->audioCodec;
    header.width = static_cast<uint16_t>(client->videoWidth & 0xFFFF);
    header.height = static_cast<uint16_t>(client->videoHeight & 0xFFFF);
    return header;
}

void CAVSource::RefreshHeaderBeforeFirstChunk(RecordState r) {
    if (r.file == nullptr || client == nullptr || r.bytes != kRecordChunksOffset) return;
    uint8_t packed[kRecordFileHeaderSize];
    PackRecordFileHeader(HeaderFromClient(), packed);
    if (fseeko(r.file, static_cast<off_t>(kRecordMagicSize), SEEK_SET) == 0) {
        fwrite(packed, 1, sizeof packed, r.file);
        fseeko(r.file, 0, SEEK_END);
    }
}

int CAVSource::OpenRecord(RecordState r, const char* pathField, size_t pathFieldSize, int32_t startedArg) {
    JMutexAutoLock g(r.lock);
    if (client == nullptr) return 0;
    // Already open (two starts racing past the caller's check): opening again would lose the file.
    if (r.file != nullptr) return 0;

    // A path that does not end inside its field would be cut short: refuse it.
    char path[256];
    size_t n = strnlen(pathField, pathFieldSize);
    if (n >= pathFieldSize || n >= sizeof(path)) return 0;
    memcpy(path, pathField, n);
    path[n] = '\0';

    if (!MakeParentDirs(path)) {
        ReportFailure(client, KAVRO_ERR_FILE,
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
        ReportFailure(client, KAVRO_ERR_FILE, std::string("record ") + path + ": " + ErrorText(errno));
        return 0;
    }
    r.index.clear();

    r.file = f;
    r.active = 1;
    r.bytes = kRecordChunksOffset;
    r.progress = RecordProgress{kRecordChunksOffset, kRecordChunksOffset, false};
    PostNotification(client, KAVRO_CODE_RECORD, startedArg);
    return 1;
}

int CAVSource::CloseRecord(RecordState r, int32_t stoppedArg) {
    JMutexAutoLock g(r.lock);
    r.active = 0;
    const bool failed = r.file != nullptr && r.progress.failed;
    const int error = r.progress.error;
    FinishRecordFile(r);
    if (client == nullptr) return 1;
    if (failed) {
        // Ended by the file, not by the host: the 6/1 alone would not say why.
        const char* path = stoppedArg == KAVRO_RECORD_STOPPED ? client->recordPath : client->alarmRecordPath;
        ReportFailure(client, KAVRO_ERR_FILE,
                      std::string("record ") + path + ": writing failed (" +
                          (error != 0 ? ErrorText(error) : std::string("short write")) +
                          "); the file ends with its last whole chunk");
    }
    PostNotification(client, KAVRO_CODE_RECORD, stoppedArg);
    return 1;
}

int CAVSource::StartRecord() {
    if (client == nullptr) return 0;
    return OpenRecord(NormalRecord(), client->recordPath, sizeof(client->recordPath), KAVRO_RECORD_STARTED);
}

int CAVSource::StopRecord() { return CloseRecord(NormalRecord(), KAVRO_RECORD_STOPPED); }

int CAVSource::StartAlarmRecord() {
    if (client == nullptr) return 0;
    return OpenRecord(AlarmRecord(), client->alarmRecordPath, sizeof(client->alarmRecordPath),
                      KAVRO_ALARM_RECORD_STARTED);
}

int CAVSource::StopAlarmRecord() { return CloseRecord(AlarmRecord(), KAVRO_ALARM_RECORD_STOPPED); }

}  // namespace kavro
