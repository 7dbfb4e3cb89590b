// RTSP replies as they arrive: where a reply ends, what it says, and the handshake that reads it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "source/RtspHandshake.h"
#include "source/RtspReply.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // One input byte sets the capacity from 16 to 2056 bytes in steps of 8; byte 3, for example,
    // gives 40.
    const size_t capacity = 16 + in.Byte() * 8;
    const uint8_t transport = in.Byte();
    // Exactly sized, so any read past the bytes is caught.
    std::vector<char> bytes(in.Rest(), in.Rest() + in.RestSize());
    // Only the first capacity bytes are offered, as if the receive buffer held no more than that.
    const size_t have = bytes.size() < capacity ? bytes.size() : capacity;
    const RtspReplyExtent e = MeasureRtspReply(bytes.data(), have, capacity);
    // A complete reply may not end past the bytes held, and a reply with drain above 0 must span
    // exactly all held bytes.
    if (e.complete && (e.length > have || (e.drain > 0 && e.length != have))) abort();

    RtspReply reply;
    if (ParseRtspReply(bytes.data(), have, &reply)) {
        if (reply.status < 100 || reply.status > 999) abort();
        if (reply.headers.size() > RtspReply::kMaxHeaders || reply.body.size() > have) abort();
        for (const RtspHeader& h : reply.headers)
            if (h.value.size() > RtspReply::kMaxValue) abort();
    }
    char id[32];
    int timeout = 0;
    // Whatever the bytes, the id must come back NUL-terminated within its 32 bytes and the timeout
    // must lie from 1 to 999999.
    ParseSessionHeader(bytes.data(), have, id, sizeof id, 60, &timeout);
    if (!memchr(id, 0, sizeof id) || timeout <= 0 || timeout >= 1000000) abort();

    // The same bytes, cut at NULs, as the replies of one handshake.
    RtspHandshake::Settings settings;
    settings.url = "rtsp://10.0.0.1:554/live";
    settings.user = "user";
    settings.password = "secret";
    settings.transport = transport & 1 ? RtspTransport::kTcp : RtspTransport::kUdp;
    RtspHandshake h(settings);
    h.auth.cnonce = "0a4f113b";
    RtspHandshake::Step step = h.Start();
    size_t pos = 0;
    // At most 64 rounds, so a handshake that keeps asking cannot loop without end.
    for (int round = 0;
         round < 64 && step != RtspHandshake::Step::kDone && step != RtspHandshake::Step::kFailed; ++round) {
        if (step == RtspHandshake::Step::kNeedUdpPort) {
            // Each port request is answered with a new even port: 5000, 5002 and so on, by round.
            step = h.Continue(static_cast<uint16_t>(5000 + round * 2));
            continue;
        }
        // Every request the handshake builds must be at least 20 bytes and end with an empty line.
        if (h.Request().size() < 20 || h.Request().compare(h.Request().size() - 4, 4, "\r\n\r\n") != 0)
            abort();
        // When the pieces run out, the missing reply ends the run.
        if (pos >= bytes.size()) {
            step = h.OnNoReply(true);
            break;
        }
        const char* start = bytes.data() + pos;
        const void* nul = memchr(start, 0, bytes.size() - pos);
        const size_t length =
            nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : bytes.size() - pos;
        // Adding 1 skips the NUL; for bytes "A\0B" the pieces are "A" and "B", pos goes to 2 and
        // then 4, and the next round finds no reply.
        pos += length + 1;
        std::vector<char> piece(start, start + length);
        step = h.OnReply(piece.data(), piece.size());
    }
    if (step == RtspHandshake::Step::kFailed) {
        // A failure must explain itself in 1 to 400 printable ASCII characters.
        if (h.FailureText().empty() || h.FailureText().size() > 400) abort();
        for (char c : h.FailureText())
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) abort();
        if (h.FailureText().find("secret") != std::string::npos &&
            settings.url.find("secret") == std::string::npos &&
            std::string(bytes.begin(), bytes.end()).find("secret") == std::string::npos)
            abort();  // the password never shows, unless the server itself sent the word
    }
    // The session id stays bounded, and keep-alive and teardown requests are built whatever state
    // the run ended in.
    if (h.SessionId().size() > RtspHandshake::kMaxSessionId) abort();
    h.KeepAliveRequest();
    h.TeardownRequest();
    return 0;
}
