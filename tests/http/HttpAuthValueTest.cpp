// Authorization values of a connection on captured 401 responses: the choice
// between Digest, the own NTLM, the security packages and Basic, and the
// server and proxy Basic lines.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/HttpDigestAuth.h"
#include "net/auth/ZavoraSSPI.h"
#include "net/socket/clsHttpProxyClient.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::Bytes;

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

void setCredentials(HttpControl& control, const char* login, const char* password) {
    LogNull log;
    control.login.setFromUtf8(login);
    XString pw(password);
    ASSERT_TRUE(control.setPassword(pw, log));
}

void load401(HttpResult& result, const std::string& fields, int status = 401) {
    LogNull log;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields + "\r\n";
    ASSERT_TRUE(result.m_responseHeader.loadResponseHeader(text.c_str(), log));
}

struct Outcome {
    bool ok = false;
    std::string value;
    std::string log;
    bool finished = false;
};

Outcome compute(HttpControl& control, const std::string& fields, bool secondStep = false,
                ZavoraSSPI* sspi = nullptr, int status = 401) {
    HttpResult result;
    load401(result, fields, status);
    Outcome o;
    StringBuffer value;
    zvtest::RecordingLog log;
    o.ok = HttpConnection::computeAuthorization("/dir/index.html", "GET", result, control,
                                                secondStep, sspi, o.finished, value, nullptr, log);
    o.value = str(value);
    o.log = log.text();
    return o;
}

bool fixedCnonce(uint8_t out[4]) {
    std::memcpy(out, "\x0a\x4f\x11\x3b", 4);
    return true;
}

Bytes unb64(const std::string& text) {
    DataBuffer out;
    EXPECT_TRUE(ContentCoding::decodeBase64(text.data(), static_cast<uint32_t>(text.size()), out));
    return Bytes(out.getData(), out.getData() + out.getSize());
}

TEST(HttpAuthValueTest, ChoiceTable) {
    const std::string digest =
        "WWW-Authenticate: Digest realm=\"private area\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "algorithm=MD5, qop=\"auth\"\r\n";
    struct Case {
        const char* name;
        std::string fields;
        const char* login;
        const char* password;
        int status;
        bool ok;
        std::string valuePrefix;
        std::string logText;
    };
    const std::vector<Case> cases = {
        {"only Basic", "WWW-Authenticate: Basic realm=\"x\"\r\n", "user", "pw", 401, true,
         "Basic dXNlcjpwdw==", ""},
        {"Basic in UTF-8", "WWW-Authenticate: basic realm=\"x\"\r\n", "caf\xc3\xa9",
         "p\xc3\xa4ssword", 401, true, "Basic Y2Fmw6k6cMOkc3N3b3Jk", ""},
        {"Digest first", "WWW-Authenticate: Basic realm=\"x\"\r\n" + digest, "Mufasa",
         "Circle Of Life", 401, true, "Digest ", "realm = private area"},
        {"Negotiate and NTLM with a login: own NTLM",
         "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n", "user", "pw", 401, true,
         "NTLM TlRMTVNTUA", ""},
        {"Negotiate and NTLM without a login: security package",
         "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n", "", "pw", 401, false, "",
         "notSupported"},
        {"Kerberos without a holder", "WWW-Authenticate: Kerberos\r\n", "user", "pw", 401, false,
         "", "notSupported"},
        {"nothing usable", "WWW-Authenticate: Bearer realm=\"x\"\r\n", "user", "pw", 401, false,
         "", "No useful WWW-Authenticate response header was found."},
        {"no challenge at all", "Server: x\r\n", "user", "pw", 401, false, "",
         "No useful WWW-Authenticate response header was found."},
        {"empty password", "WWW-Authenticate: Basic realm=\"x\"\r\n", "user", "", 401, false, "",
         "Password is empty."},
        {"status 200", "WWW-Authenticate: Basic realm=\"x\"\r\n", "user", "pw", 200, false, "",
         "Expected a response status of 401..."},
    };
    setDigestNonceSourceForTest(fixedCnonce);
    for (const Case& c : cases) {
        HttpControl control;
        setCredentials(control, c.login, c.password);
        Outcome o = compute(control, c.fields, false, nullptr, c.status);
        EXPECT_EQ(o.ok, c.ok) << c.name << "\n" << o.log;
        EXPECT_EQ(o.value.substr(0, c.valuePrefix.size()), c.valuePrefix) << c.name;
        EXPECT_NE(o.log.find(c.logText), std::string::npos) << c.name << "\n" << o.log;
        EXPECT_EQ(o.log.find(c.password[0] != 0 ? c.password : "\x01"), std::string::npos)
            << c.name;
        if (!c.ok) {
            EXPECT_TRUE(o.value.empty()) << c.name;
        }
    }
    setDigestNonceSourceForTest(nullptr);
}

