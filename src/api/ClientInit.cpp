// Client initialisation from the host's record or file name, and the address check.

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "api/Library.h"
#include "client/ClientHandle.h"
#include "source/RtspHandshake.h"

namespace kavro {

namespace {

static_assert(std::is_trivially_destructible<ClientHandle>::value,
              "Reset re-constructs the handle in place and relies on a no-op destructor");

// Every number 0, every text empty, every pointer none: the defaults of the struct.
void Reset(ClientHandle* h) {
    h->~ClientHandle();
    new (h) ClientHandle();
}

// Copies a text field of at most n bytes that the host may not have terminated; always
// terminates dst, which has room for n bytes. Returns the length copied.
template <size_t N>
size_t CopyText(char (&dst)[N], const char* src, size_t srcSize) {
    size_t len = 0;
    while (len < srcSize && len + 1 < N && src[len] != '\0') {
        dst[len] = src[len];
        ++len;
    }
    dst[len] = '\0';
    return len;
}

// Copies n bytes of a URL component, percent-decoded, always terminating dst.
template <size_t N>
void CopyDecoded(char (&dst)[N], const char* src, size_t n) {
    const std::string decoded = PercentDecode(std::string(src, n));
    CopyText(dst, decoded.c_str(), decoded.size());
}

size_t BoundedLength(const char* s, size_t max) {
    const void* end = std::memchr(s, '\0', max);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - s) : max;
}

}  // namespace

bool InitLiveClient(ClientHandle* h, const KAVRO_CLIENT_RECORD* record) {
    if (!h) return false;
    Reset(h);
    if (!record) return false;

    h->transport = record->transport;
    h->viewOn = record->viewOn;
    h->channel = record->channel;
    h->videoWnd = record->videoWnd;
    h->notifyWnd = record->notifyWnd;
    h->notifyMsg = record->notifyMsg;
    h->userData = record->userData;
    CopyText(h->address, record->address, sizeof(record->address));
    CopyText(h->userName, record->userName, sizeof(record->userName));
    CopyText(h->password, record->password, sizeof(record->password));

    h->state = KAVRO_STATE_CONNECTING;
    h->showMdRegion = 2;
    h->videoWidth = 720;
    h->videoHeight = 576;
    h->fps = 25;
    h->streamBitRate = 512;
    h->audioOn = 0;

    // The address is "host[:port][/path]", optionally as a URL "rtsp://[user[:pass]@]host..."
    // whose credentials serve when the record has none; "[v6 address]" in brackets.
    const char* address = h->address;
    bool scheme = false;
    if (strncasecmp(address, "rtsp://", 7) == 0) {
        address += 7;
        scheme = true;
    }
    const char* pathStart = address + std::strcspn(address, "/?");
    if (scheme) {
        const char* at = nullptr;
        for (const char* p = address; p < pathStart; ++p) {
            if (*p == '@') at = p;
        }
        if (at) {
            const char* colonInUser =
                static_cast<const char*>(std::memchr(address, ':', static_cast<size_t>(at - address)));
            const char* userEnd = colonInUser ? colonInUser : at;
            CopyDecoded(h->urlUser, address, static_cast<size_t>(userEnd - address));
            if (colonInUser)
                CopyDecoded(h->urlPassword, colonInUser + 1, static_cast<size_t>(at - colonInUser - 1));
            address = at + 1;
        }
    }
    CopyText(h->urlPath, address, std::strlen(address));

    const char* hostBegin = address;
    const char* hostEnd;
    const char* colon;
    if (*address == '[') {
        const char* close =
            static_cast<const char*>(std::memchr(address, ']', static_cast<size_t>(pathStart - address)));
        if (!close) return false;
        hostBegin = address + 1;
        hostEnd = close;
        colon = close[1] == ':' ? close + 1 : nullptr;
    } else {
        // Without a scheme the host runs to the first colon, wherever it is, as it always has.
        colon = std::strchr(address, ':');
        if (scheme && colon && colon > pathStart) colon = nullptr;
        hostEnd = colon ? colon : (scheme ? pathStart : address + std::strlen(address));
    }
    const size_t hostLen = static_cast<size_t>(hostEnd - hostBegin);
    CopyText(h->host, hostBegin, hostLen);
    CopyText(h->urlHost, address, static_cast<size_t>((*address == '[' ? hostEnd + 1 : hostEnd) - address));

    uint16_t port = 554;
    if (colon) {
        // Leading digits only, so "554/live" gives 554; kept modulo 2^16 as it is read, which is
        // the 16-bit truncation of the number without ever overflowing.
        port = 0;
        for (const char* p = colon + 1; *p >= '0' && *p <= '9'; ++p) {
            port = static_cast<uint16_t>(port * 10u + static_cast<unsigned>(*p - '0'));
        }
    }
    h->port = port;
    h->controlPort = port;
    h->fullUrl = (scheme || (colon && std::strchr(address, '/'))) ? 1 : 0;

    // A cut-off host name would connect (and authenticate) to some other machine, or none.
    if (scheme && hostLen == 0) return false;
    return hostLen < sizeof(h->host);
}

