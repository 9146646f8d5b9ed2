// The service-account token of the HTTP object against the scripted python
// peer as token endpoint: the JWT is verified by python3-jwt with the
// certificate's public key, the form body read by urllib's parse_qsl.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RsaTestCert.h"
#include "ScriptedHttpFixture.h"
#include "core/base/ClsHashtable.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/services/ServiceEndpoints.h"
#include "pki/x509/ClsCert.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::hexOf;
using zvtest::reply;
using zvtest::X;

namespace {

constexpr int64_t kNow = 1765500000;
int64_t fixedClock() { return kNow; }

class ClsHttpOAuth2 : public zvtest::ScriptedHttpTest {
protected:
    void SetUp() override {
        ScriptedHttpTest::SetUp();
        if (!zvtest::runPython("import jwt\nprint('ok')\n").starts_with("ok")) {
            GTEST_SKIP() << "python3-jwt is not installed";
        }
        m_cert = zvtest::makeRsaTestCert();
        ASSERT_NE(m_cert, nullptr);
        ClsHttp::setOauthClockForTest(&fixedClock);
    }
    void TearDown() override {
        ClsHttp::setOauthClockForTest(nullptr);
        setServiceBaseUrlsForTest(nullptr, nullptr);
        if (m_cert != nullptr) {
            m_cert->decRefCount();
        }
        ScriptedHttpTest::TearDown();
    }
    // A claims table; null values are left out.
    ClsHashtable* claims(const char* iss, const char* scope, const char* sub, const char* aud) {
        ClsHashtable* t = ClsHashtable::createNew();
        EXPECT_NE(t, nullptr);
        const char* names[] = {"iss", "scope", "sub", "aud"};
        const char* values[] = {iss, scope, sub, aud};
        for (int i = 0; i < 4; ++i) {
            if (values[i] != nullptr) {
                EXPECT_TRUE(t->addStr(names[i], values[i]));
            }
        }
        EXPECT_TRUE(t->addStr("ignored", "x"));
        return t;
    }
    // Verifies the JWT and the form body the peer received with python3-jwt
    // and parse_qsl; prints "OK" or the reason.
    std::string pythonCheck(const std::string& body, const std::string& aud,
                            const std::string& expectedClaimsJson) {
        const std::string pub = zvtest::RsaTestCertFiles::get().dir.file("pub.pem");
        return zvtest::runPython(
            "import base64, json, jwt, urllib.parse\n"
            "body = bytes.fromhex('" +
            hexOf(body) +
            "').decode('ascii')\n"
            "form = urllib.parse.parse_qsl(body, strict_parsing=True)\n"
            "assert [k for k, _ in form] == ['grant_type', 'assertion'], form\n"
            "assert form[0][1] == 'urn:ietf:params:oauth:grant-type:jwt-bearer', form\n"
            "tok = form[1][1]\n"
            "h, c, s = tok.split('.')\n"
            "raw = lambda p: base64.urlsafe_b64decode(p + '=' * (-len(p) % 4))\n"
            "assert raw(h) == b'{\"alg\":\"RS256\",\"typ\":\"JWT\"}', raw(h)\n"
            "keys = [k for k, _ in json.loads(raw(c), object_pairs_hook=list)]\n"
            "want = json.loads(bytes.fromhex('" +
            hexOf(expectedClaimsJson) +
            "'))\n"
            "order = ['iss', 'scope', 'aud'] + (['sub'] if 'sub' in want else []) + ['exp', "
            "'iat']\n"
            "assert keys == order, keys\n"
            "got = jwt.decode(tok, open('" +
            pub +
            "').read(), algorithms=['RS256'],\n"
            "                 audience=bytes.fromhex('" +
            hexOf(aud) +
            "').decode('utf-8'),\n"
            "                 options={'verify_exp': False})\n"
            "assert got == want, (got, want)\n"
            "print('OK')\n");
    }
    ClsCert* m_cert = nullptr;
};

std::string jsonQuote(const std::string& s) {
    return zvtest::runPython("import json\nprint(json.dumps(bytes.fromhex('" + hexOf(s) +
                             "').decode('utf-8')), end='')\n");
}

}  // namespace

