/*
 * Sends single commands to a client's control port and checks the camera's answers: pan/tilt,
 * video parameters, motion-detection regions and switching, and alarm stop. Each public function
 * builds its text in a Request and hands it to Exchange. Exchange connects, sends and receives
 * through MctpExchange, and turns any failure into a ReportFailure entry. The reply is then read
 * line by line with TextCursor and ScanValues. Public functions return 1 on success and 0 on any
 * failure, null arguments included. Region tables the camera supplies or confirms are also copied
 * into client->mdRegions under mdLock, the lock the event receiver takes when it writes the same
 * rectangles.
 */
#include "control/MctpCommands.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/ClientHandle.h"
#include "control/MctpTransport.h"
#include "control/Scanner.h"
#include "control/TextCursor.h"
#include "platform/Log.h"

namespace kavro {

namespace {

// The first value is the operation and the second the channel. kMdLine is one such value line,
// used both to build and to read region lines.
constexpr char kMdTemplate[] = "CMD:MD MCTP/1.0 CS\n@%d@%d@%d@%d@%d@%d@%d@%d\nEND\n";
constexpr char kVctrlTemplate[] = "CMD:VCTRL MCTP/1.0 CS\n@%d@%d@%d@%d@%d@\nEND\n";
constexpr char kMdLine[] = "@%d@%d@%d@%d@%d@%d@%d@%d\n";

// Operation codes sent as the first value of MD and VCTRL lines.
enum MdOperation { kMdWrite = 1, kMdRead = 2, kMdStart = 3, kMdStop = 4 };
enum VctrlOperation { kVctrlRead = 1, kVctrlWrite = 2 };
constexpr int kAlarmStop = 1;

struct Request {
    char text[kMctpRequestMax];
    size_t length = 0;
    bool ok = true;

