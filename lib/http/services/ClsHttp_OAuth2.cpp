// The HTTP object's OAuth 2.0 service-account token: a JWT bearer grant
// (RFC 7523) signed with RS256 (RFC 7515, 7518).

#include <atomic>
#include <cstring>

#include "core/base/ClsHashtable.h"
#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SysTime.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "crypto/pk/ClsRsa.h"
#include "encoding/codec/ContentCoding.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/services/ServiceEndpoints.h"
#include "http/url/UrlObject.h"
#include "pki/x509/ClsCert.h"

namespace zavora {

namespace {

std::atomic<ClsHttp::OauthClockFn> g_oauthClock{nullptr};

int64_t oauthNow() {
    ClsHttp::OauthClockFn fn = g_oauthClock.load();
    return fn != nullptr ? fn() : os::currentUnixSeconds(nullptr);
}

// The base64url form without padding (RFC 7515 section 2) that the compact
// serialization requires.
bool appendBase64UrlNoPad(const void* data, uint32_t n, StringBuffer& out) {
    StringBuffer enc;
    if (!ContentCoding::encodeBase64Url(data, n, enc)) {
        return false;
    }
    while (enc.getSize() != 0 && enc.lastChar() == '=') {
        enc.shorten(1);
    }
    return out.appendSb(enc);
}

// Appends "name":"value" with the value escaped for a JSON string (RFC 8259),
// so that a quote or backslash in a claim cannot change the claims' shape.
bool appendStringClaim(const char* name, const StringBuffer& value, StringBuffer& out) {
    StringBuffer escaped;
    escaped.setSb(value);
    return escaped.jsonEscape() && out.appendChar('"') && out.append(name) && out.append("\":\"") &&
           out.appendSb(escaped) && out.appendChar('"');
}

// The claims text in the fixed order iss, scope, aud, [sub,] exp, iat. Each
// value goes in once, escaped, so a value can neither break the JSON nor be
// taken for another claim's place.
bool buildClaims(const StringBuffer& iss, const StringBuffer& scope, const StringBuffer& aud,
                 const StringBuffer& sub, int64_t iat, int64_t exp, StringBuffer& out) {
    out.clear();
    bool ok = out.appendChar('{') && appendStringClaim("iss", iss, out) && out.appendChar(',') &&
              appendStringClaim("scope", scope, out) && out.appendChar(',') &&
              appendStringClaim("aud", aud, out);
    if (sub.getSize() != 0) {
        ok = ok && out.appendChar(',') && appendStringClaim("sub", sub, out);
    }
    return ok && out.append(",\"exp\":") && out.appendUInt64(static_cast<uint64_t>(exp)) &&
           out.append(",\"iat\":") && out.appendUInt64(static_cast<uint64_t>(iat)) &&
           out.appendChar('}');
}

// The text scan of the token answer: after the quoted key "access_token",
// the text between the next double quote and the one after it (or the end of
// the body). False when the key is absent ("access_token not found.") or no
// quote follows it.
bool scanAccessToken(const char* body, StringBuffer& token, LogBase& log) {
    token.clear();
    const char* key = std::strstr(body, "\"access_token\"");
    if (key == nullptr) {
        log.logError("access_token not found.");
        return false;
    }
    const char* open = std::strchr(key + 14, '"');
    if (open == nullptr) {
        return false;
    }
    const char* start = open + 1;
    const char* close = std::strchr(start, '"');
    const size_t n = close != nullptr ? static_cast<size_t>(close - start) : std::strlen(start);
    return token.appendN(start, static_cast<uint32_t>(n));
}

}  // namespace

void ClsHttp::setOauthClockForTest(OauthClockFn fn) { g_oauthClock.store(fn); }

bool ClsHttp::G_SvcOauthAccessToken2(ClsHashtable& claims, int32_t lifetimeSec, ClsCert& cert,
                                     XString& token, ProgressEvent* ev) {
    CritSecExitor lock(this);
    ClsCert* copy = nullptr;
    if (m_useBgThread && !isBgRunning()) {
        // The background call works on its own copy of the certificate and
        // keeps the claims alive; without them no thread starts.
        copy = cert.clone(m_log);
        if (copy == nullptr) {
            return false;
        }
        claims.incRefCount();
    }
    bool result = false;
    if (bgEntry(
            "G_SvcOauthAccessToken2", 33,
            [&] {
                pushArgObject(&claims);
                pushArgInt(lifetimeSec);
                pushArgObject(copy);
            },
            result)) {
        return result;
    }
    return svcOauthAccessToken2(claims, lifetimeSec, cert, token, ev, m_log);
}

bool ClsHttp::G_SvcOauthAccessToken(XString& iss, XString& scope, XString& sub, int32_t lifetimeSec,
                                    ClsCert& cert, XString& token, ProgressEvent* ev) {
    CritSecExitor lock(this);
    ClsHashtable* claims = ClsHashtable::createNew();
    if (claims == nullptr) {
        return false;
    }
    bool ok = claims->addStr("iss", iss.getUtf8()) && claims->addStr("scope", scope.getUtf8());
    if (ok && !sub.isEmpty()) {
        ok = claims->addStr("sub", sub.getUtf8());
    }
    ok = ok && G_SvcOauthAccessToken2(*claims, lifetimeSec, cert, token, ev);
    claims->decRefCount();
    return ok;
}

bool ClsHttp::svcOauthAccessToken2(ClsHashtable& claims, int32_t lifetimeSec, ClsCert& cert,
                                   XString& token, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "G_SvcOauthAccessToken2");
    token.clear();

