/*
 * Parses the authentication challenges an RTSP server sends and builds the Authorization header
 * that answers them. ChallengeReader turns each header value into a list of challenges.
 * ChooseChallenge keeps the strongest usable one: Digest with SHA-256, then Digest with MD5, then
 * Basic. RtspAuthenticator holds that challenge with the credentials, a nonce count and a client
 * nonce. OnChallenge must come before Header, since Header writes nothing until a usable challenge
 * is stored, and OnChallenge reads the answered flag that Header sets to tell a refusal from a
 * fresh challenge.
 */
#include "source/Digest.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "codec/Sha256.h"
#include "source/Md5.h"

namespace kavro {

namespace {

// Hashes the parts joined with ':' using MD5 and puts the 32 hex characters and a terminator into
// out.
void HexOfJoined(const char* const* parts, int count, char out[33]) {
    Md5 md5;
    for (int i = 0; i < count; ++i) {
        if (i > 0) md5.Update(":", 1);
        md5.Update(parts[i], std::strlen(parts[i]));
    }
    uint8_t digest[16];
    md5.Final(digest);
    Md5ToHex(digest, out);
}

// Lowercase hex, two digits per byte, high nibble first; for example 0xA5 becomes "a5".
std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

bool EqualNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Reads the challenge list of RFC 7235: scheme [token68 | param=value *("," param=value)] and
// further challenges after a comma.
class ChallengeReader {
public:
    explicit ChallengeReader(const std::string& s) : s_(s) {}

    // A scheme token returned by ReadParameters starts the next challenge without being read
    // again.
    std::vector<AuthChallenge> ReadAll() {
        std::vector<AuthChallenge> out;
        std::string scheme;
        SkipSeparators();
        while (pos_ < s_.size()) {
            if (scheme.empty()) scheme = Token();
            if (scheme.empty()) {
                ++pos_;  // a character that starts nothing: skip it
                SkipSeparators();
                continue;
            }
            AuthChallenge c;
            std::string next = ReadParameters(&c);
            Finish(scheme, &c);
            out.push_back(std::move(c));
            scheme = next;
        }
        return out;
    }

private:
    void SkipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    void SkipSeparators() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == ',')) ++pos_;
    }
    // Returns an empty string when the current character is not a token character, and the
    // position does not move.
    std::string Token() {
        size_t b = pos_;
        while (pos_ < s_.size() && IsTokenChar(s_[pos_])) ++pos_;
        return s_.substr(b, pos_ - b);
    }
    // A quoted value drops its quotes and keeps the character after each backslash; an unclosed
    // quote runs to the end of the text. An unquoted value stops at a comma or a blank.
    std::string Value() {
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == '"') {
            std::string v;
            for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_) {
                if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
                v += s_[pos_];
            }
            if (pos_ < s_.size()) ++pos_;
            return v;
        }
        size_t b = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ' ' && s_[pos_] != '\t') ++pos_;
        return s_.substr(b, pos_ - b);
    }

    // Parameters up to the next challenge; returns that challenge's scheme ("" at the end).
    std::string ReadParameters(AuthChallenge* c) {
        for (;;) {
            SkipSeparators();
            if (pos_ >= s_.size()) return "";
            // An empty name means a stray character, which is stepped over so the loop always
            // moves forward.
            std::string name = Token();
            if (name.empty()) {
                ++pos_;
                continue;
            }
            SkipBlanks();
            // A token not followed by '=' starts the next challenge.
            if (pos_ >= s_.size() || s_[pos_] != '=') return name;
            ++pos_;
            std::string value = Value();
            Take(name, value, c);
        }
    }

    // Unknown parameter names are ignored, and the last of a repeated name wins. An unknown
    // algorithm, or a qop list without "auth", marks the challenge unsupported, and Finish then
    // gives it no scheme.
    static void Take(const std::string& name, const std::string& value, AuthChallenge* c) {
        if (EqualNoCase(name, "realm")) {
            c->realm = value;
        } else if (EqualNoCase(name, "nonce")) {
            c->nonce = value;
        } else if (EqualNoCase(name, "opaque")) {
            c->opaque = value;
        } else if (EqualNoCase(name, "stale")) {
            c->stale = EqualNoCase(value, "true");
        } else if (EqualNoCase(name, "algorithm")) {
            c->algorithmGiven = true;
            if (EqualNoCase(value, "MD5")) {
                c->algorithm = DigestAlgorithm::kMd5;
            } else if (EqualNoCase(value, "MD5-sess")) {
                c->algorithm = DigestAlgorithm::kMd5Sess;
            } else if (EqualNoCase(value, "SHA-256")) {
                c->algorithm = DigestAlgorithm::kSha256;
            } else if (EqualNoCase(value, "SHA-256-sess")) {
                c->algorithm = DigestAlgorithm::kSha256Sess;
            } else {
                c->unsupported = true;
            }
        } else if (EqualNoCase(name, "qop")) {
            bool any = false;
            size_t b = 0;
            // Using b <= size visits an empty or trailing item as well. Example: "auth-int, auth"
            // gives the items auth-int and auth, so qop is set and the challenge stays usable.
            // "auth-int" alone leaves qop false and marks the challenge unsupported.
            while (b <= value.size()) {
                size_t e = value.find(',', b);
                if (e == std::string::npos) e = value.size();
                std::string item = value.substr(b, e - b);
                while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
                while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
                if (EqualNoCase(item, "auth")) c->qop = true;
                if (!item.empty()) any = true;
                b = e + 1;
            }
            if (any && !c->qop) c->unsupported = true;
        }
    }

    // Basic needs no parameters. Digest needs a nonce and nothing unsupported. Anything else
    // becomes kNone, which has strength 0.
    static void Finish(const std::string& scheme, AuthChallenge* c) {
        if (EqualNoCase(scheme, "Basic")) {
            c->scheme = AuthScheme::kBasic;
        } else if (EqualNoCase(scheme, "Digest") && !c->nonce.empty() && !c->unsupported) {
            c->scheme = AuthScheme::kDigest;
        } else {
            c->scheme = AuthScheme::kNone;
        }
    }

    const std::string& s_;
    size_t pos_ = 0;
};

