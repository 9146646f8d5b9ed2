// OAuth 1.0a Authorization values: the signature base string of RFC 5849
// §3.4.1.1, the key and header encodings, the parameters that enter the
// signature and the refused methods.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/StringPair.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/Hmac.h"
#include "encoding/codec/ContentCoding.h"
#include "http/OAuth1TestUtil.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestData.h"
#include "http/request/OAuth1Header.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

// Copies by size, not up to a terminator, so a comparison sees every byte the buffer counts.
std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// The same number stands as a literal in the expected strings below, so a change here must be made
// there too. The nonce hook has the same tie.
int64_t fixedClock() { return 137131201; }
void fixedNonce(StringBuffer& nonce) { nonce.append("7d8f3e4a"); }

// Fixes clock and nonce so that whole base strings and header prefixes can be written out as
// literals.
class OAuth1Header : public ::testing::Test {
protected:
    // Sets only the two key and secret pairs. Signature method, realm, verifier and callback stay
    // as HttpControl creates them, and each test fills in what it needs.
    void SetUp() override {
        setOAuth1ClockForTest(fixedClock);
        setOAuth1NonceForTest(fixedNonce);
        OAuth1Params& p = control.oauth1;
        p.consumerKey.append("9djdj82h48djs9d2");
        p.consumerSecret.append("j49sk3j29djd");
        p.token.append("kkg2d1bg8f75shh5");
        p.tokenSecret.append("dh893hdasih9");
    }
    // The hooks outlive the fixture object, so they are reset here; otherwise later tests in the
    // same process would sign with the fixed time and nonce. RandomNonce relies on nullptr
    // bringing back the generated nonce.
    void TearDown() override {
        setOAuth1ClockForTest(nullptr);
        setOAuth1NonceForTest(nullptr);
    }

    // Both input and output: addOAuth1Header writes signature, timestamp, nonce and a defaulted
    // signature method back into control.oauth1, where the tests read them. State therefore
    // carries over between calls within one test.
    HttpControl control;
    LogNull log;
};

// RFC 5849 §3.4.1.1: query and body parameters, a name twice, a name
// without value, escapes inside values.
TEST_F(OAuth1Header, Rfc5849BaseString) {
    // The pairs come from createNew and are not freed in the test, so the array is told to delete
    // its items.
    ExtPtrArray params;
    params.m_deleteItems = true;
    // Names and values go in raw and unsorted. "2 q" is encoded once to 2%20q, then again with the
    // joined parameter string, and so appears as 2%2520q.
    const char* pairs[][2] = {{"c2", ""},
                              {"a3", "2 q"},
                              {"oauth_consumer_key", "9djdj82h48djs9d2"},
                              {"oauth_token", "kkg2d1bg8f75shh5"},
                              {"oauth_signature_method", "HMAC-SHA1"},
                              {"oauth_timestamp", "137131201"},
                              {"oauth_nonce", "7d8f3e4a"}};
    for (const auto& p : pairs) {
        ASSERT_TRUE(params.appendObject(StringPair::createNew(p[0], p[1])));
    }
    StringBuffer base;
    ASSERT_TRUE(oauth1SignatureBaseString(
        "POST", "http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b", params, base, log));
    // Sorting works on the encoded names: c@ becomes c%40 and precedes c2 because '%' is below
    // '2', while the raw '@' would sort after it. For the repeated a3 the value decides, "2%20q"
    // before "a". The query value %3D%253D is decoded to =%3D, encoded back, and encoded again to
    // %253D%25253D.
    EXPECT_EQ(str(base),
              "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q"
              "%26a3%3Da%26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_"
              "key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_m"
              "ethod%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkk"
              "9d7dh3k39sjv7");

    // The base string URI: scheme and host lower-cased, a default port left
    // out, the query and fragment left out; '+' in a query is a blank.
    struct Case {
        const char* url;
        const char* base;
    };
    // The path keeps its escapes and is encoded once, so /a%20b turns into %2Fa%2520b. An empty
    // item between two '&' and an item without a name (=x) are dropped, while a bare r becomes r=
    // with an empty value. Port 8080 stays because it is not the default for http.
    const Case cases[] = {
        {"HTTPS://Api.Example.com:443/r?x=1#frag", "GET&https%3A%2F%2Fapi.example.com%2Fr&x%3D1"},
        {"http://example.com:8080/a%20b?q=a+b&&r",
         "GET&http%3A%2F%2Fexample.com%3A8080%2Fa%2520b&q%3Da%2520b%26r%3D"},
        {"http://example.com/?=x&n=%E2%82%AC",
         "GET&http%3A%2F%2Fexample.com%2F&n%3D%25E2%2582%25AC"},
    };
    ExtPtrArray none;
    for (const Case& c : cases) {
        // The lower-case "get" must come out as GET. The same buffer is reused without clearing,
        // so the function has to replace its content, not append to it.
        ASSERT_TRUE(oauth1SignatureBaseString("get", c.url, none, base, log));
        EXPECT_EQ(str(base), c.base) << c.url;
    }
    // A scheme other than http or https gives false and a logged error, which needs a log that
    // keeps its text.
    zvtest::RecordingLog rec;
    EXPECT_FALSE(oauth1SignatureBaseString("GET", "ftp://example.com/x", none, base, rec));
    EXPECT_NE(rec.text().find("error: Failed to get base string URI"), std::string::npos);
}

