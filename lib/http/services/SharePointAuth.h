#pragma once
// The SharePoint Online sign-in of the HTTP object.

#include "core/base/clsBaseHolder.h"
#include "core/text/XString.h"

namespace zavora {

class ClsHttp;
class ClsHttpResponse;
class ClsJsonObject;
class ClsSecureString;
class ClsXml;
class LogBase;
class ProgressEvent;

// Signs a user in to a site with a user name and password in four exchanges:
// the site's 401 names its sign-in endpoint; the identity provider says
// whether the user's realm is managed or federated; its security-token
// service (or the federation's) answers a WS-Trust RequestSecurityToken with
// a binary security token; the site takes that token in an Authorization
// field of the "BPOSIDCRL" scheme and sets its authentication cookie, which
// lands in the calling object's cookie store. The first three exchanges run
// on HTTP objects of the sign-in's own; only the last on the caller's.
//
// Lives for one call; not shared between threads.
class SharePointAuth {
public:
    // Creates the private HTTP object (check isValid).
    SharePointAuth();
    virtual ~SharePointAuth();
    SharePointAuth(const SharePointAuth&) = delete;
    SharePointAuth& operator=(const SharePointAuth&) = delete;

    // False when the private HTTP object could not be made.
    bool isValid() const;

    // The whole sign-in; `extra` is accepted and not read. Log context
    // "sharepointAuth".
    bool sharepointAuth(ClsHttp& caller, XString& siteUrl, XString& userName,
                        ClsSecureString& password, ClsJsonObject& extra, ProgressEvent* ev,
                        LogBase& log);

    // The steps, each in a log context of its name.
    bool getWwwAuthenticateEndpoint(XString& siteUrl, ProgressEvent* ev, LogBase& log);
    bool getUserRealm(XString& userName, ProgressEvent* ev, LogBase& log);
    bool getBinarySecurityToken(XString& userName, XString& password, XString& siteUrl,
                                ProgressEvent* ev, LogBase& log);
    bool getSpOidCrlCookie(XString& siteUrl, ClsHttp& caller, ProgressEvent* ev, LogBase& log);

    // The RequestSecurityToken envelope (SOAP 1.2, WS-Addressing, WS-Security
    // user name token, WS-Trust 2005/02) into xml.
    static bool buildRstEnvelope(XString& userName, XString& password, XString& appliesTo,
                                 const char* stsUrl, ClsXml& xml);
    // Logs the status, the header and (with includeBody) the body of a
    // response in the context "httpResponse".
    static void httpResponse(ClsHttpResponse& resp, bool includeBody, LogBase& log);

    // The path named by "EndPoint=" in the site's WWW-Authenticate field.
    XString m_endpointPath;
    // The JSON text of the user-realm answer.
    XString m_userRealm;
    // The SOAP answer of the security-token service.
    XString m_tokenResponse;
    // Given to every HTTP object of the sign-in when not empty.
    XString m_sessionLogFilename;

private:
    ClsHttp* privateHttp() const;

    _clsBaseHolder m_http;
};

}  // namespace zavora