    // Appends printf-style; a request that would not fit is marked failed rather than cut.
    template <typename... Args>
    void Append(const char* format, Args... args) {
        // A failed request stays failed and later appends add nothing, so Exchange reports it
        // instead of sending a cut request.
        if (!ok) return;
        int n = snprintf(text + length, sizeof text - length, format, args...);
        // snprintf returns the length it would have written. A value at or above the room left
        // means truncation: 10 bytes left and 12 needed fails.
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - length) {
            ok = false;
            return;
        }
        length += static_cast<size_t>(n);
    }
    // Fixed text goes through "%s", never as the format itself.
    void Append(const char* text) { Append("%s", text); }
};

// "PTZ" of "CMD:PTZ MCTP/1.0 ...".
std::string CommandName(const Request& request) {
    // Skips "CMD:" and reads up to a space or newline. A request of four bytes or fewer is named
    // "command".
    const char* begin = request.text + 4;
    const char* end = begin;
    while (end < request.text + request.length && *end != ' ' && *end != '\n') ++end;
    return request.length > 4 ? std::string(begin, end) : std::string("command");
}

// Records why a command failed; always 0, the result of the failed command.
int Refused(ClientHandle* client, const Request& request, int32_t code, const std::string& why) {
    // Builds a message such as "command PTZ to host:port: why". It returns 0 so callers can return
    // it directly as their failure.
    ReportFailure(client, code,
                  "command " + CommandName(request) + " to " + client->host + ":" +
                      std::to_string(client->controlPort) + ": " + why);
    return 0;
}

bool Exchange(ClientHandle* client, const MctpTimeouts& t, const Request& request, MctpReply& reply) {
    // A request that did not fit is reported as a local error without connecting.
    if (!request.ok) return Refused(client, request, KAVRO_ERR_LOCAL, "the request does not fit");
    if (MctpExchange(client->host, sizeof client->host, client->controlPort, t, request.text, request.length,
                     reply))
        return true;
    // failedStep names the stage that failed. Without one, the message uses "exchange".
    const std::string step = reply.failedStep ? reply.failedStep : "exchange";
    if (step == "resolve") return Refused(client, request, KAVRO_ERR_RESOLVE, "host not found");
    if (step == "socket") return Refused(client, request, KAVRO_ERR_LOCAL, "cannot create a socket");
    // EAGAIN and EWOULDBLOCK count as time-outs along with ETIMEDOUT. An error of 0 is reported as
    // the connection being closed.
    const bool timedOut = reply.error == ETIMEDOUT || reply.error == EAGAIN || reply.error == EWOULDBLOCK;
    if (timedOut) return Refused(client, request, KAVRO_ERR_TIMEOUT, step + ": timed out");
    if (reply.error == 0) return Refused(client, request, KAVRO_ERR_REFUSED, step + ": connection closed");
    return Refused(client, request, KAVRO_ERR_REFUSED, step + ": " + ErrorText(reply.error));
}

// A reply that arrived but does not say yes.
int Rejected(ClientHandle* client, const Request& request, const MctpReply& reply) {
    // An empty reply means the connection closed before any answer. Any other reply that fails the
    // checks counts as the camera refusing.
    if (reply.length == 0)
        return Refused(client, request, KAVRO_ERR_REFUSED, "connection closed without a reply");
    return Refused(client, request, KAVRO_ERR_SERVER, "the camera did not accept it");
}

// Line count must match; the header line is skipped; line 2 must convert to count values.
bool ReadValueLine(const MctpReply& reply, int lines, const char* lineTemplate, int32_t* values, int count) {
    TextCursor cursor;
    InitCursor(cursor, reply.text);
    // The count includes the header and END, so a three-line reply has a single value line.
    if (CountLines(cursor) != lines) return false;
    char line[kLineBufferSize];
    if (!ReadLine(cursor, line, sizeof line) || !ReadLine(cursor, line, sizeof line)) return false;
    return ScanValues(line, lineTemplate, values, count) == count;
}

// Reply of the commands that change something: 3 lines, status (third value) 1.
bool SetTypeReplyOk(const MctpReply& reply, const char* lineTemplate, int count) {
    // Room for eight values, the most any template here reads. The status is the third value: a
    // line starting "@1@0@1" passes.
    int32_t values[8] = {};
    return ReadValueLine(reply, 3, lineTemplate, values, count) && values[2] == 1;
}

int MdControl(ClientHandle* client, int operation) {
    Request r;
    // Start and stop carry only the operation and the channel; the other six values are 0.
    r.Append(kMdTemplate, operation, client->channel, 0, 0, 0, 0, 0, 0);
    MctpReply reply;
    if (!Exchange(client, kCommandTimeouts, r, reply)) return 0;
    return SetTypeReplyOk(reply, kMdLine, 8) ? 1 : Rejected(client, r, reply);
}

}  // namespace

int PtzCommand(ClientHandle* client, int32_t a, int32_t b) {
    if (!client) return 0;
    Request r;
    // This header has no "CS" after the version, and the reply is not read: any exchange that
    // completes counts as success.
    r.Append("CMD:PTZ MCTP/1.0\n@%d@%d@%d\nEND\n", client->channel, a, b);
    MctpReply reply;
    return Exchange(client, kPtzTimeouts, r, reply) ? 1 : 0;
}

int SetVideoParams(ClientHandle* client, int32_t x, int32_t y, int32_t z) {
    if (!client) return 0;
    Request r;
    // Only the low 8 bits of each value are sent: 300 goes as 44, and -1 as 255.
    r.Append(kVctrlTemplate, kVctrlWrite, client->channel, x & 0xFF, y & 0xFF, z & 0xFF);
    MctpReply reply;
    if (!Exchange(client, kCommandTimeouts, r, reply)) return 0;
    return SetTypeReplyOk(reply, "@%d@%d@%d@\n", 3) ? 1 : Rejected(client, r, reply);
}

int GetVideoParams(ClientHandle* client, uint8_t* px, uint8_t* py, uint8_t* pz) {
    if (!client || !px || !py || !pz) return 0;
    Request r;
    r.Append(kVctrlTemplate, kVctrlRead, client->channel, 0, 0, 0);
    MctpReply reply;
    int32_t v[5] = {};
    if (!Exchange(client, kCommandTimeouts, r, reply)) return 0;
    // The outputs are written only after the reply parses. They take the third to fifth values,
    // low byte each.
    if (!ReadValueLine(reply, 3, "@%d@%d@%d@%d@%d@\n", v, 5)) return Rejected(client, r, reply);
    *px = static_cast<uint8_t>(v[2] & 0xFF);
    *py = static_cast<uint8_t>(v[3] & 0xFF);
    *pz = static_cast<uint8_t>(v[4] & 0xFF);
    return 1;
}

