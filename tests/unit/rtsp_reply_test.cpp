/*
 * Checks how the RTSP reply code reads server replies. MeasureRtspReply finds where one reply ends
 * in a partly filled receive buffer. ParseRtspReply splits a complete reply into its status,
 * reason, headers and body. ParseSessionValue and ParseSessionHeader pull the session id and
 * timeout out of a Session value. Each test is a table of cases run in a loop, with SCOPED_TRACE
 * or a streamed value naming the case that failed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "source/RtspReply.h"

using namespace kavro;

// The expected outcomes show the rules. Without a Content-Length, the reply runs to the end of the
// bytes received, but it stops before a '$' that starts an interleaved frame. An empty
// Content-Length counts as no length.
TEST(RtspReply, ExtentOfRepliesInTheBytesReceivedSoFar) {
    // fault: "headers" when the headers did not end within the buffer, "length" when the
    // Content-Length is not a number; either way the reply cannot be told from what follows it.
    struct Case {
        const char* name;
        std::string bytes;
        // Size of the receive buffer. At most this many bytes are ever passed in, so a reply
        // longer than the buffer can only be measured up to it.
        size_t capacity;
        bool complete;
        size_t length;
        // Body bytes still owed after the buffer is full. In "body larger than the buffer" the
        // reply is 40 header bytes plus a body of 100, which is 140 bytes. Only 50 fit, so 90 must
        // still be read and dropped.
        size_t drain;
        std::string fault;
    } cases[] = {
        {"nothing yet", "", 2047, false, 0, 0, ""},
        {"headers not ended", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 2047, false, 0, 0, ""},
        {"no body", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 2047, true, 28, 0, ""},
        {"body still arriving", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 2047, false, 0, 0, ""},
        {"body then frame", "RTSP/1.0 200 OK\r\ncontent-length:3\r\n\r\nabc$\x00\x00\x04", 2047, true, 40, 0,
         ""},
        {"no length, frame follows", "RTSP/1.0 200 OK\r\n\r\n$\x01\x00\x02xy", 2047, true, 19, 0, ""},
        {"no length, text follows", "RTSP/1.0 200 OK\r\n\r\nv=0\r\n", 2047, true, 24, 0, ""},
        {"empty length: as no length", "RTSP/1.0 200 OK\r\nContent-Length: \r\n\r\nv=0\r\n", 2047, true, 42,
         0, ""},
        {"line feeds only", "RTSP/1.0 200 OK\nContent-Length: 2\n\nhi", 2047, true, 38, 0, ""},
        {"body larger than the buffer", "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 50, true,
         50, 90, ""},
        {"headers larger than the buffer", std::string("RTSP/1.0 200 OK\r\nX: ") + std::string(40, 'a'), 40,
         true, 61, 0, "headers"},
        {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nv=0\r\n", 2047, true, 44, 0,
         "length"},
        {"length in words", "RTSP/1.0 200 OK\r\nContent-Length: many\r\n\r\nv=0\r\n", 2047, true, 46, 0,
         "length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clamps the bytes handed over to the capacity, as if the buffer had filled up. "headers
        // larger than the buffer" has 60 bytes, and only 40 of them are passed.
        const size_t have = c.bytes.size() < c.capacity ? c.bytes.size() : c.capacity;
        // An empty receive passes a null pointer, so measuring must not touch the data when the
        // count is zero.
        RtspReplyExtent e = MeasureRtspReply(have ? c.bytes.data() : nullptr, have, c.capacity);
        EXPECT_EQ(c.complete, e.complete);
        // An incomplete extent only needs its flags checked. Its length and drain are not
        // compared.
        if (c.complete) {
            // The measured length can never exceed what was received. A table length past that,
            // such as 61 against 40 bytes held, is compared as the received count.
            EXPECT_EQ(std::min(c.length, have), e.length);
            EXPECT_EQ(c.drain, e.drain);
        }
        // A reply whose end cannot be found is still reported complete over the whole buffer. It
        // carries one of the two fault flags, so the caller can tell it apart from a reply that is
        // well formed.
        EXPECT_EQ(c.fault == "headers", e.headersCut);
        EXPECT_EQ(c.fault == "length", e.lengthUnreadable);
    }
}

TEST(RtspReply, StatusHeadersAndBody) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        int status;
        const char* reason;
        // Header names are looked up without regard to case. Folded lines are joined with a single
        // space, and the value is trimmed at both ends.
        std::vector<std::pair<const char*, const char*>> headers;  // name asked for, value expected
        std::string body;
    };
    // The Content-Length of the first case is computed from this text, so the whole body must come
    // back unchanged.
    const std::string sdp = "v=0\r\no=- 2890844526 2890842807 IN IP4 192.16.24.202\r\ns=RTSP Session\r\n";
    const std::vector<Case> cases = {
        // RFC 2326 section 10.2 (DESCRIBE) reply, with a body of the stated length.
        {"RFC 2326 DESCRIBE reply",
         "RTSP/1.0 200 OK\r\nCSeq: 312\r\nDate: 23 Jan 1997 15:35:06 GMT\r\nContent-Type: application/sdp\r\n"
         "Content-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
         true,
         200,
         "OK",
         {{"cseq", "312"}, {"CONTENT-TYPE", "application/sdp"}},
         sdp},
        // RFC 2326 section 12.39 (Transport), folded over two lines as RFC 2616 allows.
        {"folded Transport",
         "RTSP/1.0 200 OK\r\nCSeq: 302\r\nSession: 47112344\r\nTransport: RTP/AVP;unicast;\r\n"
         "    client_port=4588-4589;server_port=6256-6257\r\n\r\n",
         true,
         200,
         "OK",
         {{"Session", "47112344"},
          {"transport", "RTP/AVP;unicast; client_port=4588-4589;server_port=6256-6257"}},
         ""},
        {"odd spacing, LF only, no reason",
         "RTSP/1.0 461\ncseq:5\nSession :   abc ;timeout=30  \n\n",
         true,
         461,
         "",
         {{"CSeq", "5"}, {"session", "abc ;timeout=30"}},
         ""},
        {"several headers of one name: the first",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\nwww-authenticate: Digest "
         "realm=\"d\", nonce=\"n\"\r\n\r\n",
         true,
         401,
         "Unauthorized",
         {{"WWW-Authenticate", "Basic realm=\"b\""}},
         ""},
        {"an HTTP server on the port", "HTTP/1.1 404 Not Found\r\n\r\n", false, 0, "", {}, ""},
        {"body shorter than its length",
         "RTSP/1.0 200 OK\r\nContent-Length: 99\r\n\r\nabc",
         true,
         200,
         "OK",
         {},
         "abc"},
        {"no length: the rest is the body", "RTSP/1.0 200 OK\r\n\r\nv=0\r\n", true, 200, "OK", {}, "v=0\r\n"},
        {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc", true, 200, "OK", {}, ""},
        {"status of two digits", "RTSP/1.0 20 OK\r\n\r\n", false, 0, "", {}, ""},
        {"status of four digits", "RTSP/1.0 2000 OK\r\n\r\n", false, 0, "", {}, ""},
        {"not a status line",
         std::string("$\x00\x00\x04"
                     "abcd",
                     8),
         false,
         0,
         "",
         {},
         ""},
        {"empty", "", false, 0, "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspReply r;
        // A case that should be rejected stops after the return value. Nothing else in the reply
        // is compared.
        ASSERT_EQ(ParseRtspReply(c.text.data(), c.text.size(), &r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        for (const auto& h : c.headers) {
            // Header returns a pointer to the first header of that name, or nullptr when there is
            // none. The ASSERT stops the case before a null pointer is dereferenced.
            const std::string* v = r.Header(h.first);
            ASSERT_NE(v, nullptr) << h.first;
            EXPECT_EQ(*v, h.second) << h.first;
        }
        EXPECT_EQ(r.body, c.body);
    }
}

// Shows that a hostile reply cannot make the header list or a single value grow without limit.
TEST(RtspReply, SizesAreBounded) {
    std::string text = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 100; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
    // A folded header of over 20000 characters, placed after 100 short ones, so it falls past the
    // header limit.
    text += "Long: " + std::string(10000, 'a') + "\r\n " + std::string(10000, 'b') + "\r\n\r\n";
    RtspReply r;
    ASSERT_TRUE(ParseRtspReply(text.data(), text.size(), &r));
    EXPECT_EQ(r.headers.size(), RtspReply::kMaxHeaders);
    EXPECT_EQ(r.Header("Long"), nullptr) << "headers past the limit are dropped";
    // All must match names exactly, apart from case. "X-1" must not also pick up "X-10" to "X-19".
    EXPECT_EQ(r.All("X-1").size(), 1u);

    // The same long folded header alone, so it is kept and only its value is cut.
    text = "RTSP/1.0 200 OK\r\nLong: " + std::string(10000, 'a') + "\r\n " + std::string(10000, 'b') +
           "\r\n\r\n";
    ASSERT_TRUE(ParseRtspReply(text.data(), text.size(), &r));
    ASSERT_NE(r.Header("long"), nullptr);
    EXPECT_EQ(r.Header("long")->size(), RtspReply::kMaxValue);
}

// Arguments passed to ParseSessionValue: the value, the longest id allowed (1024), and the timeout
// used when none is usable (60). The expected table shows the rules. A zero or non-numeric timeout
// gives the default. The parameter name is matched without regard to case, even after a space. An
// id of 1025 characters, or an empty one, fails.
TEST(RtspReply, SessionValues) {
    const struct {
        std::string value;
        bool ok;
        std::string id;
        int timeout;
    } kCases[] = {
        {"12345678", true, "12345678", 60},
        {"Ab-3_x;timeout=30", true, "Ab-3_x", 30},
        {"Ab-3_x; Timeout=45", true, "Ab-3_x", 45},
        {"Ab-3_x;timeout=0", true, "Ab-3_x", 60},
        {"Ab-3_x;timeout=abc", true, "Ab-3_x", 60},
        // A UUID as current servers use (longer than the 31 characters once kept).
        {"0cb1ad6e-3b41-4b38-9a8c-0d7b6c1f2e39;timeout=65", true, "0cb1ad6e-3b41-4b38-9a8c-0d7b6c1f2e39", 65},
        {std::string(1024, 'k'), true, std::string(1024, 'k'), 60},
        {std::string(1025, 'k'), false, "", 60},
        {"", false, "", 60},
        {";timeout=5", false, "", 5},
    };
    for (const auto& c : kCases) {
        // The id starts as "junk", so the failing cases show that it is cleared rather than left
        // alone.
        std::string id = "junk";
        int timeout = -1;
        EXPECT_EQ(ParseSessionValue(c.value, 1024, 60, &id, &timeout), c.ok) << c.value;
        EXPECT_EQ(id, c.id) << c.value;
        // The timeout is only compared on success. On failure it is left unchecked.
        if (c.ok) {
            EXPECT_EQ(timeout, c.timeout) << c.value;
        }
    }
}

// Reads the Session header straight from raw reply bytes into a fixed char array. The array here
// holds 32 bytes.
TEST(RtspReply, SessionHeaderOfRawText) {
    const std::string reply = "RTSP/1.0 200 OK\r\nSession: Ab-3_x;timeout=30\r\n\r\n";
    char id[32];
    int timeout = 0;
    ParseSessionHeader(reply.data(), reply.size(), id, sizeof id, 60, &timeout);
    EXPECT_STREQ("Ab-3_x", id);
    EXPECT_EQ(30, timeout);
    const std::string none = "RTSP/1.0 200 OK\r\n\r\n";
    // The array still holds "Ab-3_x" from the call before. Expecting "" shows that a reply without
    // a Session header clears it.
    ParseSessionHeader(none.data(), none.size(), id, sizeof id, 60, &timeout);
    EXPECT_STREQ("", id);
}
