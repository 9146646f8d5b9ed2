// The SharePoint Online sign-in of the HTTP object against the scripted
// python peer (tests/http/scripted_http_server.py) playing the four parties:
// the site (a 401 naming its endpoint, then the cookie for the token), the
// identity provider's user-realm endpoint and its security-token service.
// The token request is checked by xmllint and python's ElementTree, the
// realm form by parse_qsl.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ScriptedHttpFixture.h"
#include "core/base/ClsSecureString.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/json/ClsJsonObject.h"
#include "http/object/ClsHttp.h"
#include "http/services/ServiceEndpoints.h"
#include "support/Hex.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::hexOf;
using zvtest::Received;
using zvtest::reply;
using zvtest::send;
using zvtest::X;

namespace {

// Runs the HTTP object's sign-in against one scripted peer and judges it by the requests the peer
// recorded and by the last-error text. A test hands serveGood the answers it wants changed; serve
// starts the peer with the full set and points the identity provider's base URL at it. signIn then
// makes the call, and requestFor picks the recorded requests out for checking. The base URL
// override is set through a free function and not on the fixture, so TearDown has to take it back.
// The password and the JSON object are shared by every signIn of a test.
constexpr const char* kWwwAuth =
    "WWW-Authenticate: IDCRL Type=\"BPOSIDCRL\", EndPoint=\"/_vti_bin/idcrl.svc/\", "
    "RootDomain=\"sharepoint.com\", Policy=\"MBI\"\r\n";
// The default realm answer. RealmKinds signs in with NameSpaceType alone, so the other members are
// not needed for success.
constexpr const char* kManaged =
    "{\"State\":4,\"UserState\":1,\"Login\":\"u@example.com\",\"NameSpaceType\":\"Managed\"}";

// The argument goes in as raw XML, so the caller escapes its text and may pass a wrong or empty
// element. The wsse prefix is declared on the envelope, which lets the fragment use it without a
// declaration of its own.
std::string tokenAnswer(const std::string& tokenXml) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<S:Envelope xmlns:S=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
           "xmlns:wst=\"http://schemas.xmlsoap.org/ws/2005/02/trust\"><S:Body>"
           "<wst:RequestSecurityTokenResponse><wst:RequestedSecurityToken>" +
           tokenXml +
           "</wst:RequestedSecurityToken></wst:RequestSecurityTokenResponse></S:Body>"
           "</S:Envelope>";
}
// The token holds an escaped ampersand on purpose: "x&amp;p=" in the XML must reach the site as
// "x&p=", which ManagedSignIn checks in the Authorization field.
const std::string kGoodToken = tokenAnswer(
    "<wsse:BinarySecurityToken Id=\"Compact0\">t=EwBgAk6h+/x&amp;p=</wsse:BinarySecurityToken>");