int GetMdInfo(ClientHandle* client, void* table) {
    if (!client || !table) return 0;
    Request r;
    r.Append(kMdTemplate, kMdRead, client->channel, 0, 0, 0, 0, 0, 0);
    MctpReply reply;
    if (!Exchange(client, kCommandTimeouts, r, reply)) return 0;
    TextCursor cursor;
    InitCursor(cursor, reply.text);
    // Eighteen lines: the header, one line per region 0..15, and END.
    if (CountLines(cursor) != 18) return Rejected(client, r, reply);
    char line[kLineBufferSize];
    if (!ReadLine(cursor, line, sizeof line) || !strstr(line, "CMD:MD MCTP/1.0"))
        return Rejected(client, r, reply);
    // Converted into a local table first: a reply that fails half-way leaves the caller's table alone.
    MdRegionTable t = {};
    // Lines are taken in order as regions 0..15, and the region number in each line (its third
    // value) is not checked. The fourth value's low byte gives enable; the fifth to eighth give
    // the rectangle.
    for (int i = 0; i < 16; ++i) {
        int32_t v[8] = {};
        if (!ReadLine(cursor, line, sizeof line) || ScanValues(line, kMdLine, v, 8) != 8)
            return Rejected(client, r, reply);
        t.enable[i] = static_cast<uint8_t>(v[3] & 0xFF);
        for (int k = 0; k < 4; ++k) t.rect[i][k] = v[4 + k];
    }
    // table is read as an MdRegionTable, so the caller's area must hold at least
    // sizeof(MdRegionTable) bytes.
    memcpy(table, &t, sizeof t);
    {
        // The cached copy is replaced under mdLock, which motion events also take when they write
        // single rectangles.
        std::lock_guard<std::mutex> g(client->mdLock);
        memcpy(&client->mdRegions, &t, sizeof t);
    }
    return 1;
}

int SaveMdInfo(ClientHandle* client, const void* table) {
    if (!client || !table) return 0;
    MdRegionTable t;
    // A local copy is the one source for both the request and the cached table.
    memcpy(&t, table, sizeof t);
    Request r;
    // All sixteen region lines go into one request. If they exceed kMctpRequestMax, the command
    // fails locally.
    r.Append("CMD:MD MCTP/1.0 CS\n");
    for (int i = 0; i < 16; ++i)
        r.Append(kMdLine, kMdWrite, client->channel, i, static_cast<int>(t.enable[i]), t.rect[i][0],
                 t.rect[i][1], t.rect[i][2], t.rect[i][3]);
    r.Append("END\n");
    MctpReply reply;
    // Uses kSaveMdTimeouts rather than kCommandTimeouts.
    if (!Exchange(client, kSaveMdTimeouts, r, reply)) return 0;
    if (!SetTypeReplyOk(reply, kMdLine, 8)) return Rejected(client, r, reply);
    {
        std::lock_guard<std::mutex> g(client->mdLock);
        // The cache changes only after the camera confirms with status 1.
        memcpy(&client->mdRegions, &t, sizeof t);
    }
    return 1;
}

int StartMd(ClientHandle* client) {
    if (!client) return 0;
    // mdEnabled is set before sending and keeps its value even when the command fails.
    client->mdEnabled = 1;
    return MdControl(client, kMdStart);
}

int StopMd(ClientHandle* client) {
    if (!client) return 0;
    client->mdEnabled = 0;
    return MdControl(client, kMdStop);
}

int StopAlarm(ClientHandle* client, int32_t value) {
    if (!client) return 0;
    Request r;
    // kAlarmStop, then the caller's value.
    r.Append("CMD:ALARM MCTP/1.0 CS\n@%d@%d\nEND\n", kAlarmStop, value);
    MctpReply reply;
    if (!Exchange(client, kCommandTimeouts, r, reply)) return 0;
    // The reply must be three lines whose second has status 1 as its third value.
    return SetTypeReplyOk(reply, "@%d@%d@%d\n", 3) ? 1 : Rejected(client, r, reply);
}

}  // namespace kavro