// The JWT verifies with the certificate's public key and its claims equal the
// inputs, quotes, backslashes, non-ASCII text and placeholder-like text
// included; no '+', '/' or '=' appears in it; exp = iat + lifetime.
TEST_F(ClsHttpOAuth2, TokenVerifiesAndClaimsMatch) {
    start({{"/token",
            reply(200, "{\n  \"access_token\": \"ya29.tok-en_1\",\n  \"expires_in\": 3599\n}",
                  "Content-Type: application/json\r\n")}});
    const std::string aud = url("/token");
    struct Case {
        std::string iss, scope, sub;
        int32_t lifetime;
    } cases[] = {
        {"svc@proj.iam.example", "https://scope.example/a https://scope.example/b", "", 3600},
        {"svc AUD_VALUE SUB_VALUE", "s \"quoted\" back\\slash \x01 tab\t",
         "us\xC3\xA9r\"\\@ex\xC3\xA4mple.com \xE2\x82\xAC", 3600},
        {"i", "s", "", 59},
        {"ab", "abcd", "x", 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        ClsHashtable* t = claims(c.iss.c_str(), c.scope.c_str(),
                                 c.sub.empty() ? nullptr : c.sub.c_str(), aud.c_str());
        X token;
        const size_t before = received().size();
        EXPECT_TRUE(m_http->G_SvcOauthAccessToken2(*t, c.lifetime, *m_cert, token, nullptr))
            << lastError();
        t->decRefCount();
        EXPECT_STREQ(token.getUtf8(), "ya29.tok-en_1");
        const std::vector<zvtest::Received> got = received();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().head.substr(0, 17), "POST /token HTTP/");
        EXPECT_EQ(got.back().field("Content-Type"), "application/x-www-form-urlencoded");
        const std::string assertion =
            got.back().body.substr(got.back().body.find("assertion=") + 10);
        for (char bad : {'+', '/', '='}) {
            EXPECT_EQ(assertion.find(bad), std::string::npos) << assertion;
        }
        std::string want = "{\"iss\": " + jsonQuote(c.iss) + ", \"scope\": " + jsonQuote(c.scope) +
                           ", \"aud\": " + jsonQuote(aud);
        if (!c.sub.empty()) {
            want += ", \"sub\": " + jsonQuote(c.sub);
        }
        want += ", \"exp\": " + std::to_string(kNow + c.lifetime) +
                ", \"iat\": " + std::to_string(kNow) + "}";
        EXPECT_EQ(pythonCheck(got.back().body, aud, want), "OK\n");
    }
    const std::string log = lastError();
    EXPECT_NE(log.find("G_SvcOauthAccessToken2"), std::string::npos);
    EXPECT_NE(log.find("jwtHeader64: eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"), std::string::npos)
        << log;
}

// The text form takes issuer, scope and subject and posts to the default
// endpoint (here the loopback peer), whose URL is the audience; its log
// shows the implementation's name.
TEST_F(ClsHttpOAuth2, DefaultEndpointAndTextForm) {
    start({{"/o/oauth2/token", reply(200, "{\"access_token\":\"abc\"}")}});
    const std::string base = "http://127.0.0.1:" + std::to_string(m_peer.port());
    setServiceBaseUrlsForTest(base.c_str(), nullptr);
    for (const char* sub : {"", "someone@example.com"}) {
        X iss("svc@example"), scope("scope1"), subject(sub), token;
        EXPECT_TRUE(
            m_http->G_SvcOauthAccessToken(iss, scope, subject, 3600, *m_cert, token, nullptr))
            << lastError();
        EXPECT_STREQ(token.getUtf8(), "abc");
        std::string want = "{\"iss\": \"svc@example\", \"scope\": \"scope1\", \"aud\": \"" + base +
                           "/o/oauth2/token\"";
        if (*sub != '\0') {
            want += ", \"sub\": \"" + std::string(sub) + "\"";
        }
        want += ", \"exp\": " + std::to_string(kNow + 3600) + ", \"iat\": " + std::to_string(kNow) +
                "}";
        EXPECT_EQ(pythonCheck(received().back().body, base + "/o/oauth2/token", want), "OK\n");
        EXPECT_NE(lastError().find("G_SvcOauthAccessToken2"), std::string::npos);
    }
}

