// camsim: a simulated IP camera for the tests and the sample host. See `camsim --help`.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>

extern "C" {
#include <libavutil/log.h>
}

#include "MctpEvents.h"
#include "MctpHandler.h"
#include "MediaCache.h"
#include "Options.h"
#include "RequestLog.h"
#include "RtspHandler.h"
#include "Server.h"
#include "Streamer.h"

using namespace kavro::camsim;

namespace {

// Set by the signal handler and passed to server.Run, which is expected to return once it is set.
std::atomic<bool> g_stop{false};

// The handler only stores to the atomic flag.
void OnSignal(int) { g_stop.store(true); }

// RTP leaves from an even port whose odd neighbour is held too, so the pair announced in SETUP
// replies is really ours.
bool OpenUdpPair(int* rtp, int* rtcp, uint16_t* port) {
    // Each attempt takes a port chosen by the kernel. After 50 failed tries the program exits
    // without UDP.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        // Binding to port 0 lets the kernel pick; getsockname then reads back which port it chose.
        if (a < 0 || ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (a >= 0) ::close(a);
            return false;
        }
        // sin_port is in network order; p holds it in host order.
        uint16_t p = ntohs(addr.sin_port);
        int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_port = htons(static_cast<uint16_t>(p + 1));
        // The pair is accepted only when p is even and p + 1 could be bound as well. Otherwise
        // both sockets are closed and a new attempt begins. The check p < 65535 keeps p + 1 a
        // valid port.
        if (p % 2 == 0 && p < 65535 && b >= 0 &&
            ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // A 1 MiB send buffer lets more of a pass's packets in before sendto with MSG_DONTWAIT
            // starts failing and the streamer counts them as dropped.
            int size = 1 << 20;
            setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            *rtp = a;
            *rtcp = b;
            *port = p;
            return true;
        }
        ::close(a);
        if (b >= 0) ::close(b);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Bad arguments exit with status 2; other failures below use 1.
    if (!ParseOptions(argc, argv, &options)) return 2;
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (options.nonce.empty()) {
        std::random_device rd;
        char hex[33];
        // Four 32-bit random values become 8 hex digits each, 32 characters in all. Each
        // snprintf's NUL is overwritten by the next one, and the last NUL fills hex[32].
        for (int i = 0; i < 4; ++i) std::snprintf(hex + i * 8, 9, "%08x", rd());
        options.nonce = hex;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a socket whose client went away returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    RequestLog log;
    if (!options.logPath.empty() && !log.Open(options.logPath)) {
        std::perror("camsim: log file");
        return 1;
    }
    // sendLog is declared before the streamer block, so it is closed with fclose on every return
    // path and only after the streamer has stopped.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> sendLog(nullptr, &std::fclose);
    if (!options.sendLogPath.empty()) {
        // Append mode lets successive runs add to one log.
        sendLog.reset(std::fopen(options.sendLogPath.c_str(), "a"));
        if (!sendLog) {
            std::perror("camsim: send log");
            return 1;
        }
    }
    // Only FFmpeg errors reach stderr.
    av_log_set_level(AV_LOG_ERROR);
    MediaCache media;
    if (!media.Build(options)) return 1;

    int rtpFd = -1, rtcpFd = -1;
    uint16_t udpPort = 0;
    if (!OpenUdpPair(&rtpFd, &rtcpFd, &udpPort)) {
        std::fprintf(stderr, "camsim: no UDP port pair\n");
        return 1;
    }
    int rc = 0;
    {
        // The streamer lives inside this block, so its destructor (Stop) runs before the UDP
        // sockets are closed below.
        Streamer streamer(options, media, rtpFd, sendLog.get());
        ServerContext context;
        context.options = &options;
        context.media = &media;
        context.streamer = &streamer;
        // A request log is handed to the handlers only when --log names a file.
        context.log = options.logPath.empty() ? nullptr : &log;
        context.udpPort = udpPort;

        MctpSettings mctpSettings;
        // mctpSettings and mctpEvents are declared before server, so they outlive every connection
        // the server ends.
        MctpEvents mctpEvents(options.motionEveryMs, options.alarmEveryMs, &mctpSettings, context.log);
        Server server(context);  // after the MCTP state: its connections use it
        // Further protocols on the same port (camera commands, events, talk) add a route here.
        server.AddRoute({"rtsp", &RtspHandler::IsRtspLine,
                         [](const ServerContext& c) { return std::make_unique<RtspHandler>(c); }});
        server.AddRoute({"mctp", &MctpHandler::IsMctpLine, [&](const ServerContext& c) {
                             return std::make_unique<MctpHandler>(c, &mctpSettings, &mctpEvents);
                         }});
        if (!server.Listen(options.port)) {
            rc = 1;
        } else {
            // The bound port is flushed at once, so a parent that reads stdout learns it even when
            // --port was 0.
            std::printf("PORT %u\n", server.Port());
            std::fflush(stdout);
            // The media thread starts only once the port is announced; it is stopped after the
            // server has ended all connections.
            streamer.Start();
            mctpEvents.Start();
            server.Run(g_stop);  // ends every connection before it returns
            mctpEvents.Stop();
            streamer.Stop();
        }
    }
    ::close(rtpFd);
    ::close(rtcpFd);
    return rc;
}
