// WWW-Authenticate values as servers send them, and the answers built from them.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "source/Digest.h"

using namespace kavro;

namespace {

bool IsHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Header values separated by NULs; the first two pieces are user and password.
    std::string text(reinterpret_cast<const char*>(in.Rest()), in.RestSize());
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size() && parts.size() < 8) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    while (parts.size() < 3) parts.emplace_back();
    std::vector<const std::string*> values;
    for (size_t i = 2; i < parts.size(); ++i) values.push_back(&parts[i]);

    for (const std::string* v : values) {
        for (const AuthChallenge& c : ParseChallenges(*v)) {
            if (c.scheme == AuthScheme::kDigest && c.nonce.empty()) abort();
        }
    }
    RtspAuthenticator auth;
    auth.SetCredentials(parts[0], parts[1]);
    auth.cnonce = "0a4f113b";
    if (!auth.OnChallenge(values)) return 0;
    for (const char* method : {"DESCRIBE", "SETUP", "PLAY"}) {
        const std::string header =
            auth.Header(method, "rtsp://10.0.0.1/live/trackID=1", "rtsp://10.0.0.1/live");
        if (header.compare(0, 15, "Authorization: ") != 0 || header.size() < 17 ||
            header.compare(header.size() - 2, 2, "\r\n") != 0)
            abort();
        // Whatever the server sent, the answer stays one header line.
        if (header.find_first_of("\r\n") != header.size() - 2) abort();
        // The response is found by its name, unless some other value holds that name too.
        const AuthChallenge& c = auth.Challenge();
        const bool plain = (parts[0] + c.realm + c.nonce + c.opaque).find("response") == std::string::npos;
        if (c.scheme == AuthScheme::kDigest && plain) {
            // The last one: a user name may hold the same text (it is sent as it is, as ever).
            const size_t r = header.rfind(", response=\"");
            if (r == std::string::npos) abort();
            const std::string response = header.substr(r + 12, header.find('"', r + 12) - r - 12);
            const bool sha = auth.Challenge().algorithm == DigestAlgorithm::kSha256 ||
                             auth.Challenge().algorithm == DigestAlgorithm::kSha256Sess;
            if (response.size() != (sha ? 64u : 32u) || !IsHex(response)) abort();
        }
    }
    // Once answered, the same challenge is refused unless it is stale.
    if (auth.OnChallenge(values) && !auth.Challenge().stale) abort();
    return 0;
}
