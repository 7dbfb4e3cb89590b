#pragma once
#include "record/MediaChunk.h"
#include "source/IRecord.h"

namespace kavro {

struct ClientHandle;

// Appends the chunk to the recordings of `record` (see Recorder::WriteChunk). The producers
// name the client they record for; the source's recorder already knows it.
inline void WriteMediaChunk(IRecord& record, ClientHandle* /*client*/, const MediaChunk& chunk) {
    record.WriteChunk(chunk);
}

}  // namespace kavro
