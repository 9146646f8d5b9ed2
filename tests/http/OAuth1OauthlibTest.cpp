// OAuth 1.0a Authorization values against python3-oauthlib: generated
// requests (URL query and form parameters, token, verifier, callback, realm,
// secrets holding ',' and blanks) signed with the same nonce and timestamp
// give the same parameter set and signature. The RSA methods are checked the
// same way, and against openssl.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/ContentCoding.h"
#include "http/MimeTestUtil.h"
#include "http/OAuth1TestUtil.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestData.h"
#include "http/request/OAuth1Header.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::toHex;

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }
// Hex keeps quotes, backslashes and UTF-8 bytes out of the generated python source, so no text
// needs escaping there.
std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }

// The hooks receive nothing that identifies a case, so signOurs passes the case's time and nonce
// through these two globals.
int64_t g_now = 0;
std::string g_nonce;
int64_t fixedClock() { return g_now; }
void fixedNonce(StringBuffer& nonce) { nonce.append(g_nonce.c_str()); }

// Asks for both a clean exit and the printed word, so a missing python or a failed import leads to
// a skipped test, not a failed one.
bool havePeer() {
    bool ok = false;
    std::string out = zvtest::runPython("import oauthlib.oauth1\nprint('ok')\n", &ok);
    return ok && out.find("ok") != std::string::npos;
}

// The map is ordered by name, so the two listings in a failure message line up.
std::string describe(const std::map<std::string, std::string>& m) {
    std::string s;
    for (const auto& kv : m) {
        s += kv.first + "=" + kv.second + "\n";
    }
    return s;
}

// One request, read by both oauthlibProgram and signOurs; a new field has to be handled in both or
// the signers see different input. An empty string means the item is absent. The url is already
// percent-encoded, while the form names and values are raw.
struct OAuthCase {
    std::string method, consumerKey, consumerSecret, token, tokenSecret, verifier, callback, realm;
    std::string verb, url, nonce;
    int64_t now = 0;
    std::vector<std::pair<std::string, std::string>> form;
    std::string rsaKeyHex;  // DER private key for the RSA methods
};

// Signs with oauthlib; the cases as a python list literal.
std::string oauthlibProgram(const std::vector<OAuthCase>& cases) {
    // The program prints one Authorization value per line in the order of the cases, and the tests
    // pair lines with cases by that order.
    std::string p = R"PY(
import sys
from urllib.parse import urlencode
from oauthlib.oauth1 import Client
def t(h):
    return bytes.fromhex(h).decode('utf-8')
cases = [
)PY";
    // Each case becomes one dict literal. The time goes in as a bare number, and the key without
    // hexOf because it is hex already.
    for (const OAuthCase& c : cases) {
        std::string form = "[";
        for (const auto& kv : c.form) {
            form += "('" + hexOf(kv.first) + "','" + hexOf(kv.second) + "'),";
        }
        form += "]";
        p += "{'m':'" + hexOf(c.method) + "','ck':'" + hexOf(c.consumerKey) + "','cs':'" +
             hexOf(c.consumerSecret) + "','tk':'" + hexOf(c.token) + "','ts':'" +
             hexOf(c.tokenSecret) + "','ver':'" + hexOf(c.verifier) + "','cb':'" +
             hexOf(c.callback) + "','realm':'" + hexOf(c.realm) + "','verb':'" + hexOf(c.verb) +
             "','url':'" + hexOf(c.url) + "','nonce':'" + hexOf(c.nonce) +
             "','now':" + std::to_string(c.now) + ",'form':" + form + ",'rsa':'" + c.rsaKeyHex +
             "'},\n";
    }
    // Empty texts become None so that oauthlib leaves the parameter out. Without a verifier an
    // empty callback becomes 'oob', matching the default of addOAuth1Header. The form content type
    // is what makes oauthlib sign the body. The DER key is rewritten as PEM, the form in which
    // Client takes it.
    p += R"PY(]
for c in cases:
    rsa = None
    if c['rsa']:
        from cryptography.hazmat.primitives import serialization
        k = serialization.load_der_private_key(bytes.fromhex(c['rsa']), None)
        rsa = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()).decode()
    cl = Client(t(c['ck']), client_secret=t(c['cs']) or None,
                resource_owner_key=t(c['tk']) or None, resource_owner_secret=t(c['ts']) or None,
                callback_uri=(t(c['cb']) or 'oob') if not c['ver'] else None,
                signature_method=t(c['m']), verifier=t(c['ver']) or None,
                realm=t(c['realm']) or None, nonce=t(c['nonce']), timestamp=str(c['now']),
                rsa_key=rsa)
    body = None
    headers = None
    if c['form']:
        body = urlencode([(t(n), t(v)) for n, v in c['form']])
        headers = {'Content-Type': 'application/x-www-form-urlencoded'}
    uri, h, b = cl.sign(t(c['url']), http_method=t(c['verb']), body=body, headers=headers)
    print(h['Authorization'])
)PY";
    return p;
}

