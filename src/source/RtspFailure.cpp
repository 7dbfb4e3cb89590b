/*
 * Turns RTSP replies and socket errno values into KAVRO_ERR_* reasons and into short lines for the
 * host's log. ParseRtspStatus reads the status line. StatusFailureLine builds on it: without a
 * status it quotes the reply's first line, and for 401 and 407 it adds the scheme and realm of
 * each WWW-Authenticate challenge, which DescribeChallenges finds through FindRtspHeader. Server
 * text reaches the returned strings only through Printable, with a length cap each time.
 */
#include "source/RtspFailure.h"

#include <errno.h>

#include <cctype>
#include <cstring>

#include "kavro.h"
#include "platform/Log.h"
#include "source/RtspReply.h"

namespace kavro {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Printable text only: a hostile reply must not put control characters into the host's log.
std::string Printable(const char* begin, const char* end, size_t max) {
    // Stops at `end` or after `max` characters. Each byte outside 0x20..0x7e becomes '?', so the
    // result is min(end - begin, max) characters long.
    std::string out;
    for (const char* p = begin; p < end && out.size() < max; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

// The scheme is the run before the first blank or comma, capped at 16 characters. `Digest
// realm="cam", nonce="ab"` gives `Digest realm "cam"`.
std::string ChallengeText(const char* value, const char* end) {
    const char* scheme = value;
    while (value < end && !IsBlank(*value) && *value != ',') ++value;
    std::string text = Printable(scheme, value, 16);
    const char* realm = nullptr;
    // realm=" counts only at the start of the parameters or after a blank or comma, so a parameter
    // such as xrealm=" is not taken for it.
    for (const char* p = value; p + 7 <= end; ++p) {
        if ((p == value || IsBlank(p[-1]) || p[-1] == ',') && std::strncmp(p, "realm=\"", 7) == 0) {
            realm = p + 7;
            break;
        }
    }
    if (realm) {
        const char* close = realm;
        while (close < end && *close != '"') ++close;
        text += " realm \"" + Printable(realm, close, 64) + "\"";
    }
    return text;
}

}  // namespace

RtspStatus ParseRtspStatus(const char* reply, size_t length) {
    RtspStatus status;
    const char* end = reply + length;
    const char* p = reply;
    // The 12-byte minimum is the length of "RTSP/1.0 200" without a reason.
    if (length < 12 || std::strncmp(p, "RTSP/", 5) != 0) return status;
    while (p < end && !IsBlank(*p)) ++p;
    while (p < end && IsBlank(*p)) ++p;
    int code = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 3) code = code * 10 + (*p++ - '0'), ++digits;
    // Fewer than three digits leaves code 0, which callers read as "no status line".
    if (digits != 3) return status;
    while (p < end && IsBlank(*p)) ++p;
    const char* reasonEnd = p;
    while (reasonEnd < end && *reasonEnd != '\r' && *reasonEnd != '\n') ++reasonEnd;
    status.code = code;
    status.reason = Printable(p, reasonEnd, 80);
    return status;
}

std::string DescribeChallenges(const char* reply, size_t length) {
    const char* end = reply + length;
    std::string out;
    const char* from = reply;
    const char* valueEnd = nullptr;
    // Each search resumes where the last value ended, so every WWW-Authenticate header is
    // described once, in reply order.
    while (from < end) {
        const char* value = FindRtspHeader(from, end, "WWW-Authenticate", &valueEnd);
        if (!value) break;
        if (!out.empty()) out += ", ";
        out += ChallengeText(value, valueEnd);
        from = valueEnd;
    }
    return out;
}

int32_t ReasonOfStatus(int status) {
    switch (status) {
        case 401:
        case 403:
        case 407:
            return KAVRO_ERR_AUTH;
        case 404:
            return KAVRO_ERR_NOT_FOUND;
        case 415:
        case 461:
            return KAVRO_ERR_UNSUPPORTED;
        // Status 0 means no status line could be read. Any other code not listed, a 5xx or a 3xx
        // alike, is put down to the server.
        default:
            return status == 0 ? KAVRO_ERR_PROTOCOL : KAVRO_ERR_SERVER;
    }
}

int32_t ReasonOfSocketError(int error) {
    switch (error) {
        case ETIMEDOUT:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return KAVRO_ERR_TIMEOUT;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return KAVRO_ERR_LOCAL;
        // Any errno not listed above counts as a refused connection.
        default:
            return KAVRO_ERR_REFUSED;
    }
}

std::string DescribeSocketError(int error) {
    switch (error) {
        case ETIMEDOUT:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return "timed out";
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
        case EPIPE:
            return "connection reset by the server";
        // 0 is no errno value; it is described as the server closing the connection.
        case 0:
            return "connection closed by the server";
        default:
            return ErrorText(error);
    }
}

std::string DescribeDuration(uint32_t ms) {
    // 5000 gives "5 s", 1500 gives "1500 ms" and 0 gives "0 s".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string StatusFailureLine(const char* step, const char* url, const char* reply, size_t length) {
    std::string line = std::string(step) + " " + url + ": ";
    const RtspStatus status = ParseRtspStatus(reply, length);
    // Without a status line, at most 40 printable characters of the first line are quoted, with
    // the CR of a CRLF ending trimmed.
    if (status.code == 0) {
        if (length == 0) return line + "empty reply";
        const char* lineEnd = static_cast<const char*>(std::memchr(reply, '\n', length));
        if (!lineEnd) lineEnd = reply + length;
        if (lineEnd > reply && lineEnd[-1] == '\r') --lineEnd;
        return line + "not an RTSP reply (\"" + Printable(reply, lineEnd, 40) + "\")";
    }
    line += std::to_string(status.code);
    if (!status.reason.empty()) line += " " + status.reason;
    // Only authentication refusals list challenges; a 401 without any challenge says so.
    if (status.code == 401 || status.code == 407) {
        const std::string challenges = DescribeChallenges(reply, length);
        line += challenges.empty() ? " (no challenge offered)" : " (" + challenges + ")";
    }
    return line;
}

}  // namespace kavro
