#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kavro {

// Response value of an RFC 2069 style Digest Authorization header:
// MD5(MD5(user:realm:password) ":" nonce ":" MD5(method:uri)), each digest as lower-case hex.
// Writes 33 bytes (never more than 256) into out and returns out; returns nullptr and writes
// nothing when any argument is missing.
char* DigestResponse(const char* userName, const char* realm, const char* password, char* out,
                     const char* nonce, const char* method, const char* uri);

enum class AuthScheme { kNone, kBasic, kDigest };
enum class DigestAlgorithm { kMd5, kMd5Sess, kSha256, kSha256Sess };

// One challenge of a WWW-Authenticate header.
struct AuthChallenge {
    AuthScheme scheme = AuthScheme::kNone;
    std::string realm;
    std::string nonce;
    std::string opaque;
    DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
    bool algorithmGiven = false;
    bool qop = false;          // the server asked for qop=auth
    bool unsupported = false;  // an unknown algorithm, or qop values without "auth"
    bool stale = false;
};

// The challenges of one header value; a value may hold several ("Basic realm=x, Digest ...").
// Schemes other than Basic and Digest and Digest algorithms other than MD5, MD5-sess, SHA-256
// and SHA-256-sess come back with scheme kNone.
std::vector<AuthChallenge> ParseChallenges(const std::string& value);

// The strongest challenge the client can answer among all header values: Digest SHA-256 before
// Digest MD5 before Basic. false when none can be answered.
bool ChooseChallenge(const std::vector<const std::string*>& values, AuthChallenge* out);

// Hex digest (lower case) of data under the algorithm's hash (MD5 or SHA-256).
std::string DigestHex(DigestAlgorithm algorithm, const std::string& data);

// Standard base64 with padding.
std::string Base64Encode(const std::string& data);

// Answers a server's challenges for one connection.
class RtspAuthenticator {
public:
    void SetCredentials(const std::string& user, const std::string& password);
    // Takes the challenges of a 401 reply. false when answering cannot help: nothing the client
    // can answer, or the server refused the answer to this very challenge (same nonce, not stale).
    bool OnChallenge(const std::vector<const std::string*>& values);
    bool Active() const { return challenge_.scheme != AuthScheme::kNone; }
    const AuthChallenge& Challenge() const { return challenge_; }
    // The Authorization header line (with CRLF) for a request, or "" before any challenge.
    // `presentationUrl` is hashed by the answer to a challenge without qop, as cameras expect it;
    // with qop the request's own URI is (RFC 2617).
    std::string Header(const std::string& method, const std::string& requestUri,
                       const std::string& presentationUrl);
    // Client nonce of the qop answers; random unless set (tests).
    std::string cnonce;

private:
    std::string user_;
    std::string password_;
    AuthChallenge challenge_;
    uint32_t nonceCount_ = 0;
    bool answered_ = false;  // an Authorization for the current challenge was sent
};

}  // namespace kavro