// The HMAC key: both secrets encoded keeping only the unreserved characters
// (a ',' or a blank escaped), '&' always between them.
TEST_F(OAuth1Header, HmacKeyEncodingAndSignature) {
    struct Case {
        const char* method;
        const char* consumerSecret;
        const char* tokenSecret;
        const char* key;
    };
    // The second row shows that encoding works per UTF-8 byte, C3 A9 giving %C3%A9. The last row
    // shows that two empty secrets still leave the one-character key "&".
    const Case cases[] = {
        {"HMAC-SHA1", "a,b c", "t~s", "a%2Cb%20c&t~s"},
        {"HMAC-SHA256", "caf\xC3\xA9", "", "caf%C3%A9&"},
        {"HMAC-SHA1", "", "", "&"},
    };
    for (const Case& c : cases) {
        OAuth1Params& p = control.oauth1;
        p.signatureMethod.setString(c.method);
        p.consumerSecret.setString(c.consumerSecret);
        p.tokenSecret.setString(c.tokenSecret);
        zvtest::RecordingLog rec;
        // Starts with text already in the buffer to show that the header value is appended. The
        // prefix is 15 characters long, which is the offset cut off again below.
        StringBuffer value("Authorization: ");
        ASSERT_TRUE(addOAuth1Header(control, "http://example.com/r?a=1", "GET", nullptr, nullptr,
                                    value, rec));
        // The call hands out no base string, so it is taken from the log and signed here with the
        // expected key. A wrong key inside addOAuth1Header then shows as a different signature.
        // loggedValue returns an empty string when the line is absent, hence the check.
        std::string base = zvtest::loggedValue(rec.text(), "signatureBaseString");
        ASSERT_FALSE(base.empty());
        DataBuffer mac;
        // Any method other than HMAC-SHA1 gets hash id 7 here, so a row with a third method needs
        // this choice extended.
        ASSERT_TRUE(Hmac::hmacAppend(base.data(), static_cast<uint32_t>(base.size()), c.key,
                                     static_cast<uint32_t>(std::strlen(c.key)),
                                     std::string(c.method) == "HMAC-SHA1" ? 1 : 7, mac));
        StringBuffer b64;
        ASSERT_TRUE(ContentCoding::encodeBase64(mac.getData(), mac.getSize(), b64));
        // p.signature holds the plain base64 text. The header carries it percent-encoded, and
        // oauthParamsOf undoes that, so both compare with the same string.
        EXPECT_EQ(str(p.signature), str(b64)) << c.method << " " << c.key;
        EXPECT_EQ(str(value).rfind("Authorization: OAuth ", 0), 0u);
        EXPECT_EQ(zvtest::oauthParamsOf(str(value).substr(15))["oauth_signature"], str(b64));
    }
}

