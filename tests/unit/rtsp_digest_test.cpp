#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source/Digest.h"
#include "source/Md5.h"

namespace kavro {
namespace {

std::string HexOf(const void* data, size_t length, size_t piece = 0) {
    Md5 md5;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (piece == 0) {
        md5.Update(p, length);
    } else {
        for (size_t i = 0; i < length; i += piece) md5.Update(p + i, length - i < piece ? length - i : piece);
    }
    uint8_t digest[16];
    md5.Final(digest);
    char hex[33];
    Md5ToHex(digest, hex);
    return hex;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(HexOf(c.input, std::strlen(c.input)), c.digest) << '"' << c.input << '"';
        // The same bytes fed in awkward pieces give the same digest.
        EXPECT_EQ(HexOf(c.input, std::strlen(c.input), 1), c.digest) << '"' << c.input << "\" byte by byte";
        EXPECT_EQ(HexOf(c.input, std::strlen(c.input), 7), c.digest) << '"' << c.input << "\" in 7s";
    }
}

TEST(Md5, PaddingBoundariesAndLongInput) {
    // Lengths around the 56-byte padding boundary and the 64-byte block (reference digests
    // from an independent MD5), bytes (i * 7 + 3) & 0xff.
    const struct {
        size_t length;
        const char* digest;
    } kCases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
    };
    for (const auto& c : kCases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>((i * 7 + 3) & 0xff);
        EXPECT_EQ(HexOf(data.data(), data.size()), c.digest) << c.length;
        EXPECT_EQ(HexOf(data.data(), data.size(), 60), c.digest) << c.length << " in 60s";
    }
    std::vector<char> million(1000000, 'a');
    EXPECT_EQ(HexOf(million.data(), million.size(), 4099), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinalResetsForReuse) {
    Md5 md5;
    uint8_t digest[16];
    md5.Update("abc", 3);
    md5.Final(digest);
    md5.Update("a", 1);
    md5.Final(digest);
    char hex[33];
    Md5ToHex(digest, hex);
    EXPECT_STREQ(hex, "0cc175b9c0f1b6a831c399e269772661");
}

TEST(DigestResponse, KnownVectors) {
    // Reference responses computed with an independent MD5 as
    // md5(md5(user:realm:password) ":" nonce ":" md5(method:uri)).
    const struct {
        const char *user, *realm, *password, *nonce, *method, *uri, *response;
    } kCases[] = {
        // The classic Mufasa example of RFC 2069 (its printed value was wrong; this is the
        // corrected one).
        {"Mufasa", "testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
         "/dir/index.html", "1949323746fe6a43ef61f9606e7febea"},
        // Empty password: the user name, realm and both colons still count.
        {"admin", "r", "", "n", "DESCRIBE", "u", "48415bef5ccd7697948c4dfb95c76480"},
        // Bytes above 0x7f are hashed as they are.
        {"user", "realm", "\xe9t", "nonce", "TEARDOWN", "rtsp://cam/1", "df5ce56677dc57f99883cfbac8a0fbec"},
    };
    for (const auto& c : kCases) {
        char out[256];
        std::memset(out, 'x', sizeof out);
        ASSERT_EQ(DigestResponse(c.user, c.realm, c.password, out, c.nonce, c.method, c.uri), out);
        EXPECT_STREQ(out, c.response) << c.user << " " << c.method;
        EXPECT_EQ(out[33], 'x') << "wrote past the 33-byte result";
    }
}

TEST(DigestResponse, MissingArgumentWritesNothing) {
    const char* args[7] = {"u", "r", "p", nullptr, "n", "DESCRIBE", "rtsp://h/1"};
    char out[64];
    for (int missing = 0; missing < 7; ++missing) {
        if (missing == 3) continue;  // the out buffer itself, checked below
        const char* a[7];
        std::memcpy(a, args, sizeof a);
        a[missing] = nullptr;
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(DigestResponse(a[0], a[1], a[2], out, a[4], a[5], a[6]), nullptr) << missing;
        EXPECT_EQ(out[0], 'x') << missing;
    }
    EXPECT_EQ(DigestResponse("u", "r", "p", nullptr, "n", "DESCRIBE", "rtsp://h/1"), nullptr);
}

TEST(AuthChallenges, ParsedAndStrongestChosen) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;  // WWW-Authenticate values
        bool ok;
        AuthScheme scheme;
        DigestAlgorithm algorithm;
        bool qop;
        bool stale;
        const char* realm;
        const char* nonce;
        const char* opaque;
    };
    const Case kCases[] = {
        // RFC 2069-style challenge as the bundled camera and many older cameras send it.
        {"plain digest",
         {"Digest realm=\"IP Camera\", nonce=\"0123abcd\""},
         true,
         AuthScheme::kDigest,
         DigestAlgorithm::kMd5,
         false,
         false,
         "IP Camera",
         "0123abcd",
         ""},
        // RFC 2617 section 3.5 example.
        {"RFC 2617 example",
         {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
         true,
         AuthScheme::kDigest,
         DigestAlgorithm::kMd5,
         true,
         false,
         "testrealm@host.com",
         "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "5ccc069c403ebaf9f0171e9517f40e41"},
        // RFC 7616 section 3.9.1: SHA-256 offered before MD5; the stronger one is answered.
        {"RFC 7616 example, two headers",
         {"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
          "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
          "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
          "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
          "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
          "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
         true,
         AuthScheme::kDigest,
         DigestAlgorithm::kSha256,
         true,
         false,
         "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
         "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"},
        {"Basic before Digest: Digest wins",
         {"Basic realm=\"b\"", "Digest nonce=\"n1\", stale=FALSE, realm=\"cam\""},
         true,
         AuthScheme::kDigest,
         DigestAlgorithm::kMd5,
         false,
         false,
         "cam",
         "n1",
         ""},
        {"only Basic",
         {"Basic realm=\"/\""},
         true,
         AuthScheme::kBasic,
         DigestAlgorithm::kMd5,
         false,
         false,
         "/",
         "",
         ""},
        {"two challenges in one value, tokens unquoted, odd case",
         {"basic realm=x, DIGEST Realm=y,nonce=abc,  Algorithm=md5-SESS ,QOP=auth, STALE=true"},
         true,
         AuthScheme::kDigest,
         DigestAlgorithm::kMd5Sess,
         true,
         true,
         "y",
         "abc",
         ""},
        {"escaped quote in a realm",
         {"Digest realm=\"a \\\"b\\\" c\", nonce=\"n\""},
         true,
         AuthScheme::kDigest,
         DigestAlgorithm::kMd5,
         false,
         false,
         "a \"b\" c",
         "n",
         ""},
        {"Digest without nonce cannot be answered",
         {"Digest realm=\"x\""},
         false,
         AuthScheme::kNone,
         DigestAlgorithm::kMd5,
         false,
         false,
         "",
         "",
         ""},
        {"unknown algorithm only",
         {"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512-256"},
         false,
         AuthScheme::kNone,
         DigestAlgorithm::kMd5,
         false,
         false,
         "",
         "",
         ""},
        {"qop without auth",
         {"Digest realm=\"x\", nonce=\"n\", qop=\"auth-int\""},
         false,
         AuthScheme::kNone,
         DigestAlgorithm::kMd5,
         false,
         false,
         "",
         "",
         ""},
        {"unknown scheme",
         {"Negotiate", "NTLM"},
         false,
         AuthScheme::kNone,
         DigestAlgorithm::kMd5,
         false,
         false,
         "",
         "",
         ""},
        {"nothing", {}, false, AuthScheme::kNone, DigestAlgorithm::kMd5, false, false, "", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<const std::string*> values;
        for (const std::string& h : c.headers) values.push_back(&h);
        AuthChallenge got;
        ASSERT_EQ(ChooseChallenge(values, &got), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got.scheme, c.scheme);
        EXPECT_EQ(got.algorithm, c.algorithm);
        EXPECT_EQ(got.qop, c.qop);
        EXPECT_EQ(got.stale, c.stale);
        EXPECT_EQ(got.realm, c.realm);
        EXPECT_EQ(got.nonce, c.nonce);
        EXPECT_EQ(got.opaque, c.opaque);
    }
}

// The value of parameter `name` of an Authorization header line.
std::string Param(const std::string& header, const std::string& name) {
    size_t p = header.find(" " + name + "=");
    if (p == std::string::npos) return "<none>";
    p += name.size() + 2;
    if (header[p] == '"') return header.substr(p + 1, header.find('"', p + 1) - p - 1);
    return header.substr(p, header.find_first_of(",\r", p) - p);
}

TEST(RtspAuthenticator, AnswersOfEachScheme) {
    struct Case {
        const char* name;
        std::string challenge;
        const char* user;
        const char* password;
        const char* method;
        const char* uri;
        std::string header;  // exact header line, or empty to check only `response`
        const char* response;
    };
    const Case kCases[] = {
        // Byte for byte what the bundled camera has always been sent: the presentation URL is hashed
        // and sent as uri whatever the request.
        {"RFC 2069", "Digest realm=\"IP Camera\", nonce=\"abc123\"", "admin", "12345", "SETUP",
         "rtsp://10.1.2.3:554/0/trackID=1",
         "Authorization: Digest username=\"admin\", realm=\"IP Camera\", nonce=\"abc123\", "
         "uri=\"rtsp://10.1.2.3:554/0\", response=\"" +
             std::string(DigestResponse("admin", "IP Camera", "12345", std::vector<char>(33).data(), "abc123",
                                        "SETUP", "rtsp://10.1.2.3:554/0")) +
             "\"\r\n",
         nullptr},
        // RFC 7617 section 2 example.
        {"Basic", "Basic realm=\"WallyWorld\"", "Aladdin", "open sesame", "DESCRIBE", "rtsp://10.1.2.3:554/0",
         "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", nullptr},
        // RFC 2617 section 3.5 (the response printed there), with its cnonce.
        {"RFC 2617 qop=auth",
         "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Mufasa", "Circle Of Life", "GET", "/dir/index.html",
         "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
         "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, cnonce=\"0a4f113b\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001\r\n",
         nullptr},
        // RFC 7616 section 3.9.1, SHA-256 and MD5 answers printed there.
        {"RFC 7616 SHA-256",
         "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
         "Mufasa", "Circle of Life", "GET", "/dir/index.html", "",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"RFC 7616 MD5",
         "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
         "Mufasa", "Circle of Life", "GET", "/dir/index.html", "", "8ca523f5e9506fed4657c9700eebdbec"},
        // No published vector: values from Python's hashlib, following RFC 2617 section 3.2.2.2.
        {"MD5-sess with qop",
         "Digest realm=\"IP Camera\", nonce=\"abc123\", algorithm=MD5-sess, qop=\"auth\"", "admin", "12345",
         "DESCRIBE", "rtsp://10.1.2.3:554/0", "", "afbb579f1b4c6116d1cbceada54d4cb4"},
        {"SHA-256 without qop", "Digest realm=\"IP Camera\", nonce=\"abc123\", algorithm=SHA-256", "admin",
         "12345", "DESCRIBE", "rtsp://10.1.2.3:554/0", "",
         "c4d7da67d3509b0cb55bbe352655e88e32bc4e5cbc6e2b2351f214b3be7ababb"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RtspAuthenticator auth;
        auth.SetCredentials(c.user, c.password);
        auth.cnonce = c.name == std::string("RFC 2617 qop=auth") ? "0a4f113b"
                      : std::string(c.name).find("7616") != std::string::npos
                          ? "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"
                          : "0a4f113b";
        EXPECT_EQ(auth.Header(c.method, c.uri, "rtsp://10.1.2.3:554/0"), "") << "no challenge yet";
        ASSERT_TRUE(auth.OnChallenge({&c.challenge}));
        const std::string header = auth.Header(c.method, c.uri, "rtsp://10.1.2.3:554/0");
        if (!c.header.empty()) {
            EXPECT_EQ(header, c.header);
        }
        if (c.response) {
            EXPECT_EQ(Param(header, "response"), c.response) << header;
        }
    }
}

TEST(RtspAuthenticator, NonceCountRefusalAndStaleNonce) {
    const std::string challenge =
        "Digest realm=\"IP Camera\", nonce=\"abc123\", algorithm=MD5-sess, qop=auth";
    RtspAuthenticator auth;
    auth.SetCredentials("admin", "12345");
    auth.cnonce = "0a4f113b";
    ASSERT_TRUE(auth.OnChallenge({&challenge}));
    EXPECT_EQ(Param(auth.Header("DESCRIBE", "rtsp://10.1.2.3:554/0", "x"), "nc"), "00000001");
    const std::string setup = auth.Header("SETUP", "rtsp://10.1.2.3:554/0/trackID=1", "x");
    EXPECT_EQ(Param(setup, "nc"), "00000002");
    EXPECT_EQ(Param(setup, "uri"), "rtsp://10.1.2.3:554/0/trackID=1") << "qop answers hash the request URI";
    EXPECT_EQ(Param(setup, "response"), "59280c746a45376fbd6285d215e57a1d");

    // The same challenge again after an answer: the password was wrong.
    EXPECT_FALSE(auth.OnChallenge({&challenge}));
    // A stale nonce is replaced, and counting starts over.
    const std::string stale = "Digest realm=\"IP Camera\", nonce=\"def456\", stale=true, qop=auth";
    ASSERT_TRUE(auth.OnChallenge({&stale}));
    const std::string again = auth.Header("PLAY", "rtsp://10.1.2.3:554/0", "x");
    EXPECT_EQ(Param(again, "nonce"), "def456");
    EXPECT_EQ(Param(again, "nc"), "00000001");
    EXPECT_TRUE(auth.OnChallenge({&stale})) << "stale=true always asks for a new answer";

    // Quotes in a user name cannot end the quoted string early.
    RtspAuthenticator odd;
    odd.SetCredentials("a\"b", "p");
    odd.cnonce = "c";
    ASSERT_TRUE(odd.OnChallenge({&challenge}));
    EXPECT_NE(odd.Header("DESCRIBE", "u", "u").find("username=\"a\\\"b\""), std::string::npos);
}

TEST(Base64Encode, Rfc4648Vectors) {
    const char* kCases[][2] = {{"", ""},
                               {"f", "Zg=="},
                               {"fo", "Zm8="},
                               {"foo", "Zm9v"},
                               {"foob", "Zm9vYg=="},
                               {"fooba", "Zm9vYmE="},
                               {"foobar", "Zm9vYmFy"}};
    for (const auto& c : kCases) EXPECT_EQ(Base64Encode(c[0]), c[1]);
}

}  // namespace
}  // namespace kavro
