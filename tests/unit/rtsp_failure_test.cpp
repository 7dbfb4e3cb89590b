/*
 * Checks the failure helpers that turn a raw RTSP reply or a socket error into a reason code and
 * one line of text. ParseRtspStatus reads the status from the reply bytes, ReasonOfStatus maps its
 * code to a KAVRO_ERR value, and StatusFailureLine builds the line from a prefix, a target and the
 * same bytes. Each table row feeds one reply to both paths, so its code and its text are checked
 * together. The second test covers errno mapping and the short descriptions of socket errors and
 * millisecond durations.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kavro.h"
#include "source/RtspFailure.h"

using namespace kavro;

// Replies come from the network: whatever they hold, the line stays one printable line of bounded
// length, and the reason code follows the status.
TEST(RtspFailure, LinesFromRepliesStayPrintableAndBounded) {
    // 300 characters is well past the 64 the realm is cut to in the expected line, so this row
    // proves that the cut happens.
    const std::string longRealm(300, 'r');
    // One row per reply: code is the reason expected from the parsed status, and line is the text
    // expected with "S" and "u" as prefix and target.
    struct Case {
        const char* name;
        std::string reply;
        int32_t code;
        std::string line;
    } cases[] = {
        {"404", "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n", KAVRO_ERR_NOT_FOUND, "S u: 404 Not Found"},
        {"no reason phrase", "RTSP/1.0 503\r\n\r\n", KAVRO_ERR_SERVER, "S u: 503"},
        {"control characters in the reason", "RTSP/1.0 500 Bad\x1b[2J\x07 Thing\r\n\r\n", KAVRO_ERR_SERVER,
         "S u: 500 Bad?[2J? Thing"},
        {"lower-case header, several schemes",
         "RTSP/1.0 401 Unauthorized\r\nwww-authenticate: Basic realm=\"A\"\r\n"
         "WWW-Authenticate: Digest nonce=\"n\", realm=\"B\", stale=FALSE\r\n\r\n",
         KAVRO_ERR_AUTH, "S u: 401 Unauthorized (Basic realm \"A\", Digest realm \"B\")"},
        {"realm without its closing quote",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"open\r\n\r\n", KAVRO_ERR_AUTH,
         "S u: 401 Unauthorized (Digest realm \"open\")"},
        {"long realm is cut",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" + longRealm + "\"\r\n\r\n",
         KAVRO_ERR_AUTH, "S u: 401 Unauthorized (Digest realm \"" + std::string(64, 'r') + "\")"},
        {"a realm= inside another parameter is not the realm",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest xrealm=\"no\", realm=\"yes\"\r\n\r\n",
         KAVRO_ERR_AUTH, "S u: 401 Unauthorized (Digest realm \"yes\")"},
        {"461", "RTSP/1.0 461 Unsupported Transport\r\n\r\n", KAVRO_ERR_UNSUPPORTED,
         "S u: 461 Unsupported Transport"},
        {"status of two digits", "RTSP/1.0 40 Short\r\n\r\n", KAVRO_ERR_PROTOCOL,
         "S u: not an RTSP reply (\"RTSP/1.0 40 Short\")"},
        {"empty", "", KAVRO_ERR_PROTOCOL, "S u: empty reply"},
        {"binary", std::string("\x00\xff\x01rest", 7), KAVRO_ERR_PROTOCOL,
         "S u: not an RTSP reply (\"???rest\")"},
    };
    for (const Case& c : cases) {
        // Names the failing row in gtest's output, since every row runs through the same two
        // expectations.
        SCOPED_TRACE(c.name);
        // Data and size are passed, not a C string, so the 7-byte binary row keeps its leading NUL
        // byte.
        const RtspStatus status = ParseRtspStatus(c.reply.data(), c.reply.size());
        // The reason comes from the status code alone, so replies that fail to parse, such as a
        // two-digit status, an empty reply or binary bytes, must leave a code that maps to
        // KAVRO_ERR_PROTOCOL.
        EXPECT_EQ(c.code, ReasonOfStatus(status.code));
        // The line is "prefix target: detail", and any byte that is not printable is shown as '?',
        // as the escape-sequence and binary rows show.
        EXPECT_EQ(c.line, StatusFailureLine("S", "u", c.reply.data(), c.reply.size()));
    }
}

// Socket errors map to reason codes by errno, and durations are given in milliseconds.
TEST(RtspFailure, SocketErrorsAndDurations) {
    // EAGAIN counts as a timeout, the same as ETIMEDOUT.
    EXPECT_EQ(KAVRO_ERR_TIMEOUT, ReasonOfSocketError(EAGAIN));
    EXPECT_EQ(KAVRO_ERR_TIMEOUT, ReasonOfSocketError(ETIMEDOUT));
    // A reset is grouped with a refusal.
    EXPECT_EQ(KAVRO_ERR_REFUSED, ReasonOfSocketError(ECONNREFUSED));
    EXPECT_EQ(KAVRO_ERR_REFUSED, ReasonOfSocketError(ECONNRESET));
    // Running out of file descriptors is a local failure, not a network or server one.
    EXPECT_EQ(KAVRO_ERR_LOCAL, ReasonOfSocketError(EMFILE));
    // The descriptions are fixed English phrases, and EPIPE is worded as a reset by the server.
    EXPECT_EQ("connection refused", DescribeSocketError(ECONNREFUSED));
    EXPECT_EQ("connection reset by the server", DescribeSocketError(EPIPE));
    EXPECT_EQ("network is unreachable", DescribeSocketError(ENETUNREACH));
    // 5000 ms is shown in whole seconds, while 300 ms stays in milliseconds.
    EXPECT_EQ("5 s", DescribeDuration(5000));
    EXPECT_EQ("300 ms", DescribeDuration(300));
}