// Ranks challenges: 0 unusable, 1 Basic, 2 Digest with MD5 or MD5-sess, 3 Digest with SHA-256 or
// SHA-256-sess.
int Strength(const AuthChallenge& c) {
    if (c.scheme == AuthScheme::kBasic) return 1;
    if (c.scheme != AuthScheme::kDigest) return 0;
    return c.algorithm == DigestAlgorithm::kSha256 || c.algorithm == DigestAlgorithm::kSha256Sess ? 3 : 2;
}

const char* AlgorithmName(DigestAlgorithm a) {
    switch (a) {
        case DigestAlgorithm::kMd5Sess:
            return "MD5-sess";
        case DigestAlgorithm::kSha256:
            return "SHA-256";
        case DigestAlgorithm::kSha256Sess:
            return "SHA-256-sess";
        // kMd5 and any other value are named MD5.
        default:
            return "MD5";
    }
}

// A quoted-string: quotes and backslashes escaped.
std::string Quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        if (c == '\r' || c == '\n') continue;  // never lets a value end the header
        q += c;
    }
    return q + "\"";
}

// Text as it is, but never a line end that would let it start another header.
std::string OneLine(const std::string& s) {
    // Carriage returns and line feeds are removed; every other character, quotes included, is
    // copied unchanged.
    std::string out;
    for (char c : s) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

// Returns 16 hex characters from two random 32-bit draws.
std::string RandomCnonce() {
    std::random_device device;
    std::uniform_int_distribution<uint32_t> pick;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", pick(device), pick(device));
    return text;
}

}  // namespace

// Builds the RFC 2069 response, MD5(MD5(user:realm:password):nonce:MD5(method:uri)), as 32 hex
// characters plus a terminator, so out needs room for 33 bytes. Returns null if any argument is
// null.
char* DigestResponse(const char* userName, const char* realm, const char* password, char* out,
                     const char* nonce, const char* method, const char* uri) {
    if (!userName || !realm || !password || !out || !nonce || !method || !uri) return nullptr;
    char ha1[33];
    char ha2[33];
    char response[33];
    const char* first[] = {userName, realm, password};
    HexOfJoined(first, 3, ha1);
    const char* second[] = {method, uri};
    HexOfJoined(second, 2, ha2);
    const char* third[] = {ha1, nonce, ha2};
    HexOfJoined(third, 3, response);
    std::memcpy(out, response, sizeof response);
    return out;
}

std::vector<AuthChallenge> ParseChallenges(const std::string& value) {
    return ChallengeReader(value).ReadAll();
}

// Only a strictly stronger challenge replaces the one kept, so among equals the first seen wins,
// across all values in order. Returns false when none is usable, and out is then left untouched.
bool ChooseChallenge(const std::vector<const std::string*>& values, AuthChallenge* out) {
    int best = 0;
    for (const std::string* v : values) {
        if (!v) continue;
        for (AuthChallenge& c : ParseChallenges(*v)) {
            if (Strength(c) > best) {
                best = Strength(c);
                *out = std::move(c);
            }
        }
    }
    return best > 0;
}