TEST(HttpAuthValueTest, DigestEqualsTheDigestBuilderForAnApacheChallenge) {
    // The challenge form mod_auth_digest sends.
    const char* challenge =
        "Digest realm=\"private area\", nonce=\"4Jf1Xb7TBQA=4a0b0e5bd4d9b2f6d0c1c5e1a2f5d0e3b5c7a9f1\", "
        "algorithm=MD5, domain=\"/dir/\", qop=\"auth\"";
    setDigestNonceSourceForTest(fixedCnonce);
    HttpControl control;
    setCredentials(control, "caf\xc3\xa9", "Circle Of Life");
    Outcome o = compute(control, std::string("WWW-Authenticate: ") + challenge + "\r\n");
    ASSERT_TRUE(o.ok) << o.log;
    StringBuffer expected;
    LogNull log;
    // The login goes in the ANSI code page (E9 for é), the password in UTF-8.
    ASSERT_TRUE(calcDigestAuthHeader("caf\xe9", "Circle Of Life", "GET", "/dir/index.html",
                                     challenge, expected, log));
    EXPECT_EQ(o.value, str(expected));
    EXPECT_NE(o.value.find("username=\"caf\xe9\""), std::string::npos) << o.value;
    EXPECT_NE(o.value.find("uri=\"/dir/index.html\""), std::string::npos) << o.value;
    setDigestNonceSourceForTest(nullptr);
}

void appendAvPair(Bytes& out, uint16_t id, const std::string& ascii) {
    out.push_back(static_cast<uint8_t>(id));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(ascii.size() * 2));
    out.push_back(0);
    for (char ch : ascii) {
        out.push_back(static_cast<uint8_t>(ch));
        out.push_back(0);
    }
}

