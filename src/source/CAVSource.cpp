/*
 * Shared part of every media source. The thread entry reports its start and then runs the concrete
 * source's Run. Each IRecord operation forwards to the Recorder's normal or alarm file, with the
 * matching file's own lock. StopAndWait raises stopRequested, ends any open recording and then
 * joins the thread.
 */
#include "source/CAVSource.h"

namespace kavro {

CAVSource::CAVSource() = default;

CAVSource::~CAVSource() = default;

void* CAVSource::Thread() {
    ThreadStarted();
    Run();
    return nullptr;
}

// The IsRecording checks matter: StopNormal and StopAlarm tell the host of a stop even for a file
// that is not open. The recordings end before Join, while the thread may still be writing to them.
int CAVSource::StopAndWait() {
    stopRequested = 1;
    if (IsRecording()) StopRecord();
    if (IsAlarmRecording()) StopAlarmRecord();
    Join();
    return 0;
}

int CAVSource::IsRecording() { return recorder.Normal().IsActive() ? 1 : 0; }
int CAVSource::IsAlarmRecording() { return recorder.Alarm().IsActive() ? 1 : 0; }

void CAVSource::LockRecord() { recorder.Normal().Lock().Lock(); }
void CAVSource::UnlockRecord() { recorder.Normal().Lock().Unlock(); }
void CAVSource::LockAlarmRecord() { recorder.Alarm().Lock().Lock(); }
void CAVSource::UnlockAlarmRecord() { recorder.Alarm().Lock().Unlock(); }

int CAVSource::WriteRecord(int /*stream*/, const void* data, int length) {
    return recorder.Write(recorder.Normal(), data, length);
}

int CAVSource::WriteAlarmRecord(int /*stream*/, const void* data, int length) {
    return recorder.Write(recorder.Alarm(), data, length);
}

// The index entry is added under the normal file's lock, which is released when the guard leaves
// scope. Always 1.
int CAVSource::AddRecordIndex(uint32_t timestamp) {
    JMutexAutoLock g(recorder.Normal().Lock());
    recorder.Normal().AddIndex(timestamp);
    return 1;
}

int CAVSource::AddAlarmRecordIndex(uint32_t timestamp) {
    JMutexAutoLock g(recorder.Alarm().Lock());
    recorder.Alarm().AddIndex(timestamp);
    return 1;
}

int CAVSource::StartRecord() { return recorder.StartNormal(); }
int CAVSource::StopRecord() { return recorder.StopNormal(); }
int CAVSource::StartAlarmRecord() { return recorder.StartAlarm(); }
int CAVSource::StopAlarmRecord() { return recorder.StopAlarm(); }
void CAVSource::WriteChunk(const MediaChunk& chunk) { recorder.WriteChunk(chunk); }

}  // namespace kavro
