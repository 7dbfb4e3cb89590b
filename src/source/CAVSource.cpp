#include "source/CAVSource.h"

#include <cerrno>

namespace kavro {

CAVSource::CAVSource() {
    recordLock.Init();
    alarmRecordLock.Init();
}

CAVSource::~CAVSource() {
    // An owner that never stopped the source still gets complete, replayable files.
    {
        JMutexAutoLock g(recordLock);
        recording = 0;
        FinishRecordFile(NormalRecord());
    }
    {
        JMutexAutoLock g(alarmRecordLock);
        alarmRecording = 0;
        FinishRecordFile(AlarmRecord());
    }
}

void* CAVSource::Thread() {
    ThreadStarted();
    Run();
    return nullptr;
}

int CAVSource::StopAndWait() {
    stopRequested = 1;
    if (IsRecording()) StopRecord();
    if (IsAlarmRecording()) StopAlarmRecord();
    Join();
    return 0;
}

CAVSource::RecordState CAVSource::NormalRecord() {
    return RecordState{recording, recordFile, recordLock, recordIndex, recordBytes, recordProgress};
}

CAVSource::RecordState CAVSource::AlarmRecord() {
    return RecordState{alarmRecording,   alarmRecordFile,  alarmRecordLock,
                       alarmRecordIndex, alarmRecordBytes, alarmRecordProgress};
}

int CAVSource::IsRecording() { return recording; }
int CAVSource::IsAlarmRecording() { return alarmRecording; }

void CAVSource::LockRecord() { recordLock.Lock(); }
void CAVSource::UnlockRecord() { recordLock.Unlock(); }
void CAVSource::LockAlarmRecord() { alarmRecordLock.Lock(); }
void CAVSource::UnlockAlarmRecord() { alarmRecordLock.Unlock(); }

bool CAVSource::WriteCounted(RecordState r, const void* data, int length) {
    if (r.file == nullptr || data == nullptr || length <= 0) return true;
    if (r.progress.failed) return false;
    const auto n = static_cast<size_t>(length);
    if (r.bytes == r.progress.chunkEnd) {
        // At a chunk boundary a chunk header starts the next chunk; anything else counts as a
        // unit of its own.
        uint64_t end = r.bytes + n;
        if (n >= kMediaChunkHeaderSize) {
            end = r.bytes + kMediaChunkHeaderSize +
                  UnpackMediaChunkHeader(static_cast<const uint8_t*>(data)).length;
        }
        r.progress.chunkEnd = end;
    }
    if (fwrite(data, 1, n, r.file) != n) {
        r.progress.failed = true;
        r.progress.error = errno;
        return false;
    }
    r.bytes += n;
    if (r.bytes >= r.progress.chunkEnd) {
        r.progress.chunkEnd = r.bytes;
        r.progress.committed = r.bytes;
    }
    return true;
}

// The locks are recursive: taking them here costs the producers nothing (they already hold
// them) and keeps a stray caller from writing into a file being closed.
int CAVSource::WriteRecord(int /*stream*/, const void* data, int length) {
    JMutexAutoLock g(recordLock);
    RefreshHeaderBeforeFirstChunk(NormalRecord());
    return WriteCounted(NormalRecord(), data, length) ? 1 : 0;
}

int CAVSource::WriteAlarmRecord(int /*stream*/, const void* data, int length) {
    JMutexAutoLock g(alarmRecordLock);
    RefreshHeaderBeforeFirstChunk(AlarmRecord());
    return WriteCounted(AlarmRecord(), data, length) ? 1 : 0;
}

int CAVSource::AddRecordIndex(uint32_t timestamp) {
    JMutexAutoLock g(recordLock);
    recordIndex.push_back(RecordIndexEntry{recordBytes, timestamp});
    return 1;
}

int CAVSource::AddAlarmRecordIndex(uint32_t timestamp) {
    JMutexAutoLock g(alarmRecordLock);
    alarmRecordIndex.push_back(RecordIndexEntry{alarmRecordBytes, timestamp});
    return 1;
}

}  // namespace kavro
