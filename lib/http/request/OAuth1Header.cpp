// addOAuth1Header: the OAuth 1.0a signature of a request (RFC 5849 §3.4)
// and its Authorization value (§3.5.1).

#include "http/request/OAuth1Header.h"

#include <atomic>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/StringPair.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/UrlCoding.h"
#include "http/auth/OAuth1Params.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestData.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

namespace {

// Digest ids shared by the HMAC and RSA branches: the same number goes to hmacAppend or to
// oauth1RsaSign.
constexpr int32_t kSha1 = 1;
constexpr int32_t kSha256 = 7;

// Process-wide hooks, null in normal use. Atomic because a test may set them while another thread
// signs a request.
std::atomic<OAuth1ClockFn> g_clock{nullptr};
std::atomic<OAuth1NonceFn> g_nonce{nullptr};

int64_t nowSeconds() {
    // Loaded once into a local, so the null test and the call see the same pointer even if the
    // hook is reset in between.
    OAuth1ClockFn fn = g_clock.load();
    if (fn != nullptr) {
        return fn();
    }
    ZavoraSysTime t;
    t.getCurrentGmt();
    return t.toUnixTime64();
}

// RFC 5849 §3.6: everything but ALPHA, DIGIT, '-', '.', '_', '~' escaped.
bool encode(const StringBuffer& s, StringBuffer& out) {
    // Adds to the end of out without clearing it; the HMAC key and the header parameters are built
    // up in one buffer this way.
    return urlEncodeUnreserved(s.getString(), s.getSize(), out);
}

// The list takes over the pair once appendObject succeeds, and frees it if its m_deleteItems is
// set. When the append fails the pair is still owned here and is deleted.
bool addPair(ExtPtrArray& list, const char* name, const char* value) {
    StringPair* p = StringPair::createNew(name, value);
    if (p == nullptr) {
        return false;
    }
    if (!list.appendObject(p)) {
        delete p;
        return false;
    }
    return true;
}

// The URL's query read as a form (RFC 5849 §3.4.1.3.1): split at every
// '&', '+' read as a blank, a piece without '=' a name with an empty value;
// empty pieces and empty names carry nothing.
bool addQueryParams(const char* fullUrl, ExtPtrArray& list, LogBase& log) {
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    bool ipv6 = false;
    // A URL that cannot be split adds no parameters and is not an error here;
    // oauth1SignatureBaseString has already turned away URLs without a base string URI.
    if (!crackUrl(fullUrl, host, port, login, password, path, query, fragment, ipv6, nullptr)) {
        return true;
    }
    // The URL may carry a password, and only the query is needed from here on.
    password.secureClear();
    LogContextExitor ctx(log, "uriQueryParams");
    const char* p = query.getString();
    // Each pass handles one piece up to the next '&' or the end of the text. For "a=1&&b" the
    // pieces are "a=1", an empty one and "b", which give the pairs a with "1" and b with an empty
    // value.
    for (;;) {
        const char* end = std::strchr(p, '&');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        // Only the first '=' in the piece divides it: "a=b=c" has len 5 and nameLen 1, so the
        // value is the 3 characters "b=c". The search is bounded by len so that it cannot find a
        // '=' in a later piece.
        const char* eq = static_cast<const char*>(std::memchr(p, '=', len));
        const size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - p) : len;
        StringBuffer rawName;
        StringBuffer rawValue;
        rawName.appendN(p, static_cast<uint32_t>(nameLen));
        if (eq != nullptr) {
            rawValue.appendN(eq + 1, static_cast<uint32_t>(len - nameLen - 1));
        }
        DataBuffer name;
        DataBuffer value;
        // Decoding comes after the split, so an escaped %26 or %3D inside a value does not divide
        // it. It is needed because the caller encodes every pair again: without it "%20" would be
        // signed as "%2520".
        urlDecodeToBytes(rawName.getString(), name);
        urlDecodeToBytes(rawValue.getString(), value);
        StringBuffer n;
        StringBuffer v;
        n.appendDb(name);
        v.appendDb(value);
        if (n.getSize() != 0) {
            log.logDataSb("paramName", n);
            if (!addPair(list, n.getString(), v.getString())) {
                return false;
            }
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    return true;
}

// Writes name="value", with ", " before each parameter but the first. The value needs no quote
// escaping of its own, since encode turns a double quote into %22. The caller shares one flag
// across its calls to keep the commas right.
bool appendHeaderParam(StringBuffer& out, bool& first, const char* name,
                       const StringBuffer& value) {
    if (!first && !out.append(", ")) {
        return false;
    }
    first = false;
    return out.append(name) && out.append("=\"") && encode(value, out) && out.appendChar('"');
}

}  // namespace

void setOAuth1ClockForTest(OAuth1ClockFn fn) { g_clock.store(fn); }
void setOAuth1NonceForTest(OAuth1NonceFn fn) { g_nonce.store(fn); }

bool oauth1SignatureBaseString(const char* verb, const char* fullUrl, const ExtPtrArray& params,
                               StringBuffer& out, LogBase& log) {
    out.clear();
    StringBuffer baseUri;
    // Checked first, so a URL that cannot be signed fails before any parameter is collected.
    if (!normalizeOAuthUrl(fullUrl, baseUri)) {
        log.logError("Failed to get base string URI");
        log.logData("fullUrl", fullUrl);
        return false;
    }
    // Every name and value encoded, then sorted by encoded name and value.
    ExtPtrArray encoded;
    // Both local lists own their pairs, so every early return below frees them. The params list
    // stays the caller's and is only read.
    encoded.m_deleteItems = true;
    ExtPtrArray query;
    query.m_deleteItems = true;
    if (!addQueryParams(fullUrl, query, log)) {
        return false;
    }
    // Query and request parameters end up in one list, because the sort must run across both.
    // Duplicates are kept, each as a pair of its own.
    for (const ExtPtrArray* list : {static_cast<const ExtPtrArray*>(&query), &params}) {
        for (int32_t i = 0; i < list->getSize(); ++i) {
            auto* p = static_cast<StringPair*>(list->elementAt(i));
            if (p == nullptr) {
                continue;
            }
            StringBuffer n;
            StringBuffer v;
            if (!urlEncodeUnreserved(p->getKey(), static_cast<uint32_t>(std::strlen(p->getKey())),
                                     n) ||
                !urlEncodeUnreserved(p->getValue(),
                                     static_cast<uint32_t>(std::strlen(p->getValue())), v) ||
                !addPair(encoded, n.getString(), v.getString())) {
                return false;
            }
        }
    }
    OAuth1Params sorter;
    // Sorting must follow encoding, since escapes change the order, and must precede the join,
    // since the server rebuilds the same string to check the signature. The comparison comes from
    // a fresh OAuth1Params, not from the request's settings.
    encoded.sortWith(0, &sorter);
    StringBuffer normalized;
    {
        LogContextExitor ctx(log, "sortedParams");
        for (int32_t i = 0; i < encoded.getSize(); ++i) {
            auto* p = static_cast<StringPair*>(encoded.elementAt(i));
            log.logData("oauth_hdr", p->getKey());
            // Joins the pairs as name=value with '&' between them; a pair with an empty value
            // keeps its '='.
            if ((i != 0 && !normalized.appendChar('&')) || !normalized.append(p->getKey()) ||
                !normalized.appendChar('=') || !normalized.append(p->getValue())) {
                return false;
            }
        }
    }
    // A null verb is treated as empty, and blanks around it are dropped: " get " becomes "GET".
    StringBuffer method(verb != nullptr ? verb : "");
    method.trim();
    for (uint32_t i = 0; i < method.getSize(); ++i) {
        out.appendChar(
            static_cast<char>(asciiToUpper(static_cast<unsigned char>(method.charAt(i)))));
    }
    StringBuffer uriEnc;
    StringBuffer paramsEnc;
    // The joined parameters are encoded a second time as one block, so the '&' separators of the
    // base string stay unambiguous. A value "a b" is "a%20b" in normalized and "a%2520b" in the
    // result, while '=' becomes %3D.
    if (!encode(baseUri, uriEnc) || !encode(normalized, paramsEnc)) {
        return false;
    }
    log.logDataSb("baseStringURI", baseUri);
    log.logDataSb("baseStringURI_encoded", uriEnc);
    log.logDataSb("normalizedParams", normalized);
    log.logDataSb("normalizedParams_encoded", paramsEnc);
    bool ok = out.appendChar('&') && out.appendSb(uriEnc) && out.appendChar('&') &&
              out.appendSb(paramsEnc);
    log.logDataSb("signatureBaseString", out);
    return ok;
}

bool oauth1RsaSign(const DataBuffer& derKey, int32_t hashId, const StringBuffer& data,
                   DataBuffer& sig, LogBase& log) {
    rsa_key key;
    // A key that loads but holds only the public half is refused too, as it cannot sign.
    if (!key.loadRsaDer(derKey, log) || !key.isPrivate()) {
        log.logError("Failed to parse RSA key for OAUTH RSA-SHA1.");
        return false;
    }
    // PKCS #1 v1.5 over the digest of the base string, k bytes long.
    DataBuffer digest;
    hashBytes(data.getString(), data.getSize(), hashId, digest);
    // An empty digest stops the signing. The hash id is passed again because this padding embeds
    // the digest's algorithm next to its bytes, so the two must agree.
    return digest.getSize() != 0 && padAndSignHash(digest.getData(), digest.getSize(), 1, hashId,
                                                   -1, key, 1, true, sig, log);
}

// Fills the settings, gathers the parameters, signs their base string and then writes the header
// from the same settings. A parameter that is signed but not sent, or sent with another value,
// makes the server's check fail, so the conditions in both halves must change together. The
// settings are written without a lock here, so two calls must not share one control at the same
// time.
bool addOAuth1Header(HttpControl& control, const char* fullUrl, const char* verb,
                     const HttpRequestData* body, const char* bodyContentType, StringBuffer& out,
                     LogBase& log) {
    LogContextExitor ctx(log, "addOAuth1Header");
    OAuth1Params& p = control.oauth1;
    const char* url = fullUrl != nullptr ? fullUrl : "";

    // The settings outlive the request, and the number is appended; without the clear, the digits
    // of two timestamps would run together.
    p.timestamp.clear();
    p.timestamp.appendUInt64(static_cast<uint64_t>(nowSeconds()));
    log.logDataSb("oauth_timestamp", p.timestamp);

    p.nonce.secureClear();
    if (OAuth1NonceFn fn = g_nonce.load(); fn != nullptr) {
        fn(p.nonce);
    } else {
        // SHA-1 of the timestamp, 16 fresh random bytes and the URL.
        uint8_t random[16];
        // Failure ends the call, since the timestamp and URL alone would give two requests in the
        // same second the same nonce.
        if (!genRandomFill(sizeof random, random)) {
            log.logError("Failed to generate random bytes for the OAuth nonce.");
            return false;
        }
        _zvSha1 sha;
        sha.initialize();
        sha.update(p.timestamp.getString(), p.timestamp.getSize());
        sha.update(random, sizeof random);
        sha.update(url, static_cast<uint32_t>(std::strlen(url)));
        uint8_t digest[_zvSha1::kDigestLen];
        sha.final(digest);
        // The 20 digest bytes become 40 hex digits, which need no escaping in the base string or
        // the header.
        p.nonce.appendHexBytes(digest, sizeof digest, false);
    }
    log.logDataSb("oauth_nonce", p.nonce);

    if (p.consumerKey.getSize() != 0) {
        log.logDataSb("oauth_consumer_key", p.consumerKey);
    }
    if (p.realm.getSize() != 0) {
        log.logDataSb("realm", p.realm);
    }
    if (p.verifier.getSize() != 0) {
        log.logDataSb("oauth_verifier", p.verifier);
    }
    // The default is stored in the settings and so stays for later requests. It is sent only when
    // there is no verifier.
    if (p.callback.getSize() == 0) {
        p.callback.append("oob");
    }
    log.logDataSb("oauth_callback", p.callback);
    if (p.signatureMethod.getSize() == 0) {
        p.signatureMethod.append("HMAC-SHA1");
    }
    log.logDataSb("oauth_signature_method", p.signatureMethod);
    log.logData("fullUrl", url);

    // Collects plain, unencoded text; oauth1SignatureBaseString does the encoding and the sorting,
    // so the order of the additions below does not matter.
    ExtPtrArray params;
    params.m_deleteItems = true;
    if (body == nullptr) {
        log.logInfo("No HTTP request entity-body params...");
    } else if (bodyContentType == nullptr ||
               !StringBuffer(bodyContentType)
                    .equalsIgnoreCase("application/x-www-form-urlencoded")) {
        log.logInfo("Request is not application/x-www-form-urlencoded");
    } else {
        LogContextExitor bodyCtx(log, "entityBodyParams");
        for (int32_t i = 0; i < body->getNumParams(); ++i) {
            StringBuffer name;
            StringBuffer value;
            // A parameter whose name cannot be had is left out of the signature, and the loop goes
            // on.
            if (!body->getParamName(i, name)) {
                continue;
            }
            body->getParamValue(i, value, log);
            log.logDataSb("paramName", name);
            if (!addPair(params, name.getString(), value.getString())) {
                return false;
            }
        }
    }
    // Decides between verifier and callback: exactly one of them is used. The header below tests
    // the same flag, which keeps it in step with what is signed.
    const bool hasVerifier = p.verifier.getSize() != 0;
    bool ok = true;
    // Empty consumer key and token are left out altogether, not signed as empty values; the header
    // leaves them out under the same tests.
    if (p.consumerKey.getSize() != 0) {
        ok = ok && addPair(params, "oauth_consumer_key", p.consumerKey.getString());
    }
    ok = ok && addPair(params, "oauth_nonce", p.nonce.getString()) &&
         addPair(params, "oauth_timestamp", p.timestamp.getString()) &&
         addPair(params, "oauth_signature_method", p.signatureMethod.getString());
    if (hasVerifier) {
        ok = ok && addPair(params, "oauth_verifier", p.verifier.getString());
    }
    if (p.token.getSize() != 0) {
        ok = ok && addPair(params, "oauth_token", p.token.getString());
    }
    if (!hasVerifier) {
        ok = ok && addPair(params, "oauth_callback", p.callback.getString());
    }
    ok = ok && addPair(params, "oauth_version", "1.0");
    if (!ok) {
        return false;
    }

    StringBuffer base;
    if (!oauth1SignatureBaseString(verb, url, params, base, log)) {
        return false;
    }

    DataBuffer sig;
    sig.m_secure = true;
    const StringBuffer& method = p.signatureMethod;
    if (method.equals("HMAC-SHA1") || method.equals("HMAC-SHA256")) {
        // The key: the two secrets encoded (RFC 5849 §3.4.2), '&' between.
        StringBuffer key;
        key.setSecure(true);
        // The '&' is written even when a secret is empty: consumer secret "cs" without a token
        // secret gives the key "cs&". An '&' inside a secret becomes %26 and cannot be taken for
        // the separator.
        if (!encode(p.consumerSecret, key) || !key.appendChar('&') || !encode(p.tokenSecret, key)) {
            return false;
        }
        const int32_t id = method.equals("HMAC-SHA1") ? kSha1 : kSha256;
        if (!Hmac::hmacAppend(base.getString(), base.getSize(), key.getString(), key.getSize(), id,
                              sig)) {
            return false;
        }
    } else if (method.equals("PLAINTEXT")) {
        log.logError("Unrecognized OAUTH PLAINTEXT method not yet implemented");
        return false;
    } else if (method.beginsWith("RSA-")) {
        if (p.rsaPrivateKey.getSize() == 0) {
            log.logError("No RSA key has been provided for OAUTH RSA-SHA1.");
            return false;
        }
        // "RSA-SHA256" selects id 7 and "RSA-SHA1" id 1.
        const int32_t id = method.beginsWith("RSA-SHA2") ? kSha256 : kSha1;
        if (!oauth1RsaSign(p.rsaPrivateKey, id, base, sig, log)) {
            log.logError("Failed to create the RSA signature for OAUTH.");
            return false;
        }
    } else {
        log.logError("Unrecognized OAUTH signature method");
        return false;
    }
    // Reached only once signing has succeeded, so after an earlier failure the settings still hold
    // the previous signature.
    p.signature.secureClear();
    // A 20-byte HMAC-SHA1 result gives 28 base64 characters ending in '='. The header then escapes
    // any '+', '/' and '=' as %2B, %2F and %3D.
    if (!ContentCoding::encodeBase64(sig.getData(), sig.getSize(), p.signature)) {
        return false;
    }
    log.logDataSb("oauth_signature", p.signature);

    // RFC 5849 §3.5.1; the realm with a blank of its own after "OAuth ".
    bool first = true;
    // Appends after whatever the caller already has in out. From here each step runs only while ok
    // holds, so nothing is added after a failure.
    ok = out.append("OAuth ");
    // The realm goes into the header but not into the signed parameters, as OAuth 1.0 excludes it
    // from the signature.
    if (p.realm.getSize() != 0) {
        ok = ok && out.appendChar(' ') && appendHeaderParam(out, first, "realm", p.realm);
    }
    if (!hasVerifier) {
        ok = ok && appendHeaderParam(out, first, "oauth_callback", p.callback);
    }
    if (p.consumerKey.getSize() != 0) {
        ok = ok && appendHeaderParam(out, first, "oauth_consumer_key", p.consumerKey);
    }
    ok = ok && appendHeaderParam(out, first, "oauth_nonce", p.nonce) &&
         appendHeaderParam(out, first, "oauth_signature", p.signature) &&
         appendHeaderParam(out, first, "oauth_signature_method", p.signatureMethod) &&
         appendHeaderParam(out, first, "oauth_timestamp", p.timestamp);
    if (p.token.getSize() != 0) {
        ok = ok && appendHeaderParam(out, first, "oauth_token", p.token);
    }
    if (hasVerifier) {
        ok = ok && appendHeaderParam(out, first, "oauth_verifier", p.verifier);
    }
    // Must stay equal to the "1.0" added to the signed parameters above.
    StringBuffer version("1.0");
    return ok && appendHeaderParam(out, first, "oauth_version", version);
}

}  // namespace zavora