// A type-2 message: server challenge 0123456789abcdef, NTLMv2 flags, target
// information NbDomainName "Domain", NbComputerName "Server".
std::string fixedType2() {
    Bytes ti;
    appendAvPair(ti, 2, "Domain");
    appendAvPair(ti, 1, "Server");
    appendAvPair(ti, 0, "");
    Bytes m(48, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    const uint32_t flags = 0x00088201u;
    std::memcpy(m.data() + 20, &flags, 4);
    const Bytes challenge = zvtest::fromHex("0123456789abcdef");
    std::memcpy(m.data() + 24, challenge.data(), 8);
    m[40] = m[42] = static_cast<uint8_t>(ti.size());
    m[44] = 48;
    m.insert(m.end(), ti.begin(), ti.end());
    StringBuffer b64;
    ContentCoding::encodeBase64(m.data(), static_cast<uint32_t>(m.size()), b64);
    return str(b64);
}

void fixedNtlm(ClsNtlm& ntlm) {
    (void)ntlm.m_clientChallengePreset.append("\xaa\xaa\xaa\xaa\xaa\xaa\xaa\xaa", 8);
    ntlm.setTimeStampForTest(0);
}

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

Bytes field(const Bytes& msg, size_t at) {
    const uint32_t len = msg[at] | (msg[at + 1] << 8);
    const uint32_t off = le32(msg, at + 4);
    return Bytes(msg.begin() + off, msg.begin() + off + len);
}

TEST(HttpAuthValueTest, OwnNtlmTypeOneThenTypeThreeWithThePublishedProof) {
    HttpConnection::setNtlmPrepareForTest(fixedNtlm);
    HttpControl control;
    setCredentials(control, "User", "Password");
    control.loginDomain.setFromUtf8("Domain");

    Outcome first = compute(control, "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n");
    ASSERT_TRUE(first.ok) << first.log;
    ASSERT_EQ(first.value.substr(0, 5), "NTLM ");
    const Bytes t1 = unb64(first.value.substr(5));
    ASSERT_GE(t1.size(), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t1.data()), 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(t1, 8), 1u);

    // The second step reads the type-2 message of the first WWW-Authenticate.
    Outcome second =
        compute(control, "WWW-Authenticate:  NTLM " + fixedType2() + " \r\n", true);
    ASSERT_TRUE(second.ok) << second.log;
    ASSERT_EQ(second.value.substr(0, 5), "NTLM ");
    const Bytes t3 = unb64(second.value.substr(5));
    ASSERT_GE(t3.size(), 64u);
    EXPECT_EQ(le32(t3, 8), 3u);
    const Bytes nt = field(t3, 20);
    ASSERT_GE(nt.size(), 16u);
    EXPECT_EQ(zvtest::toHex(nt.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(field(t3, 28), zvtest::bytesOf(std::string("D\0o\0m\0a\0i\0n\0", 12)));
    EXPECT_EQ(field(t3, 36), zvtest::bytesOf(std::string("U\0s\0e\0r\0", 8)));
    // The workstation is the host name.
    EXPECT_FALSE(field(t3, 44).empty());

    // python3-ntlm-auth reads our type-2 and its NTOWFv2 checks the proofs of
    // the type-3 message.
    bool have = false;
    zvtest::runPython("import ntlm_auth.compute_hash\n", &have);
    if (have) {
        const std::string program =
            "import base64, hmac, hashlib, struct\n"
            "import ntlm_auth.compute_hash as h\n"
            "from ntlm_auth.messages import ChallengeMessage\n"
            "cm = ChallengeMessage(base64.b64decode('" + fixedType2() + "'))\n"
            "sc = cm.server_challenge\n"
            "t3 = base64.b64decode('" + second.value.substr(5) + "')\n"
            "def fld(at):\n"
            "    ln, mx, off = struct.unpack('<HHI', t3[at:at + 8])\n"
            "    return t3[off:off + ln]\n"
            "lm, nt = fld(12), fld(20)\n"
            "user = fld(36).decode('utf-16-le')\n"
            "dom = fld(28).decode('utf-16-le')\n"
            "key = h._ntowfv2(user, 'Password', dom)\n"
            "print(hmac.new(key, sc + nt[16:], hashlib.md5).digest() == nt[:16])\n"
            "print(hmac.new(key, sc + lm[16:], hashlib.md5).digest() == lm[:16])\n"
            "print(user, dom, fld(44).decode('utf-16-le') != '')\n";
        zvtest::TempDir dir;
        const std::string conf = zvtest::writeLegacyOpensslConf(dir);
        const std::string script = dir.write("check.py", program);
        bool ok = false;
        const std::string out =
            zvtest::runCommand("OPENSSL_CONF=" + conf + " /usr/bin/python3 " + script, &ok);
        ASSERT_TRUE(ok) << out;
        EXPECT_EQ(out, "True\nTrue\nUser Domain True\n");
    }

    // A second step without a challenge fails.
    Outcome none = compute(control, "WWW-Authenticate: Basic\r\n", true);
    EXPECT_TRUE(none.ok);  // Basic is offered, so Basic answers
    Outcome missing = compute(control, "WWW-Authenticate: NTLM\r\n", true);
    EXPECT_FALSE(missing.ok);
    HttpConnection::setNtlmPrepareForTest(nullptr);
}

TEST(HttpAuthValueTest, SecurityPackageWithoutLoginRefusesDefaultCredentials) {
    HttpControl control;
    setCredentials(control, "", "pw");
    ZavoraSSPI sspi;
    for (const char* offer : {"NTLM", "Negotiate", "Kerberos"}) {
        Outcome o = compute(control, std::string("WWW-Authenticate: ") + offer + "\r\n", false,
                            &sspi);
        EXPECT_FALSE(o.ok) << offer;
        EXPECT_TRUE(o.value.empty()) << offer;
        EXPECT_EQ(o.log.find("notSupported"), std::string::npos) << o.log;
    }
}

TEST(HttpAuthValueTest, ServerAndProxyBasicLines) {
    struct Case {
        const char* name;
        const char* method;
        bool allowed;
        const char* password;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"basic on plain HTTP", "basic", false, "pw", "Authorization: Basic dXNlcjpwdw==\r\n"},
        {"empty method, allowed", "", true, "pw", "Authorization: Basic dXNlcjpwdw==\r\n"},
        {"empty method, not allowed", "", false, "pw", ""},
        {"other method", "digest", true, "pw", ""},
        {"upper-case method is not basic", "Basic", true, "pw", ""},
        {"empty password still sent", "basic", false, "", "Authorization: Basic dXNlcjo=\r\n"},
    };
    for (const Case& c : cases) {
        HttpControl control;
        setCredentials(control, "user", c.password);
        control.authMethod.setString(c.method);
        StringBuffer header;
        zvtest::RecordingLog log;
        HttpConnection::addBasicAuthHeader(control, c.allowed, header, log, nullptr);
        EXPECT_EQ(str(header), c.line) << c.name;
        EXPECT_EQ(log.text().find("Warning: password is empty.") != std::string::npos,
                  c.password[0] == 0 && !c.line.empty())
            << c.name;
    }
    // No login, no line.
    HttpControl none;
    none.authMethod.setString("basic");
    StringBuffer header;
    LogNull log;
    HttpConnection::addBasicAuthHeader(none, true, header, log, nullptr);
    EXPECT_EQ(str(header), "");

    // The same login in the server line (UTF-8) and the proxy line (ANSI).
    HttpControl control;
    setCredentials(control, "caf\xc3\xa9", "p\xc3\xa4ssword");
    control.authMethod.setString("basic");
    HttpConnection::addBasicAuthHeader(control, false, header, log, nullptr);
    EXPECT_EQ(str(header), "Authorization: Basic Y2Fmw6k6cMOkc3N3b3Jk\r\n");
    struct ProxyCase {
        const char* method;
        bool tunnel;
        const char* password;
        std::string line;
    };
    for (const ProxyCase& p : std::vector<ProxyCase>{
             {"BASIC", false, "p\xc3\xa4ssword", "Proxy-Authorization: Basic Y2Fm6Tpw5HNzd29yZA==\r\n"},
             {"basic", true, "p\xc3\xa4ssword", ""},
             {"basic", false, "", ""},
             {"ntlm", false, "p\xc3\xa4ssword", ""}}) {
        _clsHttpProxyClient proxy;
        proxy.httpProxyUsername.setFromUtf8("caf\xc3\xa9");
        proxy.httpProxyPassword.setFromUtf8(p.password);
        proxy.httpProxyAuthMethod.setFromUtf8(p.method);
        StringBuffer proxyLine;
        HttpConnection::addProxyBasicAuthHeader(proxy, !p.tunnel, proxyLine, log, nullptr);
        EXPECT_EQ(str(proxyLine), p.line) << p.method << p.tunnel;
    }
}

}  // namespace
}  // namespace zavora