// The fixture holds one reference each to the password and the JSON object from SetUp to TearDown.
class SharePointAuthTest : public zvtest::ScriptedHttpTest {
protected:
    void SetUp() override {
        ScriptedHttpTest::SetUp();
        m_password = ClsSecureString::createNew();
        m_extra = ClsJsonObject::createNew();
        ASSERT_NE(m_password, nullptr);
        ASSERT_NE(m_extra, nullptr);
        // A two-byte UTF-8 letter followed by the five characters that XML has predefined entities
        // for. The token request must escape them so that a parser gives back exactly this text.
        X pw("p\xC3\xA4ss<&>\"'");
        LogNull log;
        ASSERT_TRUE(m_password->setSecureText(pw, log));
    }
    void TearDown() override {
        // Clears the override that serve made, which would otherwise outlast this test's peer.
        setServiceBaseUrlsForTest(nullptr, nullptr);
        // The objects are reference counted, so the fixture gives up its reference and does not
        // delete them.
        m_password->decRefCount();
        m_extra->decRefCount();
        ScriptedHttpTest::TearDown();
    }
    // The four parties with these answers (a missing one answers 404); the
    // identity provider's host is the same peer.
    void serve(const std::map<std::string, std::string>& answers) {
        // A test may call serve several times. Without this, a request of an earlier case could be
        // taken for one of the current case, and the checks that a request was not sent would
        // fail.
        std::remove(m_dir.file("record.jsonl").c_str());
        start(answers);
        const std::string base = url("");
        setServiceBaseUrlsForTest(nullptr, base.c_str());
    }
    // The usual good answers, with some replaced.
    void serveGood(const std::map<std::string, std::string>& replaced = {}) {
        // kWwwAuth already ends in CRLF, so Content-Length follows it directly. Its EndPoint is a
        // path that the sign-in puts behind the site URL, which gives the
        // /sites/team/_vti_bin/idcrl.svc/ entry below.
        const std::string deny = send(std::string("HTTP/1.1 401 Unauthorized\r\n") + kWwwAuth +
                                      "Content-Length: 4\r\n\r\ndeny");
        // The site is listed with and without the trailing slashes because tests sign in with both
        // spellings. Replacing "/sites/team" leaves the answer for "/sites/team//" as it was.
        std::map<std::string, std::string> a = {
            {"/sites/team", deny},
            {"/sites/team//", deny},
            {"/GetUserRealm.srf", reply(200, kManaged, "Content-Type: application/json\r\n")},
            {"/extSTS.srf", reply(200, kGoodToken, "Content-Type: application/soap+xml\r\n")},
            {"/sites/team/_vti_bin/idcrl.svc/",
             send("HTTP/1.1 200 OK\r\nSet-Cookie: SPOIDCRL=cookie-value; path=/\r\n"
                  "Content-Length: 0\r\n\r\n")},
            {"/sites/team/page", reply(200, "page")},
        };
        // Assignment through the index replaces a good answer or adds a new path, so a test names
        // just the party it changes.
        for (const auto& [path, steps] : replaced) {
            a[path] = steps;
        }
        serve(a);
    }
    // The default user has a non-ASCII letter, so both the realm form and the XML envelope have to
    // carry UTF-8 correctly.
    bool signIn(const std::string& site, const std::string& user = "us\xC3\xA9r@example.com") {
        X s(site), u(user);
        return m_http->SharePointOnlineAuth(s, u, *m_password, *m_extra, nullptr);
    }
    // The request the peer received for the path (the last one).
    Received requestFor(const std::string& startLine) {
        // With no match the result stays as constructed, with an empty head. Callers use that to
        // prove a request was never sent.
        Received found;
        for (const Received& r : received()) {
            // A prefix test at offset 0. Callers add " HTTP/1.1" when the path must match whole;
            // otherwise "GET /sites/team" would also match "GET /sites/team/page".
            if (r.head.rfind(startLine, 0) == 0) {
                found = r;
            }
        }
        return found;
    }
    // A snapshot of the caller's default headers as text. Comparing it before and after a sign-in
    // shows that the fields used for the exchanges were not left behind.
    std::string defaultHeaderText() {
        StringBuffer out;
        LogNull log;
        (void)m_http->m_httpControl.defaultHeader.getMimeHeader(out, nullptr, 65001, false, log);
        return out.getString();
    }

    ClsSecureString* m_password = nullptr;
    ClsJsonObject* m_extra = nullptr;
};

}  // namespace

