#include "record/RecordFile.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "source/MediaChunkHeader.h"

namespace kavro {

namespace {

// Nothing more can be done when the cut itself fails: the replay's scan stops at the torn chunk.
void CutFileTo(FILE* f, uint64_t size) {
    if (ftruncate(fileno(f), static_cast<off_t>(size)) != 0) return;
}

}  // namespace

RecordFile::RecordFile() { lock_.Init(); }

RecordFile::~RecordFile() {
    JMutexAutoLock g(lock_);
    active_ = 0;
    Finish();
}

void RecordFile::Begin(FILE* file) {
    index_.clear();
    file_ = file;
    bytes_ = kRecordChunksOffset;
    chunkEnd_ = kRecordChunksOffset;
    committed_ = kRecordChunksOffset;
    failed_ = false;
    error_ = 0;
    active_ = 1;
}

bool RecordFile::Write(const void* data, int length) {
    if (file_ == nullptr || data == nullptr || length <= 0) return true;
    if (failed_) return false;
    const auto n = static_cast<size_t>(length);
    if (bytes_ == chunkEnd_) {
        // At a chunk boundary a chunk header starts the next chunk; anything else counts as a
        // unit of its own.
        uint64_t end = bytes_ + n;
        if (n >= kMediaChunkHeaderSize) {
            end = bytes_ + kMediaChunkHeaderSize +
                  UnpackMediaChunkHeader(static_cast<const uint8_t*>(data)).length;
        }
        chunkEnd_ = end;
    }
    if (fwrite(data, 1, n, file_) != n) {
        failed_ = true;
        error_ = errno;
        return false;
    }
    bytes_ += n;
    if (bytes_ >= chunkEnd_) {
        chunkEnd_ = bytes_;
        committed_ = bytes_;
    }
    return true;
}

void RecordFile::AddIndex(uint32_t timestamp) { index_.push_back(RecordIndexEntry{bytes_, timestamp}); }

void RecordFile::RewriteHeaderBeforeFirstChunk(const RecordFileHeader& header) {
    if (file_ == nullptr || bytes_ != kRecordChunksOffset) return;
    uint8_t packed[kRecordFileHeaderSize];
    PackRecordFileHeader(header, packed);
    if (fseeko(file_, static_cast<off_t>(kRecordMagicSize), SEEK_SET) == 0) {
        fwrite(packed, 1, sizeof packed, file_);
        fseeko(file_, 0, SEEK_END);
    }
}

void RecordFile::Finish() {
    if (file_ == nullptr) return;
    const uint64_t whole = committed_;
    // A chunk cut off by a failed write would make the trailer unreadable behind it.
    if (bytes_ != whole) {
        CutFileTo(file_, whole);
        bytes_ = whole;
    }
    std::vector<uint8_t> trailer;
    try {
        trailer.reserve(kIndexTrailerFixedSize + kIndexEntrySize * index_.size());
        trailer.insert(trailer.end(), kIndexBeginMark, kIndexBeginMark + kIndexBeginMarkSize);
        uint32_t count = 0;
        uint8_t entry[kIndexEntrySize];
        for (const RecordIndexEntry& e : index_) {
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
    if (!trailer.empty() && fseeko(file_, static_cast<off_t>(whole), SEEK_SET) == 0 &&
        fwrite(trailer.data(), 1, trailer.size(), file_) == trailer.size()) {
        bytes_ += trailer.size();
    } else {
        CutFileTo(file_, whole);
    }
    fclose(file_);
    file_ = nullptr;
}

}  // namespace kavro
