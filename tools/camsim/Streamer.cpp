/*
 * Runs one media thread that visits every added session on a short tick. On each visit it works
 * out from the clock how many video frames and audio packets are due, puts an RTP header on each
 * cached payload and sends it, either interleaved on the session's RTSP connection or with sendto
 * on the shared UDP socket. Run holds mutex_ while it pumps, and Add, Remove and Stop take the
 * same lock, so a session is paced from the playStart that Add stamps. With a send log, a picture
 * is logged at once if the socket took its last packet; otherwise it waits in pendingSends until
 * the connection's handed count passes its queue end.
 */
#include "Streamer.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>

namespace kavro::camsim {
namespace {
using Clock = std::chrono::steady_clock;
// Pause between passes while any session plays; Add and Stop cut it short through wake_.
constexpr auto kTick = std::chrono::milliseconds(4);
// A session that fell this far behind (a stalled machine) skips ahead instead of bursting.
constexpr int64_t kMaxCatchUpMs = 1000;
}  // namespace

// epoch_ is fixed when the streamer is built, so the shared bar-code schedule counts from then and
// not from any session's PLAY.
Streamer::Streamer(const Options& options, const MediaCache& media, int udpSocket, std::FILE* sendLog)
    : options_(options), media_(media), udpSocket_(udpSocket), sendLog_(sendLog), epoch_(Clock::now()) {}

Streamer::~Streamer() { Stop(); }

void Streamer::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Streamer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting stop_ under the lock means Run cannot check it and then miss the notify before
        // it waits.
        stop_ = true;
    }
    wake_.notify_all();
    // The joinable check lets the destructor call Stop again after an explicit Stop.
    if (thread_.joinable()) thread_.join();
}

void Streamer::Add(const std::shared_ptr<Session>& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // playStart is set under the lock before the session joins sessions_, so the first Pump
        // already sees it.
        session->playStart = Clock::now();
        if (options_.barcode) {
            // Every viewer of one camera sees the same picture at the same time; a session joins
            // at the next key picture of that common schedule.
            const int64_t sinceMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(session->playStart - epoch_).count();
            // Worked example: fps 25, 1000 ms after the epoch. next = 26, and with gop 25 the
            // start is (26 + 24) / 25 * 25 = 50. The session therefore begins at picture 50, the
            // next multiple of gop.
            const int64_t next = sinceMs * options_.fps / 1000 + 1;
            const int64_t start = (next + options_.gop - 1) / options_.gop * options_.gop;
            // firstIndex is taken only while nextIndex is still 0. The first frame sent then
            // carries firstTimestamp, and a session that already moved keeps its time-stamp
            // origin.
            if (session->video.nextIndex == 0) session->video.firstIndex = start;
            session->video.nextIndex = start;
        }
        sessions_.push_back(session);
    }
    wake_.notify_all();
}

void Streamer::Remove(const Session* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sessions are matched by pointer identity. Because Run holds the lock while pumping, no Pump
    // for this session can follow the return.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const std::shared_ptr<Session>& s) { return s.get() == session; }),
                    sessions_.end());
}

void Streamer::Run() {
    // The lock is held for a whole pass over the sessions and released only inside the waits.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const auto now = Clock::now();
        for (auto& s : sessions_) Pump(*s, now);
        // The send log is flushed once per pass in which anything was logged, not once per line.
        if (logged_) {
            std::fflush(sendLog_);
            logged_ = false;
        }
        // With no sessions the thread sleeps until Add or Stop notifies it.
        if (sessions_.empty())
            wake_.wait(lock);
        else
            wake_.wait_for(lock, kTick);
    }
}

void Streamer::Pump(Session& s, Clock::time_point now) {
    const int64_t elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - s.playStart).count();
    if (s.video.setUp && !s.videoStopped) {
        // This fault knob sets videoStopped once the time has passed, and video never resumes for
        // this session; audio goes on.
        if (options_.stopVideoAfterSec >= 0 &&
            elapsedMs >= static_cast<int64_t>(options_.stopVideoAfterSec * 1000)) {
            s.videoStopped = true;
        } else {
            const auto& frames = media_.VideoFrames();
            const int64_t scheduleMs =
                options_.barcode ? std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count()
                                 : elapsedMs;
            // due counts the frame at time zero. Without the bar code, elapsed 0 ms gives due 1
            // (frame 0 only), and 40 ms at 25 fps gives due 2.
            const int64_t due = scheduleMs * options_.fps / 1000 + 1;
            // A session behind by more than the catch-up cap jumps forward. Its time stamps jump
            // too, because they come from the index.
            s.video.nextIndex = std::max(s.video.nextIndex, due - kMaxCatchUpMs * options_.fps / 1000);
            for (; s.video.nextIndex < due; ++s.video.nextIndex) {
                const int64_t i = s.video.nextIndex;
                // At 90 kHz and 25 fps each frame adds 3600. The product is computed in 64 bits
                // and then cut to 32 bits, so the time stamp wraps.
                const uint32_t ts = s.video.firstTimestamp +
                                    static_cast<uint32_t>((i - s.video.firstIndex) * 90000 / options_.fps);
                // The index keeps growing across loop turns, while the payload repeats the cached
                // loop.
                const int64_t loopIndex = i % static_cast<int64_t>(frames.size());
                // sent ends up holding the result for the picture's last packet, which decides
                // whether and when the picture is logged.
                int64_t sent = -1;
                for (const auto& p : frames[static_cast<size_t>(loopIndex)].packets)
                    sent = SendRtp(s, s.video, media_.VideoPayloadType(), ts, p);
                // Pictures whose last packet was dropped are never logged.
                if (!sendLog_ || sent < 0) continue;
                if (sent == 0)
                    LogSent(s, loopIndex);
                else
                    s.pendingSends.push_back({static_cast<uint64_t>(sent), loopIndex});
            }
        }
    }
    // Audio always follows elapsedMs from this session's playStart, even with the bar code, and
    // ignores firstIndex.
    if (s.audio.setUp && media_.HasAudio()) {
        const auto& packets = media_.AudioPackets();
        // With 20 ms packets, 100 ms after PLAY gives due 6, that is, packets 0 to 5.
        const int64_t due = elapsedMs / media_.AudioPacketMs() + 1;
        s.audio.nextIndex = std::max(s.audio.nextIndex, due - kMaxCatchUpMs / media_.AudioPacketMs());
        for (; s.audio.nextIndex < due; ++s.audio.nextIndex) {
            const int64_t i = s.audio.nextIndex;
            // With audio the index itself times the packet, so firstTimestamp goes with packet 0.
            const uint32_t ts =
                s.audio.firstTimestamp + static_cast<uint32_t>(i * media_.AudioSamplesPerPacket());
            SendRtp(s, s.audio, media_.AudioPayloadType(), ts,
                    packets[static_cast<size_t>(i % static_cast<int64_t>(packets.size()))]);
        }
    }
    // Called once per pass, after all of this session's packets were passed to the connection.
    if (s.connection) s.connection->Flush();
    // This runs after Flush so that Handed() already counts what the flush took.
    LogQueuedSends(s);
}

