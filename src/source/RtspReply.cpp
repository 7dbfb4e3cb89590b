/*
 * Reads RTSP replies from raw bytes in two stages: MeasureRtspReply finds where one reply ends in
 * a receive buffer (the headers up to the blank line plus a Content-Length body), and
 * ParseRtspReply turns that span into a status, bounded headers and a body. The local helpers walk
 * lines through begin/end pointer pairs, so no terminating zero is needed; CR, LF or CRLF each end
 * a line, and header names match in any case. ParseSessionValue reads the identifier and timeout=
 * of an already parsed Session value, while ParseSessionHeader reads them straight from the reply
 * text into a fixed char buffer.
 */
#include "source/RtspReply.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kavro {

namespace {

// True when the bytes from p start with prefix in any case; reaching end before the prefix is used
// up counts as no match, so a short line never matches a longer name.
bool StartsWithNoCase(const char* p, const char* end, const char* prefix) {
    for (; *prefix; ++p, ++prefix) {
        if (p >= end ||
            std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}

// Points at the first CR or LF at or after p, or at end when there is none.
const char* LineEnd(const char* p, const char* end) {
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Skips one line end, where "\r\n", a lone "\r" or a lone "\n" each count as one, so "a\n\nb"
// yields an empty line between a and b.
const char* NextLine(const char* p, const char* end) {
    p = LineEnd(p, end);
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    return p;
}

const char* SkipBlanks(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

// Walks the lines from `from` (or begin) for one that starts with name immediately followed by
// ':', so looking for "Session" does not match "Sessions:". It returns the value's start after
// leading blanks and sets *valueEnd to the line end, so trailing blanks stay inside the value. The
// status line is scanned like any other line.
const char* FindHeader(const char* begin, const char* end, const char* name, const char* from,
                       const char** valueEnd) {
    for (const char* p = from ? from : begin; p < end; p = NextLine(p, end)) {
        if (StartsWithNoCase(p, end, name)) {
            const char* v = p + std::strlen(name);
            if (v < end && *v == ':') {
                *valueEnd = LineEnd(v, end);
                return SkipBlanks(v + 1, *valueEnd);
            }
        }
        if (LineEnd(p, end) == end) break;
    }
    return nullptr;
}

bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

void TrimBlanks(std::string* s) {
    size_t b = 0, e = s->size();
    while (b < e && ((*s)[b] == ' ' || (*s)[b] == '\t')) ++b;
    while (e > b && ((*s)[e - 1] == ' ' || (*s)[e - 1] == '\t')) --e;
    *s = s->substr(b, e - b);
}

// Caps a value at kMaxValue bytes in total, counted across its first line and every folded
// continuation; once it is full, further bytes are dropped without error.
void AppendBounded(std::string* to, const char* from, size_t n) {
    if (to->size() >= RtspReply::kMaxValue) return;
    to->append(from, std::min(n, RtspReply::kMaxValue - to->size()));
}

}  // namespace

const std::string* RtspReply::Header(const char* name) const {
    for (const RtspHeader& h : headers) {
        if (EqualNoCase(h.name, name)) return &h.value;
    }
    return nullptr;
}

std::vector<const std::string*> RtspReply::All(const char* name) const {
    std::vector<const std::string*> found;
    for (const RtspHeader& h : headers) {
        if (EqualNoCase(h.name, name)) found.push_back(&h.value);
    }
    return found;
}

// out is reset first, so a false return leaves an empty reply with status 0.
bool ParseRtspReply(const char* text, size_t length, RtspReply* out) {
    *out = RtspReply();
    if (!text) return false;
    const char* end = text + length;
    const char* line = text;
    const char* lineEnd = LineEnd(line, end);
    if (!StartsWithNoCase(line, lineEnd, "RTSP/")) return false;
    // Skips the rest of the version token, e.g. "1.0" in "RTSP/1.0 200 OK".
    const char* p = line + 5;
    while (p < lineEnd && *p != ' ' && *p != '\t') ++p;
    p = SkipBlanks(p, lineEnd);
    int status = 0;
    int digits = 0;
    // The status must be exactly three digits followed by a blank or the line end: "200 OK" gives
    // 200, "2000" fails because a fourth digit follows, and "099" fails the 100 floor.
    for (; p < lineEnd && *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits)
        status = status * 10 + (*p - '0');
    if (digits != 3 || status < 100 || (p < lineEnd && *p != ' ' && *p != '\t')) return false;
    out->status = status;
    p = SkipBlanks(p, lineEnd);
    out->reason.assign(p, static_cast<size_t>(lineEnd - p));
    TrimBlanks(&out->reason);

    bool dropping = false;  // inside a header beyond kMaxHeaders
    for (line = NextLine(line, end); line < end; line = NextLine(line, end)) {
        lineEnd = LineEnd(line, end);
        if (lineEnd == line) {
            line = NextLine(line, end);
            break;  // the blank line: the body follows
        }
        if (*line == ' ' || *line == '\t') {
            // A folded line continues the value of the header above it.
            if (!dropping && !out->headers.empty()) {
                std::string& value = out->headers.back().value;
                if (!value.empty()) AppendBounded(&value, " ", 1);
                const char* v = SkipBlanks(line, lineEnd);
                AppendBounded(&value, v, static_cast<size_t>(lineEnd - v));
            }
            continue;
        }
        const char* colon =
            static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(lineEnd - line)));
        // A line without a colon, or any header past kMaxHeaders, sets dropping, so its folded
        // continuations are thrown away too instead of being glued onto the last kept header.
        dropping = colon == nullptr || out->headers.size() >= RtspReply::kMaxHeaders;
        if (dropping) continue;
        RtspHeader h;
        h.name.assign(line, static_cast<size_t>(colon - line));
        TrimBlanks(&h.name);
        const char* v = SkipBlanks(colon + 1, lineEnd);
        AppendBounded(&h.value, v, static_cast<size_t>(lineEnd - v));
        out->headers.push_back(std::move(h));
    }
    // Trimming runs only after every continuation has been appended, so it removes the outer
    // blanks of the joined value.
    for (RtspHeader& h : out->headers) TrimBlanks(&h.value);
    const size_t available = line < end ? static_cast<size_t>(end - line) : 0;
    if (const std::string* cl = out->Header("Content-Length")) {
        char* stop = nullptr;
        unsigned long n = std::strtoul(cl->c_str(), &stop, 10);
        // A value that does not start with a number, or that starts with '-', leaves the body
        // empty. Otherwise the body is clipped to the bytes present: "Content-Length: 500" with
        // 120 bytes after the blank line gives a 120-byte body.
        if (stop != cl->c_str() && (*cl)[0] != '-') out->body.assign(line, std::min<size_t>(n, available));
    } else {
        // Without a length the reply's text runs to its end (the caller cut it there).
        out->body.assign(line, available);
    }
    return true;
}

// Reads the identifier up to the first ';' or blank, then visits every ';' after it, and the last
// usable timeout= wins. "abc123;timeout=30" gives "abc123" and 30; "abc;timeout=0" keeps the
// default because only 1 to 999999 is taken.
bool ParseSessionValue(const std::string& value, size_t maxId, int defaultTimeoutSec, std::string* id,
                       int* timeoutSec) {
    *timeoutSec = defaultTimeoutSec;
    size_t n = 0;
    while (n < value.size() && value[n] != ';' && value[n] != ' ' && value[n] != '\t') ++n;
    // An empty or overlong identifier clears id, and the time-out stays at the default.
    if (n == 0 || n > maxId) {
        id->clear();
        return false;
    }
    *id = value.substr(0, n);
    for (size_t t = value.find(';', n); t != std::string::npos; t = value.find(';', t + 1)) {
        size_t s = t + 1;
        while (s < value.size() && (value[s] == ' ' || value[s] == '\t')) ++s;
        if (value.size() - s < 8 ||
            !StartsWithNoCase(value.data() + s, value.data() + value.size(), "timeout="))
            continue;
        int v = 0;
        // The digits stop once v reaches 1000000, so at most 9999999 is formed, which fits an int,
        // and the range check below rejects it.
        for (size_t d = s + 8; d < value.size() && value[d] >= '0' && value[d] <= '9' && v < 1000000; ++d)
            v = v * 10 + (value[d] - '0');
        if (v > 0 && v < 1000000) *timeoutSec = v;
    }
    return true;
}

const char* FindRtspHeader(const char* begin, const char* end, const char* name, const char** valueEnd) {
    return FindHeader(begin, end, name, nullptr, valueEnd);
}

RtspReplyExtent MeasureRtspReply(const char* buffer, size_t have, size_t capacity) {
    RtspReplyExtent r;
    if (buffer == nullptr || have == 0) return r;  // nothing received yet
    const char* headerEnd = nullptr;
    // "\r\n\r\n" is looked for first, so a reply that uses CRLF ends at its own blank line.
    if (const void* p = memmem(buffer, have, "\r\n\r\n", 4)) {
        headerEnd = static_cast<const char*>(p) + 4;
    } else if (const void* q = memmem(buffer, have, "\n\n", 2)) {
        headerEnd = static_cast<const char*>(q) + 2;
    }
    if (!headerEnd) {
        // Headers that never end are cut at the buffer's size.
        if (have >= capacity) {
            r.complete = true;
            r.length = have;
            r.headersCut = true;
        }
        return r;
    }
    const size_t headerLength = static_cast<size_t>(headerEnd - buffer);
    const char* valueEnd = nullptr;
    // Only the header block is searched, so a Content-Length inside a body or in a following frame
    // is never taken.
    const char* value = FindHeader(buffer, headerEnd, "Content-Length", nullptr, &valueEnd);
    size_t bodyLength = 0;
    bool sized = false;
    if (value) {
        // Digits are read only while bodyLength is below 2^30, which keeps headerLength +
        // bodyLength from overflowing.
        for (const char* p = value; p < valueEnd && *p >= '0' && *p <= '9' && bodyLength < (1u << 30); ++p) {
            bodyLength = bodyLength * 10 + static_cast<size_t>(*p - '0');
            sized = true;
        }
        // An empty value is taken as no length, as before; anything else must be a number.
        r.lengthUnreadable = !sized && value < valueEnd;
    }
    if (sized) {
        const size_t total = headerLength + bodyLength;
        // Bytes past total stay in the buffer; length tells the caller where the next reply or
        // frame begins. Example of the drain case: 200 header bytes, Content-Length 5000 and a
        // full 4095-byte buffer give length 4095 and drain 1105.
        if (have >= total) {
            r.complete = true;
            r.length = total;
        } else if (have >= capacity) {
            // The body does not fit: keep its start, read past the rest to stay in step.
            r.complete = true;
            r.length = have;
            r.drain = total - have;
        }
        return r;
    }
    // Without a length the text after the blank line belongs to the reply unless it is the start
    // of an interleaved frame.
    r.complete = true;
    // With headers ending at byte 150 and buffer[150] == '$', length is 150 and the frame is left
    // for the stream; otherwise everything received is the reply.
    r.length = have > headerLength && buffer[headerLength] == '$' ? headerLength : have;
    return r;
}

// Unlike ParseSessionValue, an overlong identifier is cut to idSize - 1 bytes instead of being
// rejected. The time-out scan starts where the copy stopped, so it also looks at any ';' inside
// the part that was cut off.
void ParseSessionHeader(const char* reply, size_t length, char* id, size_t idSize, int defaultTimeoutSec,
                        int* timeoutSec) {
    const char* end = reply + length;
    const char* valueEnd = nullptr;
    const char* value = FindHeader(reply, end, "Session", nullptr, &valueEnd);
    *timeoutSec = defaultTimeoutSec;
    if (idSize > 0) id[0] = '\0';
    // A missing header leaves the identifier empty and the time-out at its default; with idSize 0
    // nothing is written to id at all.
    if (!value || idSize == 0) return;
    size_t n = 0;
    while (value + n < valueEnd && value[n] != ';' && value[n] != ' ' && value[n] != '\t' && n + 1 < idSize) {
        id[n] = value[n];
        ++n;
    }
    id[n] = '\0';
    for (const char* t = value + n; t < valueEnd; ++t) {
        if (*t != ';') continue;
        const char* s = SkipBlanks(t + 1, valueEnd);
        if (!StartsWithNoCase(s, valueEnd, "timeout=")) continue;
        int v = 0;
        const char* d = s + 8;
        while (d < valueEnd && *d >= '0' && *d <= '9' && v < 1000000) v = v * 10 + (*d++ - '0');
        if (v > 0 && v < 1000000) *timeoutSec = v;
    }
}

}  // namespace kavro
