/*
 * Signs a caller's HTTP object in to SharePoint Online with four requests, stopping at the first
 * failure. A GET without credentials yields an endpoint path, a form post yields the user's realm,
 * a SOAP post carrying the password yields a security token, and a last GET presents that token
 * from the caller's own object. The steps hand their results on through m_endpointPath,
 * m_userRealm and m_tokenResponse, so they must run in that order. The first request uses a
 * short-lived HTTP object and the middle two share a private one, which keeps their headers and
 * cookie settings off the caller.
 */
#include "http/services/SharePointAuth.h"

#include <cstring>
#include <string>

#include "core/base/ClsSecureString.h"
#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/services/ServiceEndpoints.h"
#include "http/conn/HttpConnPool.h"
#include "http/url/UrlObject.h"

namespace zavora {

namespace {

// The published namespaces and URIs of the token request.
constexpr const char* kSoapEnvelopeNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kAddressingNs = "http://www.w3.org/2005/08/addressing";
constexpr const char* kAnonymousAddress = "http://www.w3.org/2005/08/addressing/anonymous";
constexpr const char* kWssUtilityNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kWssSecextNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kTrustNs = "http://schemas.xmlsoap.org/ws/2005/02/trust";
// Differs from the next URI by its "RST/" segment: this one goes into the a:Action header, the
// other into t:RequestType, and they are not interchangeable.
constexpr const char* kTrustIssueAction = "http://schemas.xmlsoap.org/ws/2005/02/trust/RST/Issue";
constexpr const char* kTrustIssueRequest = "http://schemas.xmlsoap.org/ws/2005/02/trust/Issue";
constexpr const char* kPolicyNs = "http://schemas.xmlsoap.org/ws/2004/09/policy";
constexpr const char* kNoProofKey = "http://schemas.xmlsoap.org/ws/2005/05/identity/NoProofKey";
constexpr const char* kSamlTokenType = "urn:oasis:names:tc:SAML:1.0:assertion";

// Sent with the value "t" on both the first probe and the final cookie request.
constexpr const char* kIdcrlAccepted = "X-IDCRL_ACCEPTED";

// Releases a response at the end of a scope.
struct ResponseRef {
    // Takes over the caller's reference without adding one, so the response must not be released
    // elsewhere. Null is accepted and means that the request brought no response.
    explicit ResponseRef(ClsHttpResponse* r) : resp(r) {}
    ~ResponseRef() {
        if (resp != nullptr) {
            resp->decRefCount();
        }
    }
    ResponseRef(const ResponseRef&) = delete;
    ResponseRef& operator=(const ResponseRef&) = delete;
    ClsHttpResponse* resp;
};

// Whether a response came and has the status expected; else false, with the
// response logged when there is one.
bool hasStatus(const ResponseRef& r, int status, LogBase& log) {
    if (r.resp == nullptr) {
        return false;
    }
    if (r.resp->getStatusCode() != status) {
        const std::string text = "Expected " + std::to_string(status) + " response status code.";
        log.logError(text.c_str());
        SharePointAuth::httpResponse(*r.resp, true, log);
        return false;
    }
    return true;
}

// Sets a default request header of an HTTP object through its public method
// (which writes that object's own log).
void setHeader(ClsHttp& http, const char* name, const char* value) {
    XString n, v;
    n.setFromUtf8(name);
    v.setFromUtf8(value);
    http.SetRequestHeader(n, v);
}

// Puts one default header field of the caller back as it was before the
// sign-in changed it (absent stays absent), on every path.
class DefaultFieldRestore {
public:
    // The name is kept as a bare pointer and the HTTP object as a reference, so both must outlive
    // this guard. The callers pass string constants.
    DefaultFieldRestore(ClsHttp& http, const char* name) : m_http(http), m_name(name) {
        m_had = http.m_httpControl.defaultHeader.getFieldValueByName(name, m_value);
        m_value.setSecure(true);
    }
    ~DefaultFieldRestore() {
        CritSecExitor lock(&m_http);
        MimeHeader& h = m_http.m_httpControl.defaultHeader;
        // Removing first drops whatever the sign-in wrote. The saved value then goes back only if
        // there was one, so the same two steps serve both cases.
        h.removeField(m_name, true);
        if (m_had) {
            LogNull quiet;
            (void)h.replaceFieldEx(m_name, m_value.getString(), false, true, quiet);
        }
        m_value.secureClear();
    }
    DefaultFieldRestore(const DefaultFieldRestore&) = delete;
    DefaultFieldRestore& operator=(const DefaultFieldRestore&) = delete;

private:
    ClsHttp& m_http;
    const char* m_name;
    // Kept apart from m_value because an empty saved value alone could not tell an absent field
    // from one present but empty.
    bool m_had = false;
    StringBuffer m_value;
};

}  // namespace

// Creation can yield null. The constructor cannot report that, so isValid() has to be checked
// before the private object is used.
SharePointAuth::SharePointAuth() { m_http.takeClsBase(ClsHttp::createNew()); }

SharePointAuth::~SharePointAuth() = default;

bool SharePointAuth::isValid() const { return privateHttp() != nullptr; }

// The cast holds because the constructor puts nothing but a ClsHttp into m_http.
ClsHttp* SharePointAuth::privateHttp() const { return static_cast<ClsHttp*>(m_http.getClsBase()); }

void SharePointAuth::httpResponse(ClsHttpResponse& resp, bool includeBody, LogBase& log) {
    LogContextExitor ctx(log, "httpResponse");
    log.logDataLong("responseStatusCode", resp.getStatusCode());
    XString header;
    resp.Header(header);
    log.logDataX("responseHeader", header);
    if (includeBody) {
        XString body;
        resp.BodyStr(body);
        log.logDataX("responseBody", body);
    }
}

// Runs the steps in their required order. The isValid() check here is what lets getUserRealm and
// getBinarySecurityToken use privateHttp() without a null test of their own.
bool SharePointAuth::sharepointAuth(ClsHttp& caller, XString& siteUrl, XString& userName,
                                    ClsSecureString& password, ClsJsonObject& extra,
                                    ProgressEvent* ev, LogBase& log) {
    (void)extra;
    LogContextExitor ctx(log, "sharepointAuth");
    log.logDataX("siteUrl", siteUrl);
    log.logDataX("username", userName);
    if (!isValid()) {
        return false;
    }
    if (!getWwwAuthenticateEndpoint(siteUrl, ev, log) || !getUserRealm(userName, ev, log)) {
        return false;
    }
    // The plain password is fetched only once the two steps that do not need it have succeeded,
    // which keeps its time in memory short.
    XString pw;
    pw.setSecure(true);
    if (!getSecureStringText(password, pw, log)) {
        return false;
    }
    // The result is held in a variable so that the password is wiped on failure as well as
    // success, before the last request starts.
    const bool haveToken = getBinarySecurityToken(userName, pw, siteUrl, ev, log);
    pw.secureClear();
    return haveToken && getSpOidCrlCookie(siteUrl, caller, ev, log);
}

// Asks the site for a page without credentials in order to be refused: the 401 response carries
// the WWW-Authenticate header that names the sign-in endpoint. A site that answers 200 therefore
// fails this step.
bool SharePointAuth::getWwwAuthenticateEndpoint(XString& siteUrl, ProgressEvent* ev, LogBase& log) {
    LogContextExitor ctx(log, "getWwwAuthenticateEndpoint");
    ClsHttp* http = ClsHttp::createNew();
    if (http == nullptr) {
        return false;
    }
    _clsOwner owner;
    owner.m_obj = http;
    if (!m_sessionLogFilename.isEmpty()) {
        http->setSessionLogFilename(m_sessionLogFilename);
    }
    // Set on the short-lived object, so the field does not travel with the later requests of the
    // private one.
    setHeader(*http, kIdcrlAccepted, "t");
    XString url;
    url.copyFromX(siteUrl);
    // Declared after the owner, so the response is released before the owner of the HTTP object
    // goes out of scope.
    ResponseRef r(http->quickRequestResponse("GET", url, ev, log));
    if (!hasStatus(r, 401, log)) {
        return false;
    }
    log.logDataLong("responseStatus", 401);
    XString header, body;
    r.resp->Header(header);
    r.resp->BodyStr(body);
    log.logDataX("xResponseHeader", header);
    log.logDataX("xResponseBody", body);

    XString name, value;
    name.setFromUtf8("WWW-Authenticate");
    if (!r.resp->getHeaderField(name, value)) {
        log.logError("Expected a WWW-Authenticate header.");
        httpResponse(*r.resp, true, log);
        return false;
    }
    log.logDataX("WWW_Authenticate", value);
    const char* text = value.getUtf8();
    // The match is case-sensitive, and 9 is the length of "EndPoint=". Each search runs only if
    // the one before it succeeded, so the single null test on close covers a missing key, opening
    // quote or closing quote.
    const char* at = std::strstr(text, "EndPoint=");
    const char* open = at != nullptr ? std::strchr(at + 9, '"') : nullptr;
    const char* close = open != nullptr ? std::strchr(open + 1, '"') : nullptr;
    if (close == nullptr) {
        log.logError("Expected an EndPoint in the WWW-Authenticate header.");
        httpResponse(*r.resp, true, log);
        return false;
    }
    StringBuffer path;
    // Copies the text between the quotes. For EndPoint="/a/b" the quotes are 5 characters apart,
    // and 5 - 1 gives the 4 characters of /a/b.
    path.appendN(open + 1, static_cast<uint32_t>(close - open - 1));
    m_endpointPath.setFromSbUtf8(path);
    log.logDataX("wwwAuthEndpoint", m_endpointPath);
    return true;
}

// Asks the sign-in service what kind of account the user has. The reply is stored as raw text and
// is not parsed until getBinarySecurityToken picks the address to post to.
bool SharePointAuth::getUserRealm(XString& userName, ProgressEvent* ev, LogBase& log) {
    LogContextExitor ctx(log, "getUserRealm");
    ClsHttp* http = privateHttp();
    if (!m_sessionLogFilename.isEmpty()) {
        http->setSessionLogFilename(m_sessionLogFilename);
    }
    ClsHttpRequest* req = ClsHttpRequest::createNew();
    if (req == nullptr) {
        return false;
    }
    _clsOwner owner;
    owner.m_obj = req;
    req->addParam("login", userName.getUtf8());
    req->addParam("handler", "1");
    StringBuffer endpoint;
    signInServiceUrl("/GetUserRealm.srf", endpoint);
    XString url;
    url.setFromSbUtf8(endpoint);
    ResponseRef r(http->postUrlEncodedUtf8(url, *req, ev, log));
    if (!hasStatus(r, 200, log)) {
        return false;
    }
    r.resp->BodyStr(m_userRealm);
    log.logDataX("userRealmJson", m_userRealm);
    return true;
}

// Posts the user name and password in a SOAP envelope and stores the reply for getSpOidCrlCookie.
// The address is the default sign-in service unless the realm reply names a federated one.
bool SharePointAuth::getBinarySecurityToken(XString& userName, XString& password, XString& siteUrl,
                                            ProgressEvent* ev, LogBase& log) {
    LogContextExitor ctx(log, "getBinarySecurityToken");
    ClsHttp* http = privateHttp();
    if (!m_sessionLogFilename.isEmpty()) {
        http->setSessionLogFilename(m_sessionLogFilename);
    }
    http->setSendCookies(true);
    http->setSaveCookies(true);
    XString memory;
    memory.setFromUtf8("memory");
    http->setCookieDir(memory);

    StringBuffer sts;
    signInServiceUrl("/extSTS.srf", sts);
    bool federated = false;
    // An empty or unparsable realm reply is not an error. The quiet log swallows the parse
    // failure, federated stays false and the default address is kept.
    if (!m_userRealm.isEmpty()) {
        ClsJsonObject* realm = ClsJsonObject::createNew();
        if (realm == nullptr) {
            return false;
        }
        _clsOwner owner;
        owner.m_obj = realm;
        DataBuffer text;
        LogNull quiet;
        if (text.append(m_userRealm.getUtf8(), m_userRealm.getSizeUtf8()) &&
            realm->loadJsonDb(text, quiet)) {
            StringBuffer kind, authUrl;
            federated =
                realm->getStringAtPath("NameSpaceType", kind, quiet) && kind.equals("Federated");
            UrlObject u;
            // Only the host is taken from AuthURL; the scheme and path are fixed here. A federated
            // account with a missing or unusable AuthURL still posts to the default address, but
            // with the SOAP content type chosen below.
            if (federated && realm->getStringAtPath("AuthURL", authUrl, quiet) &&
                authUrl.getSize() != 0 && u.urlObject_loadUrl(authUrl.getString(), quiet)) {
                sts.setString("https://");
                sts.appendSb(u.m_host);
                sts.append("/adfs/services/trust/13/usernamemixed");
                log.logInfo("Using Federated AuthURL...");
                log.logDataSb("AuthURL", sts);
            }
        }
    }
    // This becomes a default header of the private object, so it is set only after the form post
    // of getUserRealm has been sent.
    setHeader(*http, "Content-Type",
              federated ? "application/soap+xml; charset=utf-8" : "application/xml");

    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return false;
    }
    _clsOwner xmlOwner;
    xmlOwner.m_obj = xml;
    StringBuffer envelope;
    // The serialized envelope contains the password in plain text, hence the secure buffer and the
    // wipe straight after the post, ahead of the status check that may return early.
    envelope.setSecure(true);
    if (!buildRstEnvelope(userName, password, siteUrl, sts.getString(), *xml) ||
        !xml->getXmlSb(false, envelope)) {
        return false;
    }
    XString url;
    url.setFromSbUtf8(sts);
    ResponseRef r(http->postBody(url, envelope, ev, log));
    envelope.secureClear();
    if (!hasStatus(r, 200, log)) {
        return false;
    }
    r.resp->BodyStr(m_tokenResponse);
    log.logDataX("SoapXmlBinarySecToken", m_tokenResponse);
    return true;
}

