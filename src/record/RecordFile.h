#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/JMutex.h"
#include "record/RecordFormat.h"

namespace kavro {

// One recording being written: its file, its own lock, how far the file holds whole chunks, and
// the key-picture index that the trailer gets. A client has two (the host's recording and the
// alarm recording), which never share a lock: a slow disk under one must not hold up the other.
//
// Every write goes to the file at once, so a crash leaves whole chunks and at most one cut-off
// chunk, which the replay's scan drops; after a failed write (disk full) nothing more is written
// and the file is cut back to its whole chunks when it is finished.
//
// The caller holds Lock() around everything but IsActive(); the lock is recursive.
class RecordFile {
public:
    RecordFile();
    // Finishes a file still open, so an owner that never stopped gets a replayable file.
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    JMutex& Lock() { return lock_; }
    // Polled by the producers without the lock.
    bool IsActive() const { return active_.load() != 0; }

    bool IsOpen() const { return file_ != nullptr; }
    // Takes a file that holds magic and header (and nothing more) and starts recording into it.
    void Begin(FILE* file);
    // Stops taking chunks; the file stays open until Finish.
    void Deactivate() { active_ = 0; }
    // Appends bytes of chunks; false once a write failed (errno in Error()).
    bool Write(const void* data, int length);
    // Marks the chunk whose header is written next as the start of a key picture.
    void AddIndex(uint32_t timestamp);
    // A recording started before the stream was described has a header with no payload type or
    // size: while no chunk is in the file, the header can still be written again.
    bool HoldsNoChunkYet() const { return file_ != nullptr && bytes_ == kRecordChunksOffset; }
    void RewriteHeaderBeforeFirstChunk(const RecordFileHeader& header);
    // Cuts the file back to its whole chunks, writes the index trailer of those (or, when that
    // fails, leaves the file without one) and closes it.
    void Finish();

    bool Failed() const { return failed_; }
    int Error() const { return error_; }
    uint64_t Bytes() const { return bytes_; }
    const std::vector<RecordIndexEntry>& Index() const { return index_; }

private:
    std::atomic<int32_t> active_{0};
    JMutex lock_;
    FILE* file_ = nullptr;
    std::vector<RecordIndexEntry> index_;
    uint64_t bytes_ = 0;
    uint64_t chunkEnd_ = 0;   // where the chunk being written ends
    uint64_t committed_ = 0;  // end of the last whole chunk
    bool failed_ = false;
    int error_ = 0;  // errno of the failed write
};

}  // namespace kavro
