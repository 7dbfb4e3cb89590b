// Live picture latency: from the arrival of the packet that ends a picture (RTP marker bit) on
// the video socket to the moment the display thread has handed the decoded picture on (its
// frame counter steps right after the presenter call). The receive loop is this program's own,
// so that the arrival can be stamped; everything after it (depacketizer, conduit, display with
// its jitter allowance, pacing and decoder) is the library's.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/Library.h"
#include "client/ClientHandle.h"
#include "conduit/CBufferConduit.h"
#include "display/CAVDisplay.h"
#include "kavro.h"
#include "platform/Tick.h"
#include "source/MediaChunkHeader.h"
#include "source/MediaSink.h"
#include "source/RtpVideoDepacketizer.h"
#include "source/RtspSession.h"

using namespace kavro;

namespace {

using Clock = std::chrono::steady_clock;

// Positive when b is later than a; the pairing code below relies on this sign to spot a picture
// shown before its packet arrived.
double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is floor(p/100
// × size), clamped to the last element: with 200 values, p = 99 gives index 198 and p = 100 gives
// 199. An empty vector yields 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    std::string address;
    int warmupSec = 5, durationSec = 60;
    // Flags are read in pairs. An unknown flag is skipped together with its value, and a trailing
    // lone argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--address"))
            address = argv[i + 1];
        else if (!std::strcmp(argv[i], "--warmup"))
            warmupSec = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--duration"))
            durationSec = std::atoi(argv[i + 1]);
    }
    KAVRO_CLIENT_RECORD record;
    std::memset(&record, 0, sizeof record);
    // The address must leave room for its terminating NUL in the fixed record field, which is what
    // lets the copy below include it.
    if (address.empty() || address.size() >= sizeof record.address || durationSec <= 0 || warmupSec < 0) {
        std::fprintf(stderr,
                     "usage: latency_bench --address HOST:PORT/PATH [--warmup SEC] [--duration SEC]\n");
        return 2;
    }
    std::memcpy(record.address, address.c_str(), address.size() + 1);
    record.transport = 0;
    record.viewOn = 1;

    ClientHandle client;
    if (!InitLiveClient(&client, &record)) return 1;
    CBufferConduit video, audio;
    // The video conduit gets 2 MiB (0x200000) and the audio conduit 128 KiB (0x20000). Both are
    // hung on the client before the session starts.
    if (!video.Init(0x200000, 0, 8192, 1) || !audio.Init(0x20000, 0, 8192, 0)) return 1;
    client.videoConduit = &video;
    client.audioConduit = &audio;

    std::atomic<int> stop{0};
    RtspSession session(&client, 5);
    session.stopFlag = &stop;
    if (session.OpenSockets() != 1 || session.RtspConnect() != 1) {
        std::fprintf(stderr, "RTSP handshake failed\n");
        return 1;
    }
    // Copies the stream description from the handshake into the client's StreamInfo part before
    // the display is attached and its decoder reset.
    static_cast<StreamInfo&>(client) = session.DescribedStream(client);
    CAVDisplay display;
    display.Attach(&client, nullptr);
    if (display.ResetDecoder() != 1 || display.Start() != 0) {
        std::fprintf(stderr, "display start failed\n");
        return 1;
    }

    // Assumes at most 64 pictures a second over the whole run plus 10 s. For example, 5 + 60 + 10
    // = 75 s gives 4800 entries.
    const size_t expected = static_cast<size_t>(warmupSec + durationSec + 10) * 64;
    std::vector<Clock::time_point> arrivals, shown;
    arrivals.reserve(expected);
    shown.reserve(expected);

    MediaSink sink(&client, &video, nullptr, nullptr);
    RtpVideoDepacketizer depacketizer;
    if (!depacketizer.Prepare()) return 1;
    depacketizer.BeginRun(sink.VideoConfig(session, kJpegChunkTypeUdp));