// Signs the case with addOAuth1Header; false when it refused.
bool signOurs(const OAuthCase& c, StringBuffer& value, LogBase& log) {
    // A new control for each call, so no defaulted method, nonce or signature carries over from
    // the previous case.
    HttpControl control;
    OAuth1Params& p = control.oauth1;
    p.signatureMethod.setString(c.method.c_str());
    p.consumerKey.setString(c.consumerKey.c_str());
    p.consumerSecret.setString(c.consumerSecret.c_str());
    p.token.setString(c.token.c_str());
    p.tokenSecret.setString(c.tokenSecret.c_str());
    p.verifier.setString(c.verifier.c_str());
    p.callback.setString(c.callback.c_str());
    p.realm.setString(c.realm.c_str());
    if (!c.rsaKeyHex.empty()) {
        zvtest::Bytes der = zvtest::fromHex(c.rsaKeyHex);
        // DER may contain zero bytes, so the key is appended with its size. This early return
        // comes before the hooks are installed and leaves nothing to reset.
        if (!p.rsaPrivateKey.append(der.data(), static_cast<uint32_t>(der.size()))) {
            return false;
        }
    }
    HttpRequestData form;
    for (const auto& kv : c.form) {
        form.addOrReplaceItem(StringBuffer(kv.first.c_str()), StringBuffer(kv.second.c_str()), true,
                              false);
    }
    // The values are set before the hooks that read them are installed.
    g_now = c.now;
    g_nonce = c.nonce;
    setOAuth1ClockForTest(fixedClock);
    setOAuth1NonceForTest(fixedNonce);
    // Form and content type are both null when there is no form, as the python side passes neither
    // body nor headers then.
    bool ok =
        addOAuth1Header(control, c.url.c_str(), c.verb.c_str(), c.form.empty() ? nullptr : &form,
                        c.form.empty() ? nullptr : "application/x-www-form-urlencoded", value, log);
    // Reset whether or not the call succeeded, so no other test inherits the case's time and
    // nonce.
    setOAuth1ClockForTest(nullptr);
    setOAuth1NonceForTest(nullptr);
    return ok;
}

// Seeded generator of requests.
class Generator {
public:
    // The seed fixes the whole sequence of cases. An added, removed or reordered draw changes
    // everything generated after it.
    explicit Generator(uint64_t seed) : m_pick(seed) {}
    uint32_t next(uint32_t n) { return m_pick.next(n); }
    // The list must not be empty. The reference points into it, so with a braced list the result
    // has to be copied within the same statement, as make does.
    const std::string& one(const std::vector<std::string>& v) {
        return v[next(static_cast<uint32_t>(v.size()))];
    }

    // A text of the units; `encoded` receives it as a query writes it.
    std::string text(uint32_t maxUnits, std::string* encoded) {
        // Unreserved characters, delimiters, a blank and multi-byte UTF-8. Units are picked whole,
        // so a text is valid UTF-8, which the python side needs to decode it.
        static const std::vector<std::string> kUnits = {
            "a", "Z", "7", "-", "_", ".", "~", " ",           ",",           "&",
            "=", "/", "?", "+", "%", "*", "'", "caf\xC3\xA9", "\xE2\x82\xAC"};
        std::string out;
        // Between 0 and maxUnits units, so empty texts occur too.
        const uint32_t n = next(maxUnits + 1);
        for (uint32_t i = 0; i < n; ++i) {
            const std::string& u = one(kUnits);
            out += u;
            if (encoded == nullptr) {
                continue;
            }
            // A blank is written as '+', which a signer has to read as a blank again. A literal
            // '+' therefore takes the branch below and becomes %2B.
            if (u == " ") {
                *encoded += "+";
            } else if (u.size() == 1 && (std::isalnum(static_cast<unsigned char>(u[0])) ||
                                         std::strchr("-_.~", u[0]) != nullptr)) {
                *encoded += u;
            } else {
                // Escapes byte by byte, high digit first: C3 A9 gives %C3%A9, and '%' gives %25.
                for (unsigned char ch : u) {
                    static const char kHex[] = "0123456789ABCDEF";
                    *encoded += '%';
                    *encoded += kHex[ch >> 4];
                    *encoded += kHex[ch & 15];
                }
            }
        }
        return out;
    }

