/*
 * Runs the camera's event channel. Register opens a connection, sends the session identifier and
 * checks the camera's three-line answer. Thread then sends a keep-alive every keepAlivePeriodMs
 * and appends whatever arrives to held_. Parse, also reached through Feed, cuts each complete
 * message from "CMD" through "END\n" out of that buffer and hands it to HandleMessage, which
 * passes it to HandleMotion or HandleAlarm. Those update the client's motion fields and post
 * notifications, held back within kRepeatGapMs unless the motion bits change. Stop or the
 * destructor ends the thread by setting stopRequested and shutting the socket down before joining.
 */
#include "control/CEventReceiver2.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/ClientHandle.h"
#include "control/Scanner.h"
#include "control/TextCursor.h"
#include "platform/Tick.h"

namespace kavro {

namespace {

// The length leaves out the terminating NUL, so only the message text goes on the wire.
constexpr char kKeepAlive[] = "CMD:ALIVE MCTP/1.0 CS\nEND\n";
constexpr size_t kKeepAliveLength = sizeof kKeepAlive - 1;

// First occurrence of needle in the first length bytes of text (which may hold NULs), or -1.
long Find(const char* text, size_t length, const char* needle) {
    // memcmp rather than strstr, so NUL bytes in received data do not end the search early. An
    // empty needle, or text shorter than the needle, gives -1.
    size_t n = strlen(needle);
    if (n == 0 || length < n) return -1;
    for (size_t i = 0; i + n <= length; ++i)
        if (text[i] == needle[0] && memcmp(text + i, needle, n) == 0) return static_cast<long>(i);
    return -1;
}

// Start of the last occurrence, found by searching again just past each hit. In "CMDxCMD" the
// first search finds 0; the second, over the 6 bytes from offset 1, finds 3, so found becomes 4.
// Gives -1 when there is none.
long FindLast(const char* text, size_t length, const char* needle) {
    long found = -1;
    for (long at; (at = Find(text + found + 1, length - static_cast<size_t>(found + 1), needle)) >= 0;)
        found += at + 1;
    return found;
}

// True for the first event (have false) or when more than gap ms have passed. Unsigned subtraction
// stays right across a wrap of the tick: last 0xFFFFFF00 and now 0x100 give 512, which is more
// than 500.
bool Elapsed(bool have, uint32_t last, uint32_t now, uint32_t gap) { return !have || now - last > gap; }

}  // namespace

CEventReceiver2::CEventReceiver2(ClientHandle* c, Notifier notify) : client(c), notify_(notify) {
    // The buffer is a valid empty string before the thread's first ResetState.
    held_[0] = '\0';
}

CEventReceiver2::~CEventReceiver2() {
    // Shutdown ends a blocked receive, so Join need not wait for the receive time-out. The socket
    // is closed only after Join, when the thread can no longer use it.
    stopRequested = 1;
    eventSocket.sock.Shutdown();
    Join();
    CloseCommandSocket(eventSocket);
}

bool CEventReceiver2::Register(const char* sessionId) {
    // Cleared first so a refused call leaves no earlier result. It is set again only when a reply
    // actually arrives.
    foreignReply = false;
    if (!client || !sessionId || IsRunning()) return false;
    // An earlier, finished thread is collected and its connection closed before a new one opens.
    // Clearing stopRequested keeps the new thread from ending at once.
    Join();
    CloseCommandSocket(eventSocket);
    stopRequested = 0;
    // The identifier goes into a line of its own: nothing in it may start another line.
    for (const char* p = sessionId; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20) return false;
    char request[kMctpRequestMax];
    int n = snprintf(request, sizeof request, "CMD:ALIVE MCTP/1.0 CS\n@%s@%d\nEND\n", sessionId,
                     static_cast<int>(client->channel));
    // A request that kMctpRequestMax would truncate is refused rather than sent cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof request) return false;

    // The connection uses the registration time-outs. The event loop's receive time-out replaces
    // them only once the answer checks out.
    if (!MctpConnect(eventSocket, client->host, sizeof client->host, client->port,
                     kEventRegistrationTimeouts))
        return false;
    MctpReply reply;
    bool ok = MctpSendReceive(eventSocket, request, static_cast<size_t>(n), reply);
    if (ok) {
        // The camera's replies start with a line naming the protocol: "CMD:ALIVE MCTP/1.0".
        const char* lineEnd = std::strchr(reply.text, '\n');
        const size_t firstLine =
            lineEnd ? static_cast<size_t>(lineEnd - reply.text) : std::strlen(reply.text);
        // True when the answer is empty, holds a NUL before its reported length, or has no "MCTP/"
        // in its first line, as with an RTSP status line such as "RTSP/1.0 400 Bad Request".
        foreignReply = reply.length == 0 || static_cast<size_t>(reply.length) != std::strlen(reply.text) ||
                       !memmem(reply.text, firstLine, "MCTP/", 5);
    }
    if (ok) {
        TextCursor cursor;
        InitCursor(cursor, reply.text);
        char line[kLineBufferSize];
        int32_t v[3] = {};
        // Accepted only as exactly three lines whose second reads three values with the third
        // non-zero: "@1@0@5" passes, "@1@0@0" fails.
        ok = CountLines(cursor) == 3 && ReadLine(cursor, line, sizeof line) &&
             ReadLine(cursor, line, sizeof line) && ScanValues(line, "@%d@%d@%d\n", v, 3) == 3 && v[2] != 0;
    }
    if (ok) {
        ok = eventSocket.sock.SetRecvTimeout(kEventReceiveTimeoutMs);
        // The time-out is recorded too. With it, Recv fails with EAGAIN about once a second, so
        // the thread can check stopRequested and keep-alive timing.
        eventSocket.receiveTimeoutMs = static_cast<int>(kEventReceiveTimeoutMs);
    }
    // Any failure closes the connection, so only a registered socket stays open for Start.
    if (!ok) CloseCommandSocket(eventSocket);
    return ok;
}

int CEventReceiver2::Stop() {
    // Same order as the destructor. It always returns 0.
    stopRequested = 1;
    WakeUp();
    Join();
    CloseCommandSocket(eventSocket);
    return 0;
}

// Shutdown, not close: the descriptor stays open until Stop closes it after Join.
void CEventReceiver2::WakeUp() { eventSocket.sock.Shutdown(); }

// Each run starts with an empty buffer and no earlier notification, so the first motion or alarm
// event is always reported.
void CEventReceiver2::ResetState() {
    heldCount_ = 0;
    held_[0] = '\0';
    haveMdTick_ = haveAlarmTick_ = false;
    lastMdTick_ = lastAlarmTick_ = 0;
}

void* CEventReceiver2::Thread() {
    ThreadStarted();
    ResetState();
    bool aliveSent = false;
    uint32_t lastAliveTick = 0;
    while (!stopRequested) {
        uint32_t now = GetTick();
        // The keep-alive goes out on the first pass and then every keepAlivePeriodMs. A send that
        // writes less than the whole message ends the thread.
        if (!aliveSent || now - lastAliveTick >= keepAlivePeriodMs) {
            if (eventSocket.sock.Send(kKeepAlive, kKeepAliveLength) != static_cast<int>(kKeepAliveLength))
                break;
            aliveSent = true;
            lastAliveTick = GetTick();
        }
        // Parse always leaves room: a buffer that fills without a complete message is emptied there.
        int n = eventSocket.sock.Recv(held_ + heldCount_, kHeldMax - 1 - heldCount_);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // receive time-out: loop on
            break;
        }
        // The camera closed the connection; passing on would only spin until the next keep-alive fails.
        if (n == 0) break;
        heldCount_ += static_cast<size_t>(n);
        // The tick is taken after the receive. false, from an alarm message of the wrong line
        // count, ends the thread.
        if (!Parse(GetTick())) break;
    }
    return nullptr;
}

