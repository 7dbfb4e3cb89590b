// Record files built from the input's chunks, H.265 and AAC codes among them, without a trailer
// (the index is rebuilt by scanning), read back as replay reads them: key chunks indexed, AAC
// chunks split and decoded with the configuration each carries.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "codec/AacDecoder.h"
#include "record/RecordFormat.h"
#include "record/RecordFileReader.h"
#include "source/MediaChunkHeader.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    static const uint32_t kTypes[] = {
        kChunkTypeH265,         kChunkTypeH265Key, kChunkTypeH265More, kChunkTypeAac, 7, 5, 1,
        kFirstWideChunkType + 7};
    fuzz::Input in(data, size);
    std::vector<uint8_t> file(kRecordMagic, kRecordMagic + kRecordMagicSize);
    RecordFileHeader header;
    header.videoPayloadType = 98;
    header.audioCodec = 8;
    uint8_t packed[kRecordFileHeaderSize];
    PackRecordFileHeader(header, packed);
    file.insert(file.end(), packed, packed + sizeof packed);
    size_t keys = 0;
    const uint8_t* piece;
    size_t length;
    uint32_t time = 1000;
    while (in.Piece(&piece, &length)) {
        if (length == 0) continue;
        const uint8_t steer = piece[0];
        MediaChunkHeader h;
        h.type = kTypes[steer & 7];
        h.kind = h.type == kChunkTypeAac ? kChunkKindAudio : kChunkKindVideo;
        h.length = static_cast<uint32_t>(length - 1);
        time += steer >> 3;
        h.timestamp = time;
        if (h.kind == kChunkKindVideo && IsKeyVideoChunkType(h.type)) ++keys;
        uint8_t b[kMediaChunkHeaderSize];
        PackMediaChunkHeader(h, b);
        file.insert(file.end(), b, b + sizeof b);
        file.insert(file.end(), piece + 1, piece + length);
    }
    const std::string path = fuzz::TempPath("chunks.rec");
    fuzz::WriteFile(path, file.data(), file.size());
    RecordFileReader reader;
    // A payload may end in a well-formed trailer of its own (the format cannot tell it apart); only
    // then may the file be refused or indexed from that trailer.
    const bool forgedTrailer = std::search(file.begin(), file.end(), kIndexBeginMark,
                                           kIndexBeginMark + kIndexBeginMarkSize) != file.end();
    if (!reader.Open(path.c_str())) {
        if (!forgedTrailer) abort();
        unlink(path.c_str());
        return 0;
    }
    // exactly the key chunks, wide codes included
    if (!reader.IndexFromTrailer() && reader.Index().size() != keys) abort();
    if (reader.IndexFromTrailer() && !forgedTrailer) abort();
    AacDecoder aac;
    std::vector<uint8_t> config;
    std::vector<int16_t> samples;
    while (reader.ReadChunk() == RecordFileReader::Read::kChunk) {
        if (reader.Header().type() != kChunkTypeAac) continue;
        AacChunkParts parts;
        if (!SplitAacChunk(reader.Data(), reader.DataSize(), &parts)) continue;
        if (parts.unit + parts.unitLength != reader.Data() + reader.DataSize()) abort();
        if (config.size() != parts.configLength ||
            memcmp(config.data(), parts.config, parts.configLength) != 0) {
            config.assign(parts.config, parts.config + parts.configLength);
            if (!aac.Open(config.data(), config.size())) continue;
        }
        samples.clear();
        aac.Decode(parts.unit, parts.unitLength, &samples);
    }
    reader.Close();
    unlink(path.c_str());
    return 0;
}
