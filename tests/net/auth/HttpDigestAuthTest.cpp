// HTTP Digest authentication: the RFC 2617 example, the challenge reader
// (quoted commas, escapes, refusals), responses against python's hashlib,
// and the reader under hostile challenges.

#include "net/auth/HttpDigestAuth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/text/StringBuffer.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::StringBuffer;

namespace {

// The RFC 2617 section 3.5 client nonce 0a4f113b.
bool rfcNonce(uint8_t out[4]) {
    // Four bytes are what a nonce source must fill in; they come out as eight hex digits, so the
    // header reads cnonce="0a4f113b".
    const uint8_t n[4] = {0x0a, 0x4f, 0x11, 0x3b};
    std::memcpy(out, n, 4);
    return true;
}
// Reports failure without touching the buffer, as a random source that cannot deliver would.
bool failingNonce(uint8_t*) { return false; }

// Installs a client nonce source for one test.
struct NonceSource {
    // The source is shared by the whole process, so the destructor passes nullptr to bring the
    // default back. A fixed nonce left behind would break TwoCallsDrawDifferentClientNonces.
    explicit NonceSource(zavora::DigestNonceSource fn) { zavora::setDigestNonceSourceForTest(fn); }
    ~NonceSource() { zavora::setDigestNonceSourceForTest(nullptr); }
};

// The line breaks and leading blanks are part of the input: the challenge reader has to skip them
// between parameters.
constexpr char kRfcChallenge[] =
    "Digest\r\n"
    "                 realm=\"testrealm@host.com\",\r\n"
    "                 qop=\"auth,auth-int\",\r\n"
    "                 nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",\r\n"
    "                 opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// Runs one answer with the RFC's user, password and request as defaults. The log is dropped, and a
// refusal comes back as an empty string; pass ok to learn the result itself.
std::string calc(const char* challenge, const char* user = "Mufasa",
                 const char* password = "Circle Of Life", const char* method = "GET",
                 const char* uri = "/dir/index.html", bool* ok = nullptr) {
    StringBuffer out;
    zvtest::RecordingLog log;
    const bool r = zavora::calcDigestAuthHeader(user, password, method, uri, challenge, out, log);
    if (ok != nullptr) {
        *ok = r;
    }
    return out.getString();
}

// The quoted value of `name` in a header we wrote (no escapes in the tests
// that use it).
std::string param(const std::string& header, const std::string& name) {
    // The blank before the name keeps "nonce" from matching inside "cnonce". The first parameter
    // is found too, because it follows "Digest ".
    size_t p = header.find(" " + name + "=");
    if (p == std::string::npos) {
        return "(absent)";
    }
    // Steps over the blank, the name and the equals sign: for " qop=auth" that is 3 + 2
    // characters, landing on the first a.
    p += name.size() + 2;
    if (header[p] == '"') {
        // Stops at the next quote even if a backslash precedes it, so a value with an escaped
        // quote must be checked another way.
        const size_t e = header.find('"', p + 1);
        return header.substr(p + 1, e - p - 1);
    }
    // An unquoted value such as nc=00000001 ends at the comma, or at the end of the header if it
    // is the last one.
    const size_t e = header.find(',', p);
    return header.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

// The client nonce enters the response hash, so it has to be fixed for the published digest to
// appear. Comparing the whole string also pins the order of the parameters and which ones go
// unquoted (qop and nc).
TEST(HttpDigestAuthTest, Rfc2617Example) {
    NonceSource src(rfcNonce);
    // The RFC's server offers "auth,auth-int"; the client answers with auth.
    std::string challenge = kRfcChallenge;
    // 13 is the length of "auth,auth-int". Left as it is, the list would be refused, as the first
    // case of RefusalsAndTheirMessages shows.
    challenge.replace(challenge.find("auth,auth-int"), 13, "auth");
    EXPECT_EQ(calc(challenge.c_str()),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(HttpDigestAuthTest, ResponseFunctionMatchesRfc) {
    // HA1 = MD5("Mufasa:testrealm@host.com:Circle Of Life").
    const zvtest::Bytes ha1 = zvtest::fromHex("939e7578ed9e3c518a452acee763bce9");
    // 32 hex digits and the terminating zero.
    char out[33];
    zavora::digestResponse(ha1.data(), "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                           "0a4f113b", "auth", "GET", "/dir/index.html", out);
    EXPECT_STREQ(out, "6629fae49393a05397450978507c4ef1");
}

TEST(HttpDigestAuthTest, RefusalsAndTheirMessages) {
    struct Case {
        const char* challenge;
        const char* message;
    };
    // A qop list is refused as soon as it holds auth-int, even beside auth. The algorithm is given
    // once bare and once quoted, so both spellings must reach the same check.
    const Case cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"",
         "Unsupported qop for HTTP digest authentication."},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
         "Unsupported qop for HTTP digest authentication."},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256",
         "Unsupported algorithm for HTTP digest authentication."},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"SHA-512-256-sess\"",
         "Unsupported algorithm for HTTP digest authentication."},
    };
    for (const Case& c : cases) {
        StringBuffer out;
        // Old text in the output shows that a refusal empties it, so a caller cannot send a header
        // left from an earlier call.
        ASSERT_TRUE(out.append("stale"));
        zvtest::RecordingLog log;
        EXPECT_FALSE(zavora::calcDigestAuthHeader("u", "p", "GET", "/", c.challenge, out, log))
            << c.challenge;
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    // Installed only after the loop, whose cases fail on the challenge itself. The challenge below
    // has no qop, so its header would carry no cnonce, yet a failing source still refuses the
    // call: the nonce is drawn either way.
    NonceSource src(failingNonce);
    StringBuffer out;
    zvtest::RecordingLog log;
    EXPECT_FALSE(zavora::calcDigestAuthHeader("u", "p", "GET", "/", "Digest nonce=\"n\"", out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_NE(log.text().find("Failed to generate random bytes."), std::string::npos);
}

TEST(HttpDigestAuthTest, QuotedValuesKeepCommasAndEscapes) {
    // After the C++ escapes the realm on the wire is a\"b\\c, which stands for the value a"b\c.
    NonceSource src(rfcNonce);
    // A comma inside quoted nonce and opaque; a quoted-pair in the realm.
    const std::string h = calc(
        "Digest realm=\"a\\\"b\\\\c\", nonce=\"n1,n2\", qop=auth, opaque=\"o,p\", "
        "algorithm=MD5, stale=FALSE");
    // A reader that split at every comma would give n1 here and lose the rest.
    EXPECT_EQ(param(h, "nonce"), "n1,n2");
    EXPECT_EQ(param(h, "opaque"), "o,p");
    EXPECT_EQ(param(h, "algorithm"), "MD5");
    // The realm goes back out in its escaped form. It is searched for in the whole header because
    // param() would stop at the escaped quote.
    EXPECT_NE(h.find("realm=\"a\\\"b\\\\c\""), std::string::npos) << h;
    // The unescaped realm and the comma-holding nonce enter the hashes.
    const std::string py = zvtest::runPython(
        "import hashlib\n"
        "H=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "ha1=H('Mufasa:a\"b\\\\c:Circle Of Life')\n"
        "print(H(ha1+':n1,n2:00000001:0a4f113b:auth:'+H('GET:/dir/index.html')))\n");
    // Python's print ends its line, hence the added newline. The script's realm passes through C++
    // and Python escaping, which leaves one backslash in the hashed text.
    EXPECT_EQ(param(h, "response") + "\n", py);
}

TEST(HttpDigestAuthTest, WithoutQopLeavesOutQopNcAndCnonce) {
    // No nonce source is needed: without qop the response is MD5(HA1:nonce:HA2), which holds no
    // client value and so comes out the same on each run.
    const std::string h = calc("Digest realm=\"testrealm@host.com\", nonce=\"abc\"");
    EXPECT_EQ(param(h, "qop"), "(absent)");
    EXPECT_EQ(param(h, "nc"), "(absent)");
    EXPECT_EQ(param(h, "cnonce"), "(absent)");
    // The algorithm and opaque parameters are echoes; with none in the challenge, none may be
    // sent.
    EXPECT_EQ(param(h, "algorithm"), "(absent)");
    EXPECT_EQ(param(h, "opaque"), "(absent)");
    const std::string py = zvtest::runPython(
        "import hashlib\n"
        "H=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "print(H(H('Mufasa:testrealm@host.com:Circle Of Life')+':abc:'+"
        "H('GET:/dir/index.html')))\n");
    EXPECT_EQ(param(h, "response") + "\n", py);
    // rfind with position 0 can match only at the start, so this is a prefix test; the digest
    // after it was compared above.
    EXPECT_EQ(h.rfind("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"abc\", "
                      "uri=\"/dir/index.html\", response=\"",
                      0),
              0u)
        << h;
}

TEST(HttpDigestAuthTest, Md5SessAgreesWithPython) {
    // In the session variant the client nonce enters HA1 as well as the response, so Python can
    // only repeat the sum if the nonce is known.
    NonceSource src(rfcNonce);
    // The name is matched without regard to case but sent back in the server's own spelling.
    for (const char* alg : {"MD5-sess", "md5-SESS"}) {
        const std::string challenge = std::string("Digest realm=\"r@h\", nonce=\"xyz\", qop=\"auth\", "
                                                  "algorithm=") + alg;
        // The password holds a colon, the separator of the hashed text; it is joined in unescaped.
        // The query string is part of the hashed URI.
        const std::string h = calc(challenge.c_str(), "user", "pa:ss", "POST", "/a?b=c");
        EXPECT_EQ(param(h, "algorithm"), alg);
        const std::string py = zvtest::runPython(
            "import hashlib\n"
            "H=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
            "ha1=H(H('user:r@h:pa:ss')+':xyz:0a4f113b')\n"
            "print(H(ha1+':xyz:00000001:0a4f113b:auth:'+H('POST:/a?b=c')))\n");
        EXPECT_EQ(param(h, "response") + "\n", py) << h;
    }
}

TEST(HttpDigestAuthTest, TwoCallsDrawDifferentClientNonces) {
    // No source is installed here, so the default one is under test.
    const char* ch = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
    const std::string a = calc(ch);
    const std::string b = calc(ch);
    // Four random bytes give eight digits; two equal draws by chance are a 1 in 2^32 event.
    EXPECT_EQ(param(a, "cnonce").size(), 8u);
    EXPECT_NE(param(a, "cnonce"), param(b, "cnonce"));
    EXPECT_NE(param(a, "response"), param(b, "response"));
}

TEST(HttpDigestAuthTest, PasswordNeverLogged) {
    StringBuffer out;
    zvtest::RecordingLog log;
    // Verbose logging makes the call log the finished header, so the search for the password has
    // something to look through; the last check confirms that the header was logged.
    log.m_verboseLogging = true;
    ASSERT_TRUE(zavora::calcDigestAuthHeader("u", "S3cretPw", "GET", "/",
                                             "Digest realm=\"r\", nonce=\"n\"", out, log));
    EXPECT_EQ(log.text().find("S3cretPw"), std::string::npos);
    EXPECT_NE(log.text().find("AuthorizationHdr"), std::string::npos);
}

TEST(HttpDigestAuthTest, HostileChallengesDoNotCrash) {
    // Holds an escaped quote, quoted commas and a second scheme after the first, so damage to it
    // reaches many branches of the reader.
    const std::string base =
        "Digest realm=\"a\\\"b\", nonce=\"n1,n2\", qop=\"auth\", opaque=\"o\", "
        "algorithm=MD5-sess, stale=false, Basic realm=\"x\"";
    // A damaged challenge may be accepted or refused. What must hold is that success and a
    // non-empty output go together, and that the output starts like "Digest". Flipping one bit of
    // a blank (0x20) gives a zero byte, at which c_str() ends the challenge.
    auto run = [](const std::string& m) {
        StringBuffer out;
        zvtest::RecordingLog log;
        const bool ok = zavora::calcDigestAuthHeader("u", "p", "GET", "/", m.c_str(), out, log);
        EXPECT_EQ(ok, out.getSize() != 0);
        if (ok) {
            EXPECT_EQ(out.getString()[0], 'D');
        }
    };
    zvtest::forEachBitFlip(base, run);
    zvtest::forEachTruncation(base, run);
    // Long runs of one character: quotes that open and close nothing, one huge unquoted value, and
    // thousands of empty parameters.
    run(std::string(100000, '"'));
    run("Digest nonce=" + std::string(100000, 'a'));
    run("Digest " + std::string(50000, ','));
}

namespace {

// apache2 with mod_auth_digest on the loopback, its digest file and
// configuration made here; python's http.client carries the requests.
class ApacheDigestPeer {
public:
    // False means that the module is missing or the server did not come up; the test then skips.
    bool start() {
        const std::string m = "/usr/lib/apache2/modules/";
        if (!zvtest::haveCommand("apache2") || access((m + "mod_auth_digest.so").c_str(), R_OK) != 0) {
            return false;
        }
        const std::string root = dir.path();
        // Makes both levels at once; the page below needs its folder to exist.
        std::filesystem::create_directories(root + "/www/secret");
        dir.write("www/secret/index.html", "hello\n");
        // htdigest format: user:realm:MD5(user:realm:password).
        dir.write("htdigest", "u1:zv realm:" +
                                  zvtest::runPython("import hashlib\n"
                                                    "print(hashlib.md5(b'u1:zv realm:pw 1,\"x\"')"
                                                    ".hexdigest(), end='')\n") +
                                  "\n");
        std::string conf;
        // One stem serves both names: auth_digest gives auth_digest_module and mod_auth_digest.so.
        for (const char* mod : {"mpm_event", "authn_core", "authn_file", "authz_core",
                                "authz_user", "auth_digest"}) {
            conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
        }
        // AuthName must equal the realm in the htdigest line, since the realm is part of the
        // stored hash. AuthDigestQop auth keeps auth-int out of the challenge, which our side
        // would refuse.
        conf += "ServerName 127.0.0.1\nPidFile " + root + "/httpd.pid\nErrorLog " + root +
                "/error.log\nDocumentRoot " + root + "/www\n<Location /secret>\n"
                "AuthType Digest\nAuthName \"zv realm\"\nAuthDigestProvider file\n"
                "AuthUserFile " + root + "/htdigest\nAuthDigestQop auth\nRequire valid-user\n"
                "</Location>\n";
        const std::string confPath = dir.write("httpd.conf", conf);
        // Prints the status, the challenge (an empty line if there is none) and the body, so the
        // body starts at index 2 of the split output.
        client = dir.write(
            "get.py",
            "import sys, http.client\n"
            "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=5)\n"
            "h = {'Authorization': sys.argv[3]} if len(sys.argv) > 3 else {}\n"
            "c.request('GET', sys.argv[2], headers=h)\n"
            "r = c.getresponse()\n"
            "print(r.status)\n"
            "print(r.getheader('WWW-Authenticate') or '')\n"
            "print(r.read().decode(errors='replace'), end='')\n");
        // With -X apache stays in the foreground as a single process, which lets the peer object
        // stop it.
        return peer.startListening(
            {"apache2", "-X", "-C", "Listen 127.0.0.1:{port}", "-f", confPath});
    }
    // Status, WWW-Authenticate and body lines of one GET.
    std::vector<std::string> get(const std::string& path, const std::string& auth = "") {
        std::string cmd = "timeout 10 /usr/bin/python3 " + client + " " +
                          std::to_string(peer.port()) + " '" + path + "'";
        if (!auth.empty()) {
            std::string quoted;
            // The header is full of double quotes, so the shell gets it in single quotes, and a
            // single quote inside it is written as '\''. The path is not escaped this way and must
            // hold none.
            for (char c : auth) {
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            cmd += " '" + quoted + "'";
        }
        return zvtest::splitLines(zvtest::runCommand(cmd));
    }

    // Declared before the peer and so destroyed after it: the server is gone before its folder is.
    zvtest::TempDir dir;
    zvtest::PeerProcess peer;
    std::string client;
};

}  // namespace

TEST(HttpDigestAuthTest, ApacheAcceptsOurAnswerAndRefusesAWrongPassword) {
    ApacheDigestPeer apache;
    if (!apache.start()) {
        GTEST_SKIP() << "apache2 with mod_auth_digest is not available";
    }
    const std::string uri = "/secret/index.html";
    // The right password holds a blank, a comma and quotes, none of which may be altered before
    // hashing. Each round fetches a challenge of its own.
    for (const char* password : {"pw 1,\"x\"", "wrong"}) {
        const std::vector<std::string> first = apache.get(uri);
        ASSERT_GE(first.size(), 2u);
        ASSERT_EQ(first[0], "401");
        StringBuffer out;
        zvtest::RecordingLog log;
        // A wrong password still yields a header; only the server can tell the difference.
        ASSERT_TRUE(zavora::calcDigestAuthHeader("u1", password, "GET", uri.c_str(),
                                                 first[1].c_str(), out, log))
            << first[1];
        const std::vector<std::string> second = apache.get(uri, out.getString());
        ASSERT_GE(second.size(), 1u);
        if (std::string(password) == "wrong") {
            EXPECT_EQ(second[0], "401") << out.getString();
        } else {
            EXPECT_EQ(second[0], "200") << out.getString();
            ASSERT_GE(second.size(), 3u);
            EXPECT_EQ(second[2], "hello");
        }
    }
}