// A managed user signs in: the four exchanges carry what each party needs,
// the site's cookie lands in memory and goes with the next request, and the
// caller's default headers are as before.
TEST_F(SharePointAuthTest, ManagedSignIn) {
    serveGood();
    // The caller's own Authorization must stay out of the sign-in's first request and return
    // afterwards, so it is set before the snapshot is taken.
    X auth("Authorization"), bearer("Bearer caller-own");
    m_http->SetRequestHeader(auth, bearer);
    X session(m_dir.file("session.log"));
    m_http->setSessionLogFilename(session);
    const std::string before = defaultHeaderText();
    // The double slash is deliberate: the first request and the AppliesTo address keep it, while
    // the token request drops it.
    ASSERT_TRUE(signIn(url("/sites/team//"))) << lastError();
    const std::string log = lastError();
    // An absent method name would give npos, the largest value, and fail the comparison.
    EXPECT_LT(log.find("SharePointOnlineAuth"), log.find("DllDate")) << log;
    EXPECT_NE(log.find("Success."), std::string::npos) << log;
    EXPECT_EQ(defaultHeaderText(), before);
    StringBuffer dir;
    m_http->getCookieDir(dir);
    // The test set no cookie directory, so this value comes from the sign-in.
    // OwnCookieDirectoryKept covers the other case.
    EXPECT_STREQ(dir.getString(), "memory");

    const Received site = requestFor("GET /sites/team// HTTP/1.1");
    EXPECT_EQ(site.field("X-IDCRL_ACCEPTED"), "t");
    EXPECT_EQ(site.field("Authorization"), "<none>");

    const Received realm = requestFor("POST /GetUserRealm.srf HTTP/1.1");
    // 33 is the length of the media type, so a parameter such as a charset may follow it.
    EXPECT_EQ(realm.field("Content-Type").substr(0, 33), "application/x-www-form-urlencoded");
    // The body travels as hex so that none of its bytes need quoting in the script. Decoding as
    // ASCII fails on a raw UTF-8 byte, so the letter in the login must be percent-encoded.
    // Comparing whole lists also fixes the number and order of the fields.
    EXPECT_EQ(
        zvtest::runPython("import urllib.parse\nprint(urllib.parse.parse_qsl(bytes.fromhex('" +
                          hexOf(realm.body) +
                          "').decode('ascii'), strict_parsing=True, encoding='utf-8') == "
                          "[('login', 'us\\u00e9r@example.com'), ('handler', '1')])\n"),
        "True\n")
        << realm.body;

    const Received sts = requestFor("POST /extSTS.srf HTTP/1.1");
    EXPECT_EQ(sts.field("Content-Type"), "application/xml");
    const std::string envelope = m_dir.write("rst.xml", sts.body);
    bool wellFormed = false;
    const std::string lint =
        zvtest::runCommand("xmllint --noout " + envelope + " 2>&1", &wellFormed);
    EXPECT_TRUE(wellFormed) << lint << sts.body;
    // An XML declaration is allowed only at the very start of a document, hence offset 0.
    EXPECT_EQ(sts.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << sts.body;
    // The helper one() demands exactly one match, so a duplicated element fails like a missing
    // one. ElementTree returns unescaped text, so the password is compared in its plain form and
    // double escaping would show. A failed assert ends the script before it prints OK.
    const std::string check = zvtest::runPython(
        "import xml.etree.ElementTree as ET\n"
        "ns = {'s': 'http://www.w3.org/2003/05/soap-envelope',\n"
        "      'a': 'http://www.w3.org/2005/08/addressing',\n"
        "      'o': 'http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd',\n"
        "      't': 'http://schemas.xmlsoap.org/ws/2005/02/trust',\n"
        "      'wsp': 'http://schemas.xmlsoap.org/ws/2004/09/policy'}\n"
        "root = ET.parse('" +
        envelope +
        "').getroot()\n"
        "assert root.tag == '{%s}Envelope' % ns['s'], root.tag\n"
        "mu = '{%s}mustUnderstand' % ns['s']\n"
        "def one(path):\n"
        "    found = root.findall(path, ns)\n"
        "    assert len(found) == 1, (path, found)\n"
        "    return found[0]\n"
        "act = one('s:Header/a:Action')\n"
        "assert act.text == 'http://schemas.xmlsoap.org/ws/2005/02/trust/RST/Issue' and "
        "act.get(mu) == '1'\n"
        "assert one('s:Header/a:ReplyTo/a:Address').text == "
        "'http://www.w3.org/2005/08/addressing/anonymous'\n"
        "to = one('s:Header/a:To')\n"
        "assert to.text == '" +
        url("/extSTS.srf") +
        "' and to.get(mu) == '1', to.text\n"
        "assert one('s:Header/o:Security').get(mu) == '1'\n"
        "assert one('s:Header/o:Security/o:UsernameToken/o:Username').text == "
        "'us\\u00e9r@example.com'\n"
        "assert one('s:Header/o:Security/o:UsernameToken/o:Password').text == "
        "'p\\u00e4ss<&>\"\\''\n"
        "rst = 's:Body/t:RequestSecurityToken/'\n"
        "assert one(rst + 'wsp:AppliesTo/a:EndpointReference/a:Address').text == '" +
        url("/sites/team//") +
        "'\n"
        "assert one(rst + 't:KeyType').text == "
        "'http://schemas.xmlsoap.org/ws/2005/05/identity/NoProofKey'\n"
        "assert one(rst + 't:RequestType').text == "
        "'http://schemas.xmlsoap.org/ws/2005/02/trust/Issue'\n"
        "assert one(rst + 't:TokenType').text == 'urn:oasis:names:tc:SAML:1.0:assertion'\n"
        "print('OK')\n");
    EXPECT_EQ(check, "OK\n") << sts.body;

    // The trailing slashes of the site URL are dropped before the endpoint.
    const Received token = requestFor("GET /sites/team/_vti_bin/idcrl.svc/ HTTP/1.1");
    // The token text follows the scheme name with its entity decoded and its "+", "/" and "="
    // unchanged.
    EXPECT_EQ(token.field("Authorization"), "BPOSIDCRL t=EwBgAk6h+/x&p=");
    EXPECT_EQ(token.field("X-IDCRL_ACCEPTED"), "t");

    // The cookie goes with the caller's next request, and the caller's own
    // Authorization is back.
    X page(url("/sites/team/page")), out;
    ASSERT_TRUE(m_http->QuickGetStr(page, out, nullptr)) << lastError();
    const Received next = requestFor("GET /sites/team/page HTTP/1.1");
    // Just the name and value go back to the site; the path attribute of Set-Cookie is not sent.
    EXPECT_EQ(next.field("Cookie"), "SPOIDCRL=cookie-value");
    EXPECT_EQ(next.field("Authorization"), "Bearer caller-own");

    // Every exchange went through the session log file.
    const std::string logged = zvtest::TempDir::read(m_dir.file("session.log"));
    for (const char* line :
         {"GET /sites/team// HTTP/1.1", "POST /GetUserRealm.srf HTTP/1.1",
          "POST /extSTS.srf HTTP/1.1", "GET /sites/team/_vti_bin/idcrl.svc/ HTTP/1.1"}) {
        EXPECT_NE(logged.find(line), std::string::npos) << line;
    }
}

// A caller with a cookie directory of its own keeps it; the cookie is
// written there.
TEST_F(SharePointAuthTest, OwnCookieDirectoryKept) {
    serveGood();
    zvtest::TempDir cookies;
    X dir(cookies.path());
    m_http->setCookieDir(dir);
    ASSERT_TRUE(signIn(url("/sites/team"))) << lastError();
    StringBuffer now;
    m_http->getCookieDir(now);
    EXPECT_EQ(std::string(now.getString()), cookies.path());
    // The wildcard spares the test from knowing how the cookie file is named.
    const std::string files = zvtest::runCommand("cat " + cookies.path() + "/*.xml");
    EXPECT_NE(files.find("SPOIDCRL"), std::string::npos) << files;
}

// The realm decides the token service and the content type of the request.
TEST_F(SharePointAuthTest, RealmKinds) {
    struct Case {
        const char* realm;
        bool ok;
        const char* contentType;  // of the request to the managed service; null: none sent
        const char* logLine;
    } cases[] = {
        {"{\"NameSpaceType\":\"Managed\"}", true, "application/xml", nullptr},
        {"{\"NameSpaceType\":\"Federated\"}", true, "application/soap+xml; charset=utf-8", nullptr},
        {"{\"NameSpaceType\":\"federated\",\"AuthURL\":\"https://127.0.0.1/adfs/ls/\"}", true,
         "application/xml", nullptr},
        {"not json", true, "application/xml", nullptr},
        // The federation's own service is reached by HTTPS on its host.
        {"{\"NameSpaceType\":\"Federated\",\"AuthURL\":\"https://127.0.0.1/adfs/ls/?x=1\"}", false,
         nullptr, "AuthURL: https://127.0.0.1/adfs/services/trust/13/usernamemixed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.realm);
        // Each case gets a fresh peer and an empty record, with the realm answer as the one
        // difference.
        serveGood({{"/GetUserRealm.srf", reply(200, c.realm)}});
        EXPECT_EQ(signIn(url("/sites/team")), c.ok) << lastError();
        const Received sts = requestFor("POST /extSTS.srf HTTP/1.1");
        if (c.contentType == nullptr) {
            EXPECT_TRUE(sts.head.empty()) << sts.head;
        } else {
            EXPECT_EQ(sts.field("Content-Type"), c.contentType);
        }
        if (c.logLine != nullptr) {
            EXPECT_NE(lastError().find("Using Federated AuthURL..."), std::string::npos);
            EXPECT_NE(lastError().find(c.logLine), std::string::npos) << lastError();
        }
    }
}

// Each step stops the sign-in with its message and logs the response.
TEST_F(SharePointAuthTest, StepFailures) {
    // The answer is a std::string because reply and send build it at run time; a pointer into such
    // a temporary would dangle.
    struct Case {
        const char* path;
        std::string answer;
        const char* message;
        const char* step;
    } cases[] = {
        {"/sites/team", reply(200, "open"), "Expected 401 response status code.",
         "getWwwAuthenticateEndpoint"},
        {"/sites/team", reply(401, "no field"), "Expected a WWW-Authenticate header.",
         "getWwwAuthenticateEndpoint"},
        {"/sites/team",
         send("HTTP/1.1 401 No\r\nWWW-Authenticate: IDCRL Type=\"BPOSIDCRL\"\r\n"
              "Content-Length: 0\r\n\r\n"),
         "Expected an EndPoint in the WWW-Authenticate header.", "getWwwAuthenticateEndpoint"},
        {"/GetUserRealm.srf", reply(500, "realm down"), "Expected 200 response status code.",
         "getUserRealm"},
        {"/extSTS.srf", reply(500, "sts down"), "Expected 200 response status code.",
         "getBinarySecurityToken"},
        {"/extSTS.srf", reply(200, tokenAnswer("<wsse:Other>x</wsse:Other>")),
         "Could not find wsse:BinarySecurityToken in SOAP XML.", "extractBinarySecurityToken"},
        {"/extSTS.srf", reply(200, "not xml at all"),
         "Could not find wsse:BinarySecurityToken in SOAP XML.", "extractBinarySecurityToken"},
        {"/extSTS.srf", reply(200, tokenAnswer("<wsse:BinarySecurityToken/>")), "Token is empty.",
         "extractBinarySecurityToken"},
        {"/sites/team/_vti_bin/idcrl.svc/", reply(403, "refused"),
         "Expected 200 response status code.", "getSpOidCrlCookie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + std::string(" ") + c.path);
        // One answer is spoiled and the rest stay good, so the failure can be traced to the step
        // under test.
        serveGood({{c.path, c.answer}});
        // The headers must be restored on the failing paths as well, wherever the sign-in stops.
        const std::string before = defaultHeaderText();
        EXPECT_FALSE(signIn(url("/sites/team")));
        EXPECT_EQ(defaultHeaderText(), before);
        const std::string log = lastError();
        // Several steps share the message "Expected 200 response status code.", so the message is
        // searched for from the step's name onward.
        const size_t step = log.find(c.step);
        ASSERT_NE(step, std::string::npos) << log;
        EXPECT_NE(log.find(c.message, step), std::string::npos) << log;
        EXPECT_NE(log.find("Failed."), std::string::npos) << log;
        // A step that had an answer shows it; the later steps never ran.
        if (std::string(c.step) != "extractBinarySecurityToken") {
            EXPECT_NE(log.find("responseStatusCode", step), std::string::npos) << log;
        }
        // The last case fails in the token request itself, so that request is expected there and
        // absent in the others.
        if (std::string(c.path) != "/sites/team/_vti_bin/idcrl.svc/") {
            EXPECT_TRUE(requestFor("GET /sites/team/_vti_bin/idcrl.svc/").head.empty());
        }
    }
}
