/*
 * Builds in memory the byte images of two recording formats for replay tests, with every number
 * written little-endian. One is a record file: magic text, a 28-byte header, chunks that each
 * carry a packed 12-byte header, and an optional index trailer. The other is a RIFF AVI with a
 * fixed 400-byte header area, a movi list and an idx1 index. Both builders return where each chunk
 * begins, so tests can check or damage exact positions, and H264Chunks supplies a chunk list
 * shaped like an H.264 recording.
 */
#include "support/snapshot_replay_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavro {
namespace fixtures {

namespace {

// Low byte first; only the low 16 bits of v are written.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(std::vector<uint8_t>& b, const char* s) { b.insert(b.end(), s, s + strlen(s)); }

}  // namespace

RecordFile MakeRecordFile(uint8_t payloadType, uint8_t fps, const std::vector<RecordChunk>& chunks,
                          bool withTrailer) {
    RecordFile f;
    auto& b = f.bytes;
    PutText(b, "Tessaravine");
    std::vector<uint8_t> header(28, 0);
    header[0] = payloadType;
    header[1] = 1;
    header[2] = 0x40;  // 320 x 240
    header[3] = 0x01;
    header[4] = 0xF0;
    header[27] = fps;
    b.insert(b.end(), header.begin(), header.end());
    std::vector<std::pair<uint64_t, uint32_t>> index;
    for (const auto& c : chunks) {
        f.chunkOffsets.push_back(b.size());
        if (c.indexed) index.push_back({b.size(), c.timestamp});
        // Bits 0-1 hold kind, 2-11 type and 12-31 the data size. Kind 1, type 1 and 36 bytes give
        // 1 | 4 | 0x24000 = 0x24005.
        Put32(b, (c.kind & 3u) | (c.type & 0x3FFu) << 2 | static_cast<uint32_t>(c.data.size()) << 12);
        Put16(b, 320);
        Put16(b, 240);
        Put32(b, c.timestamp);
        b.insert(b.end(), c.data.begin(), c.data.end());
    }
    f.trailerStart = b.size();
    if (withTrailer) {
        PutText(b, "BEGININDEX");
        for (const auto& e : index) {
            // Each 16-byte entry holds the 64-bit offset as two halves (low first), the time stamp
            // and a reserved word; the entry count follows the entries.
            Put32(b, static_cast<uint32_t>(e.first));
            Put32(b, static_cast<uint32_t>(e.first >> 32));
            Put32(b, e.second);
            Put32(b, 0xDEADBEEF);  // reserved: readers must ignore it
        }
        Put32(b, static_cast<uint32_t>(index.size()));
        PutText(b, "ENDINDEX");
    }
    return f;
}

std::vector<RecordChunk> H264Chunks(int seconds, int perSecond, uint32_t startMs) {
    std::vector<RecordChunk> out;
    // Integer division: 25 per second gives 40 ms, and 30 gives 33, so a second of pictures then
    // spans 990 ms.
    const uint32_t step = 1000u / static_cast<uint32_t>(perSecond);
    uint32_t ts = startMs;
    uint8_t fill = 1;
    for (int s = 0; s < seconds; ++s) {
        for (int p = 0; p < perSecond; ++p, ts += step) {
            if (p == 0) {
                // fill changes with every picture, so no two pictures carry the same bytes.
                out.push_back({0, 7, ts, {0, 0, 1, 0x67, fill++, 0x42}, true});
                out.push_back({0, 5, ts, {0, 0, 1, 0x65, fill++, 0x88, 0x84}, false});
            } else {
                out.push_back({0, 1, ts, std::vector<uint8_t>(10 + p, fill++), false});
            }
        }
        // ts has already moved past the second's last picture. With start 0 and 25 per second it
        // is 1000 here, so the audio stamp is 8000.
        out.push_back({1, 1, ts * 8, std::vector<uint8_t>(36, 0xD5), false});
    }
    return out;
}

AviFile MakeAviFile(uint32_t rate, uint32_t frameCount, const std::vector<AviChunk>& chunks, bool signature) {
    AviFile f;
    auto& b = f.bytes;
    PutText(b, "RIFF");
    Put32(b, 0);
    PutText(b, "AVI ");
    // hdrl list: 20 .. 400
    PutText(b, "LIST");
    Put32(b, 380);
    b.resize(400, 0);
    memcpy(&b[20], "hdrlavih", 8);
    Set32(b, 48, frameCount);
    memcpy(&b[100], "strh", 4);
    Set32(b, 132, rate);
    if (signature) memcpy(&b[336], "TessaraVine", 11);
    PutText(b, "JUNK");
    Put32(b, 6);
    b.insert(b.end(), 6, 0);
    PutText(b, "LIST");
    // Where the movi size goes; it is filled in once the chunks are written, counting from "movi"
    // through the last padding byte.
    const size_t moviSize = b.size();
    Put32(b, 0);
    PutText(b, "movi");
    for (const auto& c : chunks) {
        f.chunkOffsets.push_back(static_cast<uint32_t>(b.size()));
        PutText(b, "00dc");  // the identifier in movi is not what the reader looks at
        Put32(b, static_cast<uint32_t>(c.data.size()));
        b.insert(b.end(), c.data.begin(), c.data.end());
        // Keeps every chunk at an even offset by padding an odd-sized one with a zero byte.
        if (b.size() & 1) b.push_back(0);
    }
    Set32(b, moviSize, static_cast<uint32_t>(b.size() - moviSize - 4));
    PutText(b, "idx1");
    Put32(b, static_cast<uint32_t>(16 * chunks.size()));
    f.indexStart = b.size();
    for (size_t i = 0; i < chunks.size(); ++i) {
        std::string id = chunks[i].id;
        // Pads a short identifier with spaces and cuts a long one, so "01" becomes "01  ".
        id.resize(4, ' ');
        PutText(b, id.c_str());
        Put32(b, 0x10);
        Put32(b, f.chunkOffsets[i]);
        Put32(b, static_cast<uint32_t>(chunks[i].data.size()));
    }
    // The RIFF size, patched last, covers everything after its own 8-byte header.
    Set32(b, 4, static_cast<uint32_t>(b.size() - 8));
    return f;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked too, because buffered data can still fail to reach the file when it is
    // flushed.
    return fclose(f) == 0 && ok;
}

}  // namespace fixtures
}  // namespace kavro