// The SHA-256 forms hash with SHA-256 and return an empty string if it fails to finish; every
// other algorithm uses MD5.
std::string DigestHex(DigestAlgorithm algorithm, const std::string& data) {
    if (algorithm == DigestAlgorithm::kSha256 || algorithm == DigestAlgorithm::kSha256Sess) {
        Sha256 sha;
        sha.Update(data.data(), data.size());
        uint8_t digest[32];
        return sha.Final(digest) ? Hex(digest, sizeof digest) : std::string();
    }
    Md5 md5;
    md5.Update(data.data(), data.size());
    uint8_t digest[16];
    md5.Final(digest);
    return Hex(digest, sizeof digest);
}

// Uses the standard alphabet with '=' padding. Example: "ab" (0x61, 0x62) gives v = 0x616200, so
// the output is the characters 'Y', 'W', 'I' and one '='.
std::string Base64Encode(const std::string& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v =
            (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < data.size()) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

void RtspAuthenticator::SetCredentials(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
}

// Returns false when no challenge is usable, or when the same challenge comes back without stale
// after an answer; the stored challenge then stays as it was.
bool RtspAuthenticator::OnChallenge(const std::vector<const std::string*>& values) {
    AuthChallenge c;
    if (!ChooseChallenge(values, &c)) return false;
    // The same challenge again after an answer: the credentials were refused. A stale nonce
    // only asks for a new one.
    if (answered_ && !c.stale && c.scheme == challenge_.scheme && c.nonce == challenge_.nonce &&
        c.realm == challenge_.realm)
        return false;
    // The nonce count restarts only for a new nonce.
    const bool newNonce = c.nonce != challenge_.nonce;
    challenge_ = std::move(c);
    if (newNonce) nonceCount_ = 0;
    // Cleared so that the next Header call marks this challenge as answered.
    answered_ = false;
    return true;
}

std::string RtspAuthenticator::Header(const std::string& method, const std::string& requestUri,
                                      const std::string& presentationUrl) {
    // With no usable challenge there is no header, and answered_ keeps its value.
    if (challenge_.scheme == AuthScheme::kNone) return "";
    answered_ = true;
    if (challenge_.scheme == AuthScheme::kBasic)
        return "Authorization: Basic " + Base64Encode(user_ + ":" + password_) + "\r\n";

    const AuthChallenge& c = challenge_;
    const bool sess = c.algorithm == DigestAlgorithm::kMd5Sess || c.algorithm == DigestAlgorithm::kSha256Sess;
    // The client nonce is created once and reused in every later answer.
    if ((c.qop || sess) && cnonce.empty()) cnonce = RandomCnonce();
    if (!c.qop && !sess && c.algorithm == DigestAlgorithm::kMd5) {
        // RFC 2069: the answer cameras have always been given, byte for byte.
        char response[33];
        DigestResponse(user_.c_str(), c.realm.c_str(), password_.c_str(), response, c.nonce.c_str(),
                       method.c_str(), presentationUrl.c_str());
        std::string h = "Authorization: Digest username=\"" + OneLine(user_) + "\", realm=\"" +
                        OneLine(c.realm) + "\", nonce=\"" + OneLine(c.nonce) + "\", uri=\"" +
                        OneLine(presentationUrl) + "\", response=\"" + response + "\"";
        if (!c.opaque.empty()) h += ", opaque=" + Quoted(c.opaque);
        return h + "\r\n";
    }
    // With qop the request URI is hashed and sent; otherwise the presentation URL is.
    const std::string& uri = c.qop ? requestUri : presentationUrl;
    std::string ha1 = DigestHex(c.algorithm, user_ + ":" + c.realm + ":" + password_);
    // The sess forms hash HA1 again together with the nonce and the client nonce.
    if (sess) ha1 = DigestHex(c.algorithm, ha1 + ":" + c.nonce + ":" + cnonce);
    const std::string ha2 = DigestHex(c.algorithm, method + ":" + uri);
    char nc[9];
    // nc counts the answers given to this nonce, so the first answer sends 00000001.
    std::snprintf(nc, sizeof nc, "%08x", ++nonceCount_);
    const std::string response =
        c.qop ? DigestHex(c.algorithm, ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
              : DigestHex(c.algorithm, ha1 + ":" + c.nonce + ":" + ha2);
    std::string h = "Authorization: Digest username=" + Quoted(user_) + ", realm=" + Quoted(c.realm) +
                    ", nonce=" + Quoted(c.nonce) + ", uri=" + Quoted(uri) + ", response=\"" + response +
                    "\", algorithm=" + AlgorithmName(c.algorithm);
    if (c.qop || sess) h += ", cnonce=" + Quoted(cnonce);
    if (!c.opaque.empty()) h += ", opaque=" + Quoted(c.opaque);
    // qop and nc are sent only when qop was offered, matching the longer response formula above.
    if (c.qop) h += ", qop=auth, nc=" + std::string(nc);
    return h + "\r\n";
}

}  // namespace kavro