bool CheckAddress(const char* address, size_t size, std::string* why) {
    const size_t len = BoundedLength(address, size);
    const std::string text(address, len);
    auto fail = [&](const std::string& reason) {
        // Someone who writes user:password@host puts the password here; it must not be echoed.
        const bool quotable = text.find('@') == std::string::npos;
        if (why) *why = (quotable ? "address \"" + text + "\": " : std::string("address: ")) + reason;
        return false;
    };
    const bool scheme = strncasecmp(text.c_str(), "rtsp://", 7) == 0;
    std::string rest = scheme ? text.substr(7) : text;
    const size_t pathStart = rest.find_first_of(scheme ? "/?" : "/");
    const size_t at = rest.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && (pathStart == std::string::npos || at < pathStart)) {
        if (!scheme) return fail("user name and password go in their own fields, or in an rtsp:// URL");
        rest.erase(0, at + 1);
    } else if (!scheme && text.find('@') != std::string::npos) {
        return fail("user name and password go in their own fields, or in an rtsp:// URL");
    }

    std::string host;
    size_t hostEnd;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return fail("an IPv6 address without its closing bracket");
        host = rest.substr(1, close - 1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return fail("the brackets hold no IPv6 address");
        hostEnd = close + 1;
        if (hostEnd < rest.size() && rest[hostEnd] != ':' && rest[hostEnd] != '/' && rest[hostEnd] != '?')
            return fail("an IPv6 address must be followed by a port or a path");
    } else {
        hostEnd = rest.find_first_of(scheme ? ":/?" : ":/");
        host = rest.substr(0, hostEnd);
        for (char ch : host) {
            const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                            ch == '.' || ch == '-' || ch == '_';
            if (!ok) return fail("the host name holds a character that no host name has");
        }
    }
    if (host.empty()) return fail("no host name");
    if (host.size() >= sizeof(ClientHandle::host)) return fail("host name longer than 255 characters");
    if (hostEnd >= rest.size()) return true;
    size_t pathBegin = hostEnd;
    if (rest[hostEnd] == ':') {
        const size_t portEnd = rest.find_first_of("/?", hostEnd + 1);
        const std::string port =
            rest.substr(hostEnd + 1, portEnd == std::string::npos ? std::string::npos : portEnd - hostEnd - 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return fail("the port is not a number");
        const long value = std::stol(port);
        if (value < 1 || value > 65535) return fail("port " + port + " is outside 1-65535");
        if (portEnd == std::string::npos) return true;
        pathBegin = portEnd;
    } else if (!scheme) {
        return fail("a path needs a port before it (host:port/path)");
    }
    for (size_t i = pathBegin; i < rest.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(rest[i]);
        // A blank or control character would end or split the request line.
        if (ch <= 0x20 || ch == 0x7f) return fail("the path holds a blank or control character");
    }
    return true;
}

bool InitFileClient(ClientHandle* h, const char* path, uint32_t window) {
    if (!h) return false;
    Reset(h);
    size_t pathLen = 0;
    if (path) {
        pathLen = BoundedLength(path, sizeof(h->filePath));
        CopyText(h->filePath, path, pathLen);
    }
    h->isFile = 1;
    h->viewOn = 1;
    h->audioOn = 1;
    h->videoWnd = window;
    h->audioPlayerClosed = 0;
    h->videoWidth = 1280;
    h->videoHeight = 1080;
    h->fps = 30;
    h->streamBitRate = 2048;
    // A shortened path would name a different file.
    return path != nullptr && pathLen < sizeof(h->filePath);
}

}  // namespace kavro