    // The index only picks the method, even for HMAC-SHA1 and odd for HMAC-SHA256; the rest comes
    // from the picker.
    OAuthCase make(int i) {
        OAuthCase c;
        c.method = i % 2 == 0 ? "HMAC-SHA1" : "HMAC-SHA256";
        // The prefix keeps the consumer key from being empty. The secret has none, so an empty
        // secret is covered.
        c.consumerKey = "ck" + text(4, nullptr);
        c.consumerSecret = text(8, nullptr);
        // About one case in three has neither token nor token secret.
        if (next(3) != 0) {
            c.token = "tk" + text(4, nullptr);
            c.tokenSecret = text(8, nullptr);
        }
        // A quarter of the cases get a verifier and three eighths a callback. The remaining three
        // eighths have neither and exercise the "oob" default.
        if (next(4) == 0) {
            c.verifier = "v" + text(3, nullptr);
        } else if (next(2) == 0) {
            c.callback = "http://cb.example/ready?x=1,2&y=" + text(2, nullptr);
        }
        if (next(3) == 0) {
            c.realm = one({"Photos", "Example Realm", "http://sp.example.com/"});
        }
        c.verb = one({"GET", "POST", "PUT", "DELETE"});
        const bool tls = next(2) == 0;
        c.url = tls ? "https://" : "http://";
        c.url += one({"example.com", "Api.Example.COM", "127.0.0.1"});
        // The explicit default port follows the scheme, so :443 with https and :80 with http must
        // vanish from the base string while :8080 must stay.
        c.url += one({"", tls ? ":443" : ":80", ":8080"});
        c.url += one({"/", "/photos", "/a%20b/c", "/request"});
        const uint32_t q = next(4);
        // Names are drawn with repetition, so one can occur twice in the query, or in query and
        // form, and the value then decides the order. "a" and "a2" test the sorting of a name that
        // begins with another.
        static const std::vector<std::string> kNames = {"a", "a2", "b", "size", "file", "oauthx"};
        for (uint32_t k = 0; k < q; ++k) {
            c.url += k == 0 ? "?" : "&";
            c.url += one(kNames);
            // One parameter in five has no '='. The others may still have an empty value, so both
            // "a" and "a=" occur.
            if (next(5) != 0) {
                std::string enc;
                // Only the encoded form is wanted here; the returned raw text is dropped.
                text(4, &enc);
                c.url += "=" + enc;
            }
        }
        // Up to three fields, kept raw because each side encodes them itself. Zero fields means a
        // request without a body.
        if (c.verb == "POST" || c.verb == "PUT") {
            const uint32_t f = next(4);
            for (uint32_t k = 0; k < f; ++k) {
                c.form.emplace_back(one(kNames), text(4, nullptr));
            }
        }
        c.nonce = "n" + std::to_string(next(1000000));
        // Stays within 1000000000 to 1499999999, so the timestamp has ten digits.
        c.now = 1000000000 + next(500000000);
        return c;
    }

private:
    zvtest::SeededPicker m_pick;
};

