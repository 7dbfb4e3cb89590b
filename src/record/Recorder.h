#pragma once
#include <cstddef>
#include <cstdint>

#include "record/MediaChunk.h"
#include "record/RecordFile.h"

namespace kavro {

struct ClientHandle;

// The two recordings of one media source. Opening and finishing a file, the paths and the
// header come from the client; each start and stop is told to the host, and a file that ended
// because the disk refused it says why.
class Recorder {
public:
    // `client` is the source's back-pointer, read at each call: it is set after construction.
    explicit Recorder(ClientHandle* const& client) : client_(client) {}

    RecordFile& Normal() { return normal_; }
    RecordFile& Alarm() { return alarm_; }

    // 1 when the file was created, 0 otherwise (already open, no path, folder or file refused).
    int StartNormal();
    int StartAlarm();
    // Always 1; stopping a recording that is not open still tells the host it stopped.
    int StopNormal();
    int StopAlarm();
    // Appends to the recording when its file is open; 1 unless a write failed.
    int Write(RecordFile& file, const void* data, int length);
    // Appends the chunk, behind its MediaChunkHeader, to the normal and then to the alarm
    // recording, whichever is active. A video chunk that finds a recording past its duration
    // stops that recording instead and raises 6/4 (6/5 for the alarm one). A key-picture chunk
    // first gets an index entry. Chunks longer than the header can describe are not recorded;
    // a file that cannot take a chunk (disk full) ends its recording with its whole chunks.
    void WriteChunk(const MediaChunk& chunk);

private:
    int Open(RecordFile& file, const char* pathField, size_t pathFieldSize, int32_t startedArg);
    int Close(RecordFile& file, const char* path, int32_t stoppedArg);
    int Stop(RecordFile& file) { return &file == &alarm_ ? StopAlarm() : StopNormal(); }
    RecordFileHeader HeaderFromClient() const;

    ClientHandle* const& client_;
    RecordFile normal_;
    RecordFile alarm_;
};

}  // namespace kavro