bool CEventReceiver2::Feed(const char* data, size_t length, uint32_t now) {
    while (length > 0) {
        // Room is at least 1 because Parse never leaves the buffer full, so each pass copies
        // something and the loop ends. 10000 bytes into an empty buffer go in as 4095 first.
        size_t room = kHeldMax - 1 - heldCount_;
        size_t n = length < room ? length : room;
        memcpy(held_ + heldCount_, data, n);
        heldCount_ += n;
        data += n;
        length -= n;
        if (!Parse(now)) return false;
    }
    return true;
}

bool CEventReceiver2::Parse(uint32_t now) {
    bool keepGoing = true;
    while (heldCount_ > 0) {
        // The terminator lets the handlers treat the buffer as a C string. heldCount_ is at most
        // kHeldMax - 1, so the index stays inside held_.
        held_[heldCount_] = '\0';
        long cmd = Find(held_, heldCount_, "CMD");
        long end = Find(held_, heldCount_, "END\n");
        // Without both markers the message is not complete yet and waits for more bytes.
        if (cmd < 0 || end < 0) break;
        size_t consumed = static_cast<size_t>(end) + 4;
        // When "END\n" comes before the first "CMD", the bytes through it belong to no message and
        // are dropped unhandled.
        if (end > cmd) {
            // The message runs from "CMD" through "END\n"; terminate it in place while it is handled.
            char saved = held_[consumed];
            held_[consumed] = '\0';
            keepGoing = HandleMessage(held_ + cmd, now);
            // Restoring the byte keeps the start of the next message intact.
            held_[consumed] = saved;
        }
        // The handled bytes are removed even after a false result. Whatever follows stays for a
        // later call.
        memmove(held_, held_ + consumed, heldCount_ - consumed);
        heldCount_ -= consumed;
        if (!keepGoing) break;
    }
    // With heldCount_ 4095 and the last "CMD" at 4000, its 95 bytes are kept. A "CMD" at 0 fills
    // the whole buffer and can never complete, so everything is dropped. Either way the next Recv
    // has room.
    if (heldCount_ == kHeldMax - 1) {
        // Full without a complete message: keep only a message that may still be arriving.
        long last = FindLast(held_, heldCount_, "CMD");
        size_t keep = last > 0 ? heldCount_ - static_cast<size_t>(last) : 0;
        memmove(held_, held_ + heldCount_ - keep, keep);
        heldCount_ = keep;
    }
    held_[heldCount_] = '\0';
    return keepGoing;
}