// Which parameters enter the base string and the value, and in what form.
TEST_F(OAuth1Header, ParametersAndValue) {
    OAuth1Params& p = control.oauth1;
    HttpRequestData form;
    // The names repeat those of the query (q=1&a=y), so each name occurs twice when the form is
    // signed.
    form.addOrReplaceItem(StringBuffer("a"), StringBuffer("z z"), true, false);
    form.addOrReplaceItem(StringBuffer("q"), StringBuffer("2"), true, false);
    struct Case {
        const char* contentType;
        bool withBody;
        const char* realm;
        const char* verifier;
        const char* callback;
        const char* normalized;  // logged "normalizedParams"
        const char* valueStart;
    };
    // The realm appears in the header value but not in the normalized parameters. In the first row
    // a=y from the query precedes a=z%20z from the form, and q=1 precedes q=2.
    const Case cases[] = {
        // Form parameters and query parameters sorted together; a name twice
        // ordered by value; the callback defaults to "oob".
        {"Application/X-WWW-Form-Urlencoded", true, "", "", "",
         "a=y&a=z%20z&oauth_callback=oob&oauth_consumer_key=9djdj82h48djs9d2&oauth_nonce=7d8f3e4a&"
         "oauth_signature_method=HMAC-SHA1&oauth_timestamp=137131201&oauth_token=kkg2d1bg8f75shh5&"
         "oauth_version=1.0&q=1&q=2",
         "OAuth oauth_callback=\"oob\", oauth_consumer_key=\"9djdj82h48djs9d2\", "},
        // Another content type: the body is not signed. A verifier hides the
        // callback; the realm gets a blank of its own, its ',' encoded.
        {"application/json", true, "Photos, Inc", "v1", "http://cb.example/ready",
         "a=y&oauth_consumer_key=9djdj82h48djs9d2&oauth_nonce=7d8f3e4a&"
         "oauth_signature_method=HMAC-SHA1&oauth_timestamp=137131201&oauth_token=kkg2d1bg8f75shh5&"
         "oauth_verifier=v1&oauth_version=1.0&q=1",
         "OAuth  realm=\"Photos%2C%20Inc\", oauth_consumer_key=\"9djdj82h48djs9d2\", oauth_nonce="},
        {nullptr, false, "", "", "http://cb.example/ready?x=1,2",
         "a=y&oauth_callback=http%3A%2F%2Fcb.example%2Fready%3Fx%3D1%2C2&oauth_consumer_key="
         "9djdj82h48djs9d2&oauth_nonce=7d8f3e4a&oauth_signature_method=HMAC-SHA1&oauth_timestamp="
         "137131201&oauth_token=kkg2d1bg8f75shh5&oauth_version=1.0&q=1",
         "OAuth oauth_callback=\"http%3A%2F%2Fcb.example%2Fready%3Fx%3D1%2C2\", "},
    };
    for (const Case& c : cases) {
        p.realm.setString(c.realm);
        p.verifier.setString(c.verifier);
        p.callback.setString(c.callback);
        // The call stores the default method back, so it is cleared for each row to exercise the
        // default again.
        p.signatureMethod.clear();
        zvtest::RecordingLog rec;
        StringBuffer value;
        ASSERT_TRUE(addOAuth1Header(control, "http://example.com/r?q=1&a=y", "POST",
                                    c.withBody ? &form : nullptr, c.contentType, value, rec));
        // The closing newline pins the end of the logged value, so an extra parameter at the end
        // fails as well.
        EXPECT_NE(rec.text().find(std::string("data: normalizedParams = ") + c.normalized + "\n"),
                  std::string::npos)
            << rec.text();
        EXPECT_EQ(str(value).rfind(c.valueStart, 0), 0u) << str(value);
        EXPECT_EQ(str(p.signatureMethod), "HMAC-SHA1");
        EXPECT_EQ(str(p.timestamp), "137131201");
        EXPECT_EQ(str(p.nonce), "7d8f3e4a");
    }
    // The header carries the callback encoded, but the caller's own field must keep its raw text.
    EXPECT_EQ(str(p.callback), "http://cb.example/ready?x=1,2");

    // Without realm, callback (a verifier hides it) and consumer key the
    // value begins with the nonce.
    p.consumerKey.clear();
    p.realm.clear();
    // The callback of the last row is still set, so it is the verifier alone that keeps it out of
    // the value.
    p.verifier.setString("v");
    StringBuffer value;
    ASSERT_TRUE(
        addOAuth1Header(control, "http://example.com/", "GET", nullptr, nullptr, value, log));
    EXPECT_EQ(str(value).rfind("OAuth oauth_nonce=\"7d8f3e4a\", oauth_signature=\"", 0), 0u);
    auto fields = zvtest::oauthParamsOf(str(value));
    // Nonce, signature, signature method, timestamp, token, verifier and version; an empty
    // consumer key is left out, not sent empty. The count comes before the lookups because
    // operator[] on a map inserts a missing name.
    EXPECT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields["oauth_version"], "1.0");
    EXPECT_EQ(fields["oauth_verifier"], "v");
    EXPECT_EQ(fields.count("oauth_callback"), 0u);
}

