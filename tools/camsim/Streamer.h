#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MediaCache.h"
#include "Options.h"
#include "Session.h"

namespace kavro::camsim {

// The one media thread: paces every playing session through the cached loop, stamping RTP
// headers (sequence numbers and time stamps run on across loop turns) and sending over UDP or
// interleaved on the session's RTSP connection.
class Streamer {
public:
    // sendLog (may be null) gets one line per picture whose last packet a session handed to
    // its socket; the caller keeps it open until the streamer has stopped.
    Streamer(const Options& options, const MediaCache& media, int udpSocket, std::FILE* sendLog = nullptr);
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    void Start();
    void Stop();
    void Add(const std::shared_ptr<Session>& session);
    // After it returns nothing more is sent for the session.
    void Remove(const Session* session);

private:
    void Run();
    void Pump(Session& s, std::chrono::steady_clock::time_point now);
    // -1: dropped; 0: the socket took it; otherwise the connection's queue end behind it.
    int64_t SendRtp(Session& s, TrackState& t, int payloadType, uint32_t timestamp, const RtpPayload& p);
    void LogSent(const Session& s, int64_t index);
    void LogQueuedSends(Session& s);

    const Options& options_;
    const MediaCache& media_;
    const int udpSocket_;
    std::FILE* const sendLog_;
    // With the bar code every session follows one schedule that starts here.
    const std::chrono::steady_clock::time_point epoch_;
    bool logged_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Session>> sessions_;
    bool stop_ = false;
    std::thread thread_;
    std::vector<uint8_t> scratch_;
};

}  // namespace kavro::camsim
