#pragma once
#include <atomic>
#include <cstdint>

#include "platform/JMutex.h"
#include "platform/JThread.h"
#include "record/Recorder.h"
#include "source/IRecord.h"

namespace kavro {

class CIConduit;
class CAVDisplay;
struct ClientHandle;

// Media source of one client: a worker thread that feeds the client's conduits and, while the
// host records, the two record files. Concrete sources supply Init, Release, Run and Stop.
class CAVSource : public JThread, public IRecord {
public:
    CAVSource();
    ~CAVSource() override;

protected:
    // Reports the start at once, then runs the source.
    void* Thread() override;

public:
    // Creates what the concrete source works with; 1 on success. What was created stays for Release.
    virtual int Init() = 0;
    // Frees what Init created; safe more than once and after a failed Init.
    virtual void Release() = 0;
    // Body of the source thread.
    virtual int Run() = 0;
    // Asks the thread to end, unblocks it, and ends with StopAndWait.
    virtual int Stop() = 0;

    // Sets stopRequested, ends both recordings if active, and joins the thread. Always 0.
    int StopAndWait();

    int IsRecording() override;
    int IsAlarmRecording() override;
    void LockRecord() override;
    void UnlockRecord() override;
    int WriteRecord(int stream, const void* data, int length) override;
    int AddRecordIndex(uint32_t timestamp) override;
    int AddAlarmRecordIndex(uint32_t timestamp) override;
    void LockAlarmRecord() override;
    void UnlockAlarmRecord() override;
    int WriteAlarmRecord(int stream, const void* data, int length) override;
    int StartRecord() override;
    int StopRecord() override;
    int StartAlarmRecord() override;
    int StopAlarmRecord() override;
    void WriteChunk(const MediaChunk& chunk) override;

    CIConduit* videoConduit = nullptr;  // borrowed from the client
    CIConduit* audioConduit = nullptr;  // borrowed from the client
    std::atomic<int32_t> stopRequested{0};
    ClientHandle* client = nullptr;  // borrowed, set before Init
    // The two record files; the IRecord operations above forward to it.
    Recorder recorder{client};
    CAVDisplay* display = nullptr;  // owned by the concrete source
};

}  // namespace kavro