TEST_F(OAuth1Header, RefusedMethods) {
    struct Case {
        const char* method;
        bool withKey;
        const char* message;
    };
    // Method names are matched with case, so hmac-sha1 is refused although HMAC-SHA1 works.
    const Case cases[] = {
        {"PLAINTEXT", false, "error: Unrecognized OAUTH PLAINTEXT method not yet implemented"},
        {"HMAC-MD5", false, "error: Unrecognized OAUTH signature method"},
        {"hmac-sha1", false, "error: Unrecognized OAUTH signature method"},
        {"RSA-SHA1", false, "error: No RSA key has been provided for OAUTH RSA-SHA1."},
        {"RSA-SHA256", true, "error: Failed to parse RSA key for OAUTH RSA-SHA1."},
    };
    for (const Case& c : cases) {
        control.oauth1.signatureMethod.setString(c.method);
        // Cleared for each row so that a key from an earlier one cannot satisfy a row that expects
        // none.
        control.oauth1.rsaPrivateKey.clear();
        if (c.withKey) {
            // The length is given explicitly because the last byte is zero and would be lost in a
            // terminated string.
            ASSERT_TRUE(control.oauth1.rsaPrivateKey.append("\x30\x03\x02\x01\x00", 5));
        }
        zvtest::RecordingLog rec;
        StringBuffer value;
        EXPECT_FALSE(
            addOAuth1Header(control, "http://example.com/", "GET", nullptr, nullptr, value, rec));
        EXPECT_NE(rec.text().find(c.message), std::string::npos) << c.method << "\n" << rec.text();
    }
}

// The random nonce: 40 upper-case hex digits, new on every call.
TEST_F(OAuth1Header, RandomNonce) {
    // Removes only the nonce hook; the clock stays fixed, so the time cannot account for a
    // difference between the two nonces.
    setOAuth1NonceForTest(nullptr);
    StringBuffer value;
    ASSERT_TRUE(
        addOAuth1Header(control, "http://example.com/", "GET", nullptr, nullptr, value, log));
    // Copied out because the second call overwrites the field. That call must also make a new
    // nonce although the field is already filled.
    std::string first = str(control.oauth1.nonce);
    ASSERT_EQ(first.size(), 40u);
    for (char ch : first) {
        EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << first;
    }
    ASSERT_TRUE(
        addOAuth1Header(control, "http://example.com/", "GET", nullptr, nullptr, value, log));
    EXPECT_NE(str(control.oauth1.nonce), first);
}

// Hostile URLs: no crash, and a value made of printable ASCII only.
TEST_F(OAuth1Header, MutatedUrls) {
    // Combines an upper-case host, a non-default port, an empty item, a nameless item, the broken
    // escapes %zz and %4, and a fragment, so that mutations start close to the parser's edge
    // cases.
    const std::string base = "http://Ex.com:81/p%20a?x=%41+b&&y&=z&c=%zz%4#f";
    auto check = [&](const std::string& url) {
        StringBuffer value;
        // Refusing a mutated URL is a valid outcome; only the values of accepted ones are checked.
        if (addOAuth1Header(control, url.c_str(), "POST", nullptr, nullptr, value, log)) {
            for (unsigned char ch : str(value)) {
                EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << url;
            }
        }
    };
    zvtest::forEachBitFlip(base, check);
    zvtest::forEachTruncation(base, check);
}

}  // namespace
}  // namespace zavora