// Fills xml with the token request. Each step is chained on ok, so the first failure skips the
// rest and the caller must then discard the partly built document. The prefixes s, a and u are
// declared on the root, while o, t and wsp are declared on the elements where they are first
// needed.
bool SharePointAuth::buildRstEnvelope(XString& userName, XString& password, XString& appliesTo,
                                      const char* stsUrl, ClsXml& xml) {
    LogNull quiet;
    auto attr = [&](const char* path, const char* name, const char* value) {
        return ClsXml::setAttrAtPath(xml, path, true, name, value, quiet);
    };
    bool ok = xml.setTag("s:Envelope") && xml.addAttribute("xmlns:s", kSoapEnvelopeNs, quiet) &&
              xml.addAttribute("xmlns:a", kAddressingNs, quiet) &&
              xml.addAttribute("xmlns:u", kWssUtilityNs, quiet);
    ok = ok && xml.setChildContentAtPath("s:Header|a:Action", kTrustIssueAction) &&
         attr("s:Header|a:Action", "s:mustUnderstand", "1");
    ok = ok && xml.setChildContentAtPath("s:Header|a:ReplyTo|a:Address", kAnonymousAddress);
    // The a:To header carries the same address the envelope is posted to, so a federated host has
    // to be settled before this method is called.
    ok = ok && xml.setChildContentAtPath("s:Header|a:To", stsUrl) &&
         attr("s:Header|a:To", "s:mustUnderstand", "1");
    ok = ok && attr("s:Header|o:Security", "s:mustUnderstand", "1") &&
         attr("s:Header|o:Security", "xmlns:o", kWssSecextNs);
    ok = ok &&
         xml.setChildContentAtPath("s:Header|o:Security|o:UsernameToken|o:Username",
                                   userName.getUtf8()) &&
         xml.setChildContentAtPath("s:Header|o:Security|o:UsernameToken|o:Password",
                                   password.getUtf8());
    ok = ok && attr("s:Body|t:RequestSecurityToken", "xmlns:t", kTrustNs);
    // AppliesTo names the site the token is meant for, which is the site URL exactly as the caller
    // gave it, trailing slashes included.
    ok = ok && attr("s:Body|t:RequestSecurityToken|wsp:AppliesTo", "xmlns:wsp", kPolicyNs) &&
         xml.setChildContentAtPath(
             "s:Body|t:RequestSecurityToken|wsp:AppliesTo|a:EndpointReference|a:Address",
             appliesTo.getUtf8());
    ok = ok && xml.setChildContentAtPath("s:Body|t:RequestSecurityToken|t:KeyType", kNoProofKey) &&
         xml.setChildContentAtPath("s:Body|t:RequestSecurityToken|t:RequestType",
                                   kTrustIssueRequest) &&
         xml.setChildContentAtPath("s:Body|t:RequestSecurityToken|t:TokenType", kSamlTokenType);
    return ok;
}