TEST(OAuth1Oauthlib, HmacSignaturesAgree) {
    if (!havePeer()) {
        GTEST_SKIP() << "python3-oauthlib is not installed";
    }
    Generator gen(0x0A0711ull);
    std::vector<OAuthCase> cases;
    for (int i = 0; i < 80; ++i) {
        cases.push_back(gen.make(i));
    }
    // A consumer and a token secret holding ',' (both are encoded in the key).
    OAuthCase comma = gen.make(0);
    // Random secrets contain a ',' only by chance; this case guarantees one in both halves of the
    // key.
    comma.consumerSecret = "se,cret";
    comma.tokenSecret = "a,b,c";
    cases.push_back(comma);

    bool ok = false;
    // All 81 cases run in a single python process, which avoids starting the interpreter for each
    // one.
    std::string out = zvtest::runPython(oauthlibProgram(cases), &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    LogNull log;
    for (const OAuthCase& c : cases) {
        std::string theirs;
        // Stops at a missing line, since later comparisons would have nothing to pair with.
        ASSERT_TRUE(std::getline(in, theirs)) << out;
        StringBuffer value;
        ASSERT_TRUE(signOurs(c, value, log)) << c.url;
        auto a = zvtest::oauthParamsOf(str(value));
        auto b = zvtest::oauthParamsOf(theirs);
        // Compares whole maps, so a missing or extra parameter fails as well as a different
        // signature.
        EXPECT_EQ(a, b) << c.verb << " " << c.url << "\nours:\n"
                        << describe(a) << "oauthlib:\n"
                        << describe(b);
    }
}

// RSA-SHA1 and RSA-SHA256: equal to oauthlib (PKCS #1 v1.5 is
// deterministic) and verified by openssl.
TEST(OAuth1Oauthlib, RsaSignaturesAgree) {
    if (!havePeer() || !zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "python3-oauthlib or openssl is not installed";
    }
    zvtest::TempDir dir;
    bool ok = false;
    // The key is new on each run, so the seed reproduces the requests but not the signatures.
    std::string keyHex = zvtest::runPython(R"PY(
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
print(k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                      serialization.NoEncryption()).hex())
)PY",
                                           &ok);
    ASSERT_TRUE(ok);
    // The hex goes into a quoted python literal on one line, where the line end added by print
    // would break the program.
    while (!keyHex.empty() && (keyHex.back() == '\n' || keyHex.back() == '\r')) {
        keyHex.pop_back();
    }
    Generator gen(0x5A5A01ull);
    std::vector<OAuthCase> cases;
    for (int i = 0; i < 6; ++i) {
        OAuthCase c = gen.make(i);
        // Replaces the HMAC method that make picked; each RSA method gets three of the six cases.
        c.method = i % 2 == 0 ? "RSA-SHA1" : "RSA-SHA256";
        c.rsaKeyHex = keyHex;
        cases.push_back(c);
    }
    std::string out = zvtest::runPython(oauthlibProgram(cases), &ok);
    ASSERT_TRUE(ok) << out;
    std::string pubPath = dir.path() + "/pub.pem";
    std::string keyPath = dir.path() + "/key.der";
    {
        zvtest::Bytes der = zvtest::fromHex(keyHex);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before openssl reads it.
        std::ofstream(keyPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()),
                   static_cast<std::streamsize>(der.size()));
    }
    // openssl derives the public key from the same private key, which lets it check the signatures
    // without oauthlib.
    zvtest::runCommand("openssl pkey -inform DER -in " + keyPath + " -pubout -out " + pubPath, &ok);
    ASSERT_TRUE(ok);
    std::istringstream in(out);
    for (const OAuthCase& c : cases) {
        std::string theirs;
        ASSERT_TRUE(std::getline(in, theirs)) << out;
        // Records the log because the signed base string can only be read from there.
        zvtest::RecordingLog rec;
        StringBuffer value;
        ASSERT_TRUE(signOurs(c, value, rec)) << rec.text();
        auto a = zvtest::oauthParamsOf(str(value));
        EXPECT_EQ(a, zvtest::oauthParamsOf(theirs)) << c.method << " " << c.url;

        std::string base = zvtest::loggedValue(rec.text(), "signatureBaseString");
        ASSERT_FALSE(base.empty());
        // Written without a line end: the signature covers exactly these bytes, and one more would
        // make verification fail.
        std::ofstream(dir.path() + "/base.txt", std::ios::binary) << base;
        DataBuffer sig;
        // oauthParamsOf has already undone the percent-encoding of '+', '/' and '=', so this is
        // plain base64.
        const std::string& b64 = a["oauth_signature"];
        ASSERT_TRUE(
            ContentCoding::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), sig));
        std::ofstream(dir.path() + "/sig.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(sig.getData()), sig.getSize());
        // openssl hashes the base string itself, so the digest option must match the method. The
        // two files are overwritten for each case, so verification has to run within the loop.
        std::string verify = zvtest::runCommand(
            std::string("openssl dgst ") + (c.method == "RSA-SHA1" ? "-sha1" : "-sha256") +
                " -verify " + pubPath + " -signature " + dir.path() + "/sig.bin " + dir.path() +
                "/base.txt",
            &ok);
        EXPECT_TRUE(ok) << verify;
    }
}

}  // namespace
}  // namespace zavora