void Streamer::LogSent(const Session& s, int64_t index) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Each line holds the loop index of the picture, CLOCK_MONOTONIC in nanoseconds and the
    // session id.
    std::fprintf(sendLog_, "%lld %lld %s\n", static_cast<long long>(index),
                 static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec, s.id.c_str());
    logged_ = true;
}

void Streamer::LogQueuedSends(Session& s) {
    if (s.pendingSends.empty() || !s.connection) return;
    // A connection that stopped taking data keeps its pictures here; the oldest go unlogged.
    constexpr size_t kMaxPending = 256;
    while (s.pendingSends.size() > kMaxPending) s.pendingSends.pop_front();
    const uint64_t handed = s.connection->Handed();
    // Queue ends grow in sending order, so logging stops at the first entry the socket has not yet
    // passed.
    while (!s.pendingSends.empty() && s.pendingSends.front().end <= handed) {
        LogSent(s, s.pendingSends.front().index);
        s.pendingSends.pop_front();
    }
}

int64_t Streamer::SendRtp(Session& s, TrackState& t, int payloadType, uint32_t ts, const RtpPayload& p) {
    // The interleaved frame is '$', the channel, then the RTP packet length as a 16-bit big-endian
    // value. UDP sends the RTP packet alone.
    const size_t off = t.tcp ? 4 : 0;
    const size_t rtpLen = 12 + p.data.size();
    scratch_.resize(off + rtpLen);
    uint8_t* b = scratch_.data();
    if (t.tcp) {
        b[0] = '$';
        b[1] = t.channel;
        b[2] = static_cast<uint8_t>(rtpLen >> 8);
        b[3] = static_cast<uint8_t>(rtpLen);
    }
    uint8_t* h = b + off;
    // 0x80 means RTP version 2 with no padding, no extension and no CSRC entries.
    h[0] = 0x80;
    // The marker bit is the top bit, and the payload type fills the low seven bits.
    h[1] = static_cast<uint8_t>((p.marker ? 0x80 : 0) | (payloadType & 0x7F));
    h[2] = static_cast<uint8_t>(t.seq >> 8);
    h[3] = static_cast<uint8_t>(t.seq);
    h[4] = static_cast<uint8_t>(ts >> 24);
    h[5] = static_cast<uint8_t>(ts >> 16);
    h[6] = static_cast<uint8_t>(ts >> 8);
    h[7] = static_cast<uint8_t>(ts);
    h[8] = static_cast<uint8_t>(t.ssrc >> 24);
    h[9] = static_cast<uint8_t>(t.ssrc >> 16);
    h[10] = static_cast<uint8_t>(t.ssrc >> 8);
    h[11] = static_cast<uint8_t>(t.ssrc);
    std::copy(p.data.begin(), p.data.end(), h + 12);
    // The sequence number advances even for packets that are later dropped, and it wraps at 16
    // bits.
    ++t.seq;
    if (t.tcp) {
        uint64_t end = 0;
        if (s.connection) s.connection->Send(b, off + rtpLen, true, &end);
        // An end of 0 means the connection did not queue the packet, or there is no connection.
        if (end == 0) return -1;
        // If the socket has already taken everything up to end, the picture counts as sent now
        // (0). Otherwise the caller keeps end and waits for it.
        return end <= s.connection->Handed() ? 0 : static_cast<int64_t>(end);
    }
    // A firewall on the way loses every packet, silently.
    if (options_.udpBlocked) return 0;
    // A full socket buffer drops the packet, as a network would.
    const ssize_t n = ::sendto(udpSocket_, b, rtpLen, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&t.dest), sizeof t.dest);
    // A partial or failed sendto counts as a drop.
    return n == static_cast<ssize_t>(rtpLen) ? 0 : -1;
}

}  // namespace kavro::camsim