// Extracts the token from the stored SOAP reply and presents it to the site's endpoint through the
// caller's object, so that cookies set by the answer land with the caller.
bool SharePointAuth::getSpOidCrlCookie(XString& siteUrl, ClsHttp& caller, ProgressEvent* ev,
                                       LogBase& log) {
    LogContextExitor ctx(log, "getSpOidCrlCookie");
    StringBuffer token;
    token.setSecure(true);
    {
        LogContextExitor extract(log, "extractBinarySecurityToken");
        ClsXml* xml = ClsXml::createNew();
        if (xml == nullptr) {
            return false;
        }
        _clsOwner owner;
        owner.m_obj = xml;
        StringBuffer text(m_tokenResponse.getUtf8());
        ClsXml* found = nullptr;
        if (xml->loadXmlText(text, true, log)) {
            // The tag is looked up with its literal "wsse:" prefix, so a reply that binds another
            // prefix to that namespace ends in the error below.
            found = xml->searchForTag(nullptr, "wsse:BinarySecurityToken");
        }
        if (found == nullptr) {
            log.logError("Could not find wsse:BinarySecurityToken in SOAP XML.");
            return false;
        }
        (void)found->getContentSb(token);
        // The search result holds its own reference, which has to be dropped on the empty-token
        // path too, so this comes before the size test.
        found->decRefCount();
        if (token.getSize() == 0) {
            log.logError("Token is empty.");
            return false;
        }
    }

    // Held until return, so other threads that take this lock cannot see the temporary header
    // fields. The public entry already holds it on this thread, which relies on the lock being
    // re-entrant.
    CritSecExitor lock(&caller);
    caller.setSendCookies(true);
    caller.setSaveCookies(true);
    StringBuffer dir;
    caller.getCookieDir(dir);
    dir.trim();
    // A cookie directory the caller has chosen is kept; only a blank one is replaced by "memory".
    // Unlike the two header fields, the cookie settings stay changed after the sign-in.
    if (dir.getSize() == 0) {
        XString memory;
        memory.setFromUtf8("memory");
        caller.setCookieDir(memory);
    }

    // The caller's own values of the two fields (or their absence) come back
    // whatever the outcome.
    DefaultFieldRestore keepAuthorization(caller, "Authorization");
    // Both guards are created before the fields are overwritten and after the lock is taken, so
    // they are destroyed, and the old values restored, while the lock is still held.
    DefaultFieldRestore keepAccepted(caller, kIdcrlAccepted);
    // The scheme word and its trailing space precede the token, so a token of abc gives "BPOSIDCRL
    // abc".
    StringBuffer authorization("BPOSIDCRL ");
    authorization.setSecure(true);
    authorization.appendSb(token);
    token.secureClear();
    {
        LogNull quiet;
        MimeHeader& h = caller.m_httpControl.defaultHeader;
        if (!h.replaceFieldEx("Authorization", authorization.getString(), false, false, quiet) ||
            !h.replaceFieldEx(kIdcrlAccepted, "t", false, false, quiet)) {
            authorization.secureClear();
            return false;
        }
    }
    authorization.secureClear();

    StringBuffer target(siteUrl.getUtf8());
    // The endpoint path is joined by plain concatenation, so trailing slashes are dropped to avoid
    // doubling them: a site ending in /sites// with the path /a/b gives /sites/a/b. No slash is
    // added if the path lacks a leading one.
    while (target.getSize() != 0 && target.lastChar() == '/') {
        target.shorten(1);
    }
    target.append(m_endpointPath.getUtf8());
    XString url;
    url.setFromSbUtf8(target);
    ResponseRef r(caller.quickRequestResponse("GET", url, ev, log));
    if (!hasStatus(r, 200, log)) {
        return false;
    }
    return true;
}

}  // namespace zavora