    StringBuffer iss, scope, sub, aud;
    const bool haveIss = claims.lookupStr("iss", iss) && iss.getSize() != 0;
    const bool haveScope = claims.lookupStr("scope", scope) && scope.getSize() != 0;
    (void)claims.lookupStr("sub", sub);
    (void)claims.lookupStr("aud", aud);
    if (!haveIss) {
        log.logError("Missing iss param");
    }
    if (!haveScope) {
        log.logError("Missing scope param");
    }
    if (!haveIss || !haveScope) {
        log.logError("Missing required params");
        return frame.done(false);
    }
    if (aud.getSize() == 0) {
        oauthTokenEndpoint(aud);
    }
    log.logDataSb("iss", iss);
    log.logDataSb("scope", scope);
    log.logDataSb("sub", sub);
    log.logDataSb("aud", aud);

    static constexpr char kHeader[] = "{\"alg\":\"RS256\",\"typ\":\"JWT\"}";
    StringBuffer jwt;
    if (!appendBase64UrlNoPad(kHeader, sizeof(kHeader) - 1, jwt)) {
        return frame.done(false);
    }
    log.logDataSb("jwtHeader64", jwt);

    const int64_t iat = oauthNow();
    StringBuffer claimsText;
    if (!buildClaims(iss, scope, aud, sub, iat, iat + lifetimeSec, claimsText)) {
        return frame.done(false);
    }
    log.logDataSb("jwtClaimSet", claimsText);
    if (!jwt.appendChar('.') ||
        !appendBase64UrlNoPad(claimsText.getString(), claimsText.getSize(), jwt)) {
        return frame.done(false);
    }

    // The key goes through the RSA object on this log, so that the reasons
    // of a missing or unusable key are the caller's to read.
    ClsRsa* rsa = ClsRsa::createNewCls();
    if (rsa == nullptr) {
        return frame.done(false);
    }
    DataBuffer sig;
    bool signedOk = false;
    ClsPrivateKey* key = cert.exportPrivateKey(log);
    if (key != nullptr) {
        XString keyXml;
        keyXml.setSecure(true);
        if (key->getXml(keyXml, log) && rsa->importPrivateKey(keyXml, log)) {
            rsa->put_LittleEndian(false);
            DataBuffer input;
            signedOk = input.append(jwt.getString(), jwt.getSize()) &&
                       rsa->hashAndSign("sha256", input, sig, log);
            if (!signedOk) {
                log.logError("Failed to sign string.");
            }
        }
        keyXml.secureClear();
        key->decRefCount();
    }
    rsa->decRefCount();
    if (!signedOk || !jwt.appendChar('.') ||
        !appendBase64UrlNoPad(sig.getData(), sig.getSize(), jwt)) {
        return frame.done(false);
    }

    UrlObject u;
    if (!u.urlObject_loadUrl(aud.getString(), log)) {
        return frame.done(false);
    }
    ClsHttpRequest* request = ClsHttpRequest::createNew();
    if (request == nullptr) {
        return frame.done(false);
    }
    _zvHttpRequest& req = request->m_request;
    req.setVerb("POST");
    req.setPathFromUrl(u);
    req.setHeaderField("Content-Type", "application/x-www-form-urlencoded", false, log);
    req.addParam("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    req.addParam("assertion", jwt.getString());
    ClsHttpResponse* resp = fullRequestObj(u, req, ev, log);
    request->decRefCount();
    if (resp == nullptr) {
        return frame.done(false);
    }
    resp->setDomain(u.m_host.getString());
    XString body;
    body.setSecure(true);
    (void)resp->getBodyStr(body);
    if (log.m_verboseLogging) {
        log.logDataX("responseBody", body);
    }
    StringBuffer found;
    found.setSecure(true);
    bool ok = scanAccessToken(body.getUtf8(), found, log);
    resp->decRefCount();
    found.trim();
    ok = ok && found.getSize() != 0;
    if (ok) {
        token.setFromSbUtf8(found);
    }
    found.secureClear();
    body.secureClear();
    return frame.done(ok);
}

void ClsHttp::runBgOauthToken() {
    RefCountedObject* heldClaims = getArgObject(0);
    RefCountedObject* heldCert = getArgObject(2);
    auto* claims = dynamic_cast<ClsHashtable*>(heldClaims);
    auto* cert = dynamic_cast<ClsCert*>(heldCert);
    if (claims != nullptr && cert != nullptr) {
        XString token;
        token.setSecure(true);
        m_bgResultSuccess.store(
            svcOauthAccessToken2(*claims, getArgInt(1), *cert, token, nullptr, m_bgLog));
        m_bgResultString.copyFromX(token);
        token.secureClear();
    }
    for (RefCountedObject* held : {heldClaims, heldCert}) {
        if (held != nullptr) {
            held->decRefCount();
        }
    }
}

}  // namespace zavora
