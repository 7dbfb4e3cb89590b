#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro {

// Status line of an RTSP reply: "RTSP/1.0 404 Not Found" gives 404 and "Not Found". code 0 when
// the text does not start with a status line.
struct RtspStatus {
    int code = 0;
    std::string reason;
};
RtspStatus ParseRtspStatus(const char* reply, size_t length);

// The authentication challenges of a reply as a user reads them: `Digest realm "IP Camera"`,
// several joined by ", "; empty when there is none. Nonces and other parameters are left out.
std::string DescribeChallenges(const char* reply, size_t length);

// KAVRO_ERR_* of a step the server answered with `status` (not 200).
int32_t ReasonOfStatus(int status);

// KAVRO_ERR_* and the words for a socket failure (errno value) while connecting or talking to
// the server; ETIMEDOUT, EAGAIN and EWOULDBLOCK are time-outs.
int32_t ReasonOfSocketError(int error);
std::string DescribeSocketError(int error);

// "5 s", or "300 ms" for times that are not whole seconds.
std::string DescribeDuration(uint32_t ms);

// One line for a step the server refused, e.g.
// `DESCRIBE rtsp://10.1.2.3:554/0: 401 Unauthorized (Digest realm "IP Camera")`.
// `reply` is what came back; a reply without a status line is described as such.
std::string StatusFailureLine(const char* step, const char* url, const char* reply, size_t length);

}  // namespace kavro