bool CEventReceiver2::HandleMessage(const char* message, uint32_t now) {
    // Motion is tested first and may appear anywhere in the message. Motion never ends the
    // channel; only an alarm can.
    if (strstr(message, "CMD:MD")) {
        HandleMotion(message, now);
        return true;
    }
    if (strstr(message, "CMD:ALARM")) return HandleAlarm(message, now);
    return true;  // keep-alive replies and anything else
}

void CEventReceiver2::HandleMotion(const char* message, uint32_t now) {
    TextCursor cursor;
    InitCursor(cursor, message);
    int lines = CountLines(cursor);
    // Three to eighteen lines: the header, up to sixteen region lines, and END. Other counts are
    // ignored.
    if (lines < 3 || lines > 18) return;
    char line[kLineBufferSize];
    ReadLine(cursor, line, sizeof line);
    uint32_t bits = 0;
    // A line is skipped unless it yields eight values with the second 1 and the third, the region,
    // in 0..15. "@0@1@3@10@20@30@40@0" sets bit 3 and region 3's rectangle to 10,20,30,40.
    for (int i = 0; i < lines - 2; ++i) {
        if (!ReadLine(cursor, line, sizeof line)) break;
        int32_t v[8] = {};
        if (ScanValues(line, "@%d@%d@%d@%d@%d@%d@%d@%d\n", v, 8) != 8 || v[1] != 1 || v[2] < 0 || v[2] > 15)
            continue;
        int r = v[2];
        bits |= 1u << r;
        client->mdTicks[r] = now;
        {
            // This is the lock GetMdInfo and SaveMdInfo take when they replace the whole table.
            std::lock_guard<std::mutex> g(client->mdLock);
            for (int k = 0; k < 4; ++k) client->mdRegions.rect[r][k] = v[3 + k];
        }
    }
    // A changed set of regions, empty included, is always reported. The same set is repeated only
    // after more than kRepeatGapMs: 300 ms after the last notification it is dropped, 600 ms after
    // it is sent.
    if (bits != client->mdState.load() || Elapsed(haveMdTick_, lastMdTick_, now, kRepeatGapMs)) {
        client->mdState = bits;
        lastMdTick_ = now;
        haveMdTick_ = true;
        if (notify_) notify_(client, KAVRO_CODE_MOTION, static_cast<int32_t>(bits));
    }
}

bool CEventReceiver2::HandleAlarm(const char* message, uint32_t now) {
    TextCursor cursor;
    InitCursor(cursor, message);
    // Any line count but three ends the channel. A second line that does not parse, or whose first
    // value is not 2, is only ignored.
    if (CountLines(cursor) != 3) return false;
    char line[kLineBufferSize];
    ReadLine(cursor, line, sizeof line);
    ReadLine(cursor, line, sizeof line);
    int32_t v[2] = {};
    if (ScanValues(line, "@%d@%d\n", v, 2) == 2 && v[0] == 2 &&
        Elapsed(haveAlarmTick_, lastAlarmTick_, now, kRepeatGapMs)) {
        lastAlarmTick_ = now;
        haveAlarmTick_ = true;
        if (notify_) notify_(client, KAVRO_CODE_ALARM, v[1]);
    }
    return true;
}

}  // namespace kavro