    // Each datagram is stamped right after Recv returns, before the library's depacketizer sees
    // it.
    std::thread receiver([&] {
        std::vector<uint8_t> buf(65536);
        while (!stop.load()) {
            const int n = session.videoSocket.Recv(buf.data(), buf.size());
            const Clock::time_point t = Clock::now();
            // A negative count, or zero with the socket closed, ends the loop. Closing the media
            // sockets at shutdown is what gets it here.
            if (n < 0 || (n == 0 && !session.videoSocket.IsOpen())) break;
            // Byte 1's high bit is the RTP marker, and 12 is the fixed header size. Only packets
            // that end a picture are stamped, giving one arrival per picture.
            if (n >= 12 && (buf[1] & 0x80)) arrivals.push_back(t);
            sink.VideoPacket(depacketizer, buf.data(), static_cast<size_t>(n), GetTick());
        }
    });
    std::atomic<int> stopPoll{0};
    // Polls the display's frame counter every 0.1 ms. When several pictures are handed on between
    // two looks, they all get the same time.
    std::thread poller([&] {
        uint32_t seen = client.frameCount.load();
        const timespec pause{0, 100000};  // 0.1 ms resolution
        while (!stopPoll.load()) {
            const uint32_t now = client.frameCount.load();
            if (now != seen) {
                const Clock::time_point t = Clock::now();
                for (; seen != now; ++seen) shown.push_back(t);
            }
            nanosleep(&pause, nullptr);
        }
    });

    const Clock::time_point start = Clock::now();
    const Clock::time_point windowStart = start + std::chrono::seconds(warmupSec);
    const Clock::time_point windowEnd = windowStart + std::chrono::seconds(durationSec);
    // The main thread only sleeps through warm-up and the window. Arrivals outside the window are
    // filtered out during pairing.
    std::this_thread::sleep_until(windowEnd);

    // Stop the input, let the display take what it will, then pair pictures with pictures sent.
    stop = 1;
    session.CloseMediaSockets();
    receiver.join();
    // Gives the display half a second to hand on what is already queued before the poller stops
    // counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopPoll = 1;
    poller.join();
    // Read before the display stops, because pictures still queued enter the pairing offset.
    const int queued = video.GetFrameCount();
    const int jitter = client.jitterFrames.load();
    display.StopAndWait();
    session.SetSocketTimeouts(1000, 1000);
    session.RtspTeardown();
    session.CloseSockets();
    video.Close();
    audio.Close();

    // Pictures that never made it out (frames before the first key picture, and those still
    // queued) shift the pairing by a constant.
    const long offset = static_cast<long>(arrivals.size()) - static_cast<long>(shown.size()) - queued;
    std::vector<double> lat;
    long negative = 0;
    for (size_t p = 0; p < shown.size(); ++p) {
        const long a = static_cast<long>(p) + offset;
        if (a < 0 || a >= static_cast<long>(arrivals.size())) continue;
        // Only pictures whose packet arrived inside the measuring window count, so the warm-up is
        // excluded.
        if (arrivals[a] < windowStart || arrivals[a] >= windowEnd) continue;
        const double ms = Ms(arrivals[a], shown[p]);
        // A negative latency means the constant-offset pairing does not hold. It is counted and
        // makes the run exit 1.
        if (ms < 0) ++negative;
        lat.push_back(ms);
    }
    double mean = 0;
    for (double v : lat) mean += v;
    if (!lat.empty()) mean /= static_cast<double>(lat.size());
    std::printf(
        "RESULT pictures=%zu p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f mean_ms=%.2f "
        "frames_sent=%zu frames_shown=%zu unpaired_offset=%ld still_queued=%d jitter_frames=%d "
        "negative=%ld\n",
        lat.size(), Percentile(lat, 50), Percentile(lat, 90), Percentile(lat, 99),
        lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()), mean, arrivals.size(), shown.size(),
        offset, queued, jitter, negative);
    // Fails when nothing could be paired or any pairing came out negative.
    return lat.empty() || negative > 0 ? 1 : 0;
}
