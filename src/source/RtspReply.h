#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace kavro {

// Where an RTSP reply ends in the bytes received so far. A reply is its headers up to the blank
// line plus a Content-Length body; what follows belongs to the stream (interleaved frames).
struct RtspReplyExtent {
    bool complete = false;  // false: more bytes are needed
    size_t length = 0;      // bytes of the reply (complete only)
    size_t drain = 0;       // body bytes beyond `capacity` still to be read and thrown away
    // The reply cannot be read as one: its headers did not end within `capacity`, or its
    // Content-Length is not a number. The bytes are still measured as before, so the caller may
    // look at them, but what follows on the connection cannot be told apart from this reply.
    bool headersCut = false;
    bool lengthUnreadable = false;
};
RtspReplyExtent MeasureRtspReply(const char* buffer, size_t have, size_t capacity);

struct RtspHeader {
    std::string name;   // as the server spelt it
    std::string value;  // folded lines joined by one blank, outer blanks removed
};

// One reply of a server, read from its text: status line, headers and body.
struct RtspReply {
    static constexpr size_t kMaxHeaders = 64;
    static constexpr size_t kMaxValue = 4096;

    int status = 0;  // 0 until a status line was read
    std::string reason;
    std::vector<RtspHeader> headers;
    std::string body;  // Content-Length bytes (fewer when the text ends first)

    // The first header `name` (any case), or nullptr.
    const std::string* Header(const char* name) const;
    // Every header `name` in the order received.
    std::vector<const std::string*> All(const char* name) const;
};

// Reads a reply from its text. Headers beyond kMaxHeaders and value bytes beyond kMaxValue are
// dropped, so a hostile server cannot make the client hold more than a bounded amount. false
// when the text does not start with an RTSP status line (an HTTP server on the port, garbage).
bool ParseRtspReply(const char* text, size_t length, RtspReply* out);

// The session identifier (up to ';', a blank or the line end, cut to fit) and its time-out in
// seconds (`defaultTimeoutSec` when absent). An absent header gives an empty identifier.
void ParseSessionHeader(const char* reply, size_t length, char* id, size_t idSize, int defaultTimeoutSec,
                        int* timeoutSec);

// Reads a Session header value: the identifier (up to ';' or a blank, at most maxId bytes;
// false when longer or empty) and its time-out (`defaultTimeoutSec` when absent or unusable).
bool ParseSessionValue(const std::string& value, size_t maxId, int defaultTimeoutSec, std::string* id,
                       int* timeoutSec);

// The value of the first header `name` (any case), or nullptr; *valueEnd gets its end.
const char* FindRtspHeader(const char* begin, const char* end, const char* name, const char** valueEnd);

}  // namespace kavro