// The token is read by a text scan of the answer.
TEST_F(ClsHttpOAuth2, TokenScan) {
    struct Case {
        const char* path;
        std::string body;
        bool ok;
        const char* token;
        bool notFoundLine;
    } cases[] = {
        {"/quoted", "{\"access_token\" : \"t1\", \"x\": 1}", true, "t1", false},
        {"/number", "{\"access_token\": 123, \"token_type\": \"Bearer\"}", true, "token_type",
         false},
        {"/error", "{\"error\": \"invalid_grant\"}", false, "", true},
        {"/noquote", "{\"access_token\": 5}", false, "", false},
        {"/open", "{\"access_token\": \"  to the end\r\n", true, "to the end", false},
        {"/empty", "{\"access_token\": \"\"}", false, "", false},
        {"/status", "{\"access_token\": \"from an error status\"}", true, "from an error status",
         false},
    };
    std::map<std::string, std::string> script;
    for (const Case& c : cases) {
        script[c.path] = reply(std::string(c.path) == "/status" ? 400 : 200, c.body);
    }
    start(script);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ClsHashtable* t = claims("i", "s", nullptr, url(c.path).c_str());
        X token("stale");
        EXPECT_EQ(m_http->G_SvcOauthAccessToken2(*t, 60, *m_cert, token, nullptr), c.ok);
        t->decRefCount();
        EXPECT_STREQ(token.getUtf8(), c.token);
        EXPECT_EQ(lastError().find("access_token not found.") != std::string::npos, c.notFoundLine);
    }
}

// Missing required claims, or a certificate without a key, fail before any
// traffic.
TEST_F(ClsHttpOAuth2, FailuresWithoutTraffic) {
    start({{"/t", reply(200, "{\"access_token\":\"abc\"}")}});
    ClsCert* keyless = zvtest::makeRsaTestCert(false);
    ASSERT_NE(keyless, nullptr);
    const std::string u = url("/t");
    struct Case {
        const char* iss;
        const char* scope;
        bool useKeyless;
        std::vector<const char*> lines;
    } cases[] = {
        {"i", nullptr, false, {"Missing scope param", "Missing required params"}},
        {nullptr, "s", false, {"Missing iss param", "Missing required params"}},
        {"", "", false, {"Missing iss param", "Missing scope param", "Missing required params"}},
        {"i", "s", true, {}},
    };
    for (const Case& c : cases) {
        ClsHashtable* t = claims(c.iss, c.scope, nullptr, u.c_str());
        X token("stale");
        EXPECT_FALSE(m_http->G_SvcOauthAccessToken2(*t, 60, c.useKeyless ? *keyless : *m_cert,
                                                    token, nullptr));
        t->decRefCount();
        EXPECT_TRUE(token.isEmpty());
        const std::string log = lastError();
        for (const char* line : c.lines) {
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
        EXPECT_NE(log.find("Failed."), std::string::npos) << log;
    }
    keyless->decRefCount();
    EXPECT_TRUE(received().empty());
}

// Background mode: the entry keeps the claims and a copy of the certificate
// and the token lands in the background result text.
TEST_F(ClsHttpOAuth2, BackgroundForm) {
    start({{"/t", reply(200, "{\"access_token\":\"bg-token\"}")}});
    ClsHashtable* t = claims("i", "s", nullptr, url("/t").c_str());
    X token;
    m_http->setBackgroundMode(true);
    ASSERT_TRUE(m_http->G_SvcOauthAccessToken2(*t, 60, *m_cert, token, nullptr)) << lastError();
    t->decRefCount();  // the background call holds its own reference
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_http->bgIsFinished() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(m_http->bgIsFinished());
    EXPECT_TRUE(m_http->bgSucceeded());
    X text;
    m_http->bgResultText(text);
    EXPECT_STREQ(text.getUtf8(), "bg-token");
    m_http->setBackgroundMode(false);
}
