// The start line of a request and the authorization values of a connection.

#include <cstring>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/SysHelpers.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/mime/RequestFieldCheck.h"
#include "http/request/HttpControl.h"
#include "net/auth/HttpAuthScheme.h"
#include "net/socket/clsTls.h"

namespace zavora {

namespace {

// Writes the first line of a request and works out the login fields that go with it, for the
// origin and for a proxy. Whether a request goes to a forwarding proxy shapes two results:
// genStartLine then names scheme and host in the target, and addProxyBasicAuthHeader adds its
// field only in that case. addBasicAuthHeader offers the login before any challenge, while
// computeAuthorization needs a 401 already held in the result and answers it with a scheme from
// the table. The methods report through their output buffers, and the header methods append to
// what the caller has already gathered.
void note(ProgressMonitor* pm, const char* name, const char* value) {
    if (pm != nullptr) {
        pm->progressNote(name, value);
    }
}

// Any colon counts as IPv6, so the host must come without a port. A host already in brackets gives
// false, which keeps genStartLine from bracketing it twice.
bool hostIsIpv6(const char* host) {
    return host != nullptr && host[0] != '[' && strchr(host, ':') != nullptr;
}

}  // namespace

// The namespace prefix is needed: without it the name would find this member again and the call
// would never end.
void HttpConnection::setNtlmPrepareForTest(NtlmPrepareFn fn) { zavora::setNtlmPrepareForTest(fn); }

bool HttpConnection::genStartLine(const char* verb, const char* version, const char* host,
                                  int32_t port, const char* path, const char* params,
                                  bool toForwardingProxy, HttpControl& control,
                                  StringBuffer& startLine, StringBuffer& target, LogBase& log) {
    startLine.clear();
    target.clear();
    if (!checkRequestTarget(path, params, log)) {
        return false;
    }
    startLine.append2(verb == nullptr ? "" : verb, " ");

    if (toForwardingProxy) {
        target.append("http://");
        StringBuffer h(host == nullptr ? "" : host);
        if (hostIsIpv6(h.getString())) {
            target.appendChar('[');
            target.appendSb(h);
            target.appendChar(']');
        } else {
            target.appendSb(h);
        }
        // The scheme written here is http, whose default port is 80, so just a different port has
        // to be named.
        if (port != 80) {
            target.appendChar(':');
            target.appendInt(port);
        }
    }

    StringBuffer p(path == nullptr ? "/" : path);
    // Without the slash the path would run into the host or port: "example.com" and "x" would
    // become "example.comx".
    if (toForwardingProxy && !p.beginsWith("/")) {
        p.prepend("/");
    }
    // q points into p's own buffer, so p must stay unchanged until both halves are copied. Once
    // there is a query, its path half is encoded strictly whatever the setting, and
    // strictUrlEncoding chooses just how the query half is treated.
    const char* q = strchr(p.getString(), '?');
    if (q != nullptr) {
        StringBuffer before;
        before.appendN(p.getString(), static_cast<uint32_t>(q - p.getString()));
        StringBuffer after(q + 1);
        before.urlEncodePathStrict();
        if (control.strictUrlEncoding) {
            after.urlEncodeQueryStrict();
        } else {
            after.urlEncodeQueryLenient();
        }
        target.appendSb(before);
        target.appendChar('?');
        target.appendSb(after);
    } else {
        if (control.strictUrlEncoding) {
            p.urlEncodePathStrict();
        } else {
            p.urlEncodePathLenient();
        }
        target.appendSb(p);
    }

    if (params != nullptr && params[0] != 0) {
        if (log.m_verboseLogging) {
            log.logInfo("Adding params to the start line...");
        }
        // The target may already have a query from the path, so /a?b=1 with params c=2 becomes
        // /a?b=1&c=2. The params go in as given, with no encoding here, so the caller must have
        // encoded them.
        target.appendChar(target.containsChar('?') ? '&' : '?');
        target.append(params);
    }
    startLine.appendSb(target);
    startLine.append2(" HTTP/", version == nullptr ? "1.1" : version);
    // Logged before the line end is added, so the log entry holds no CR LF.
    log.logDataSb("startLine", startLine);
    startLine.append("\r\n");
    return true;
}

bool HttpConnection::sendsToForwardingProxy(_clsTls& settings, bool tls, const StringBuffer& toHost,
                                            LogBase& log) const {
    if (!isNotConnected()) {
        // The connection decides: a tunnel stays a tunnel when the settings
        // later name a method that would forward, and the origin at its end
        // never gets the proxy's password.
        return !useTunnel;
    }
    // With no connection yet there is no tunnel to ask about, so the route is worked out from the
    // settings, the TLS flag and the host.
    RouteProfile route;
    route.take(settings, tls, toHost.getString(), log);
    return route.forwarding;
}

bool HttpConnection::answeredByProxy(const SocketParams& sp, LogBase& log) const {
    // Once a tunnel stands, responses come from the origin behind it. The proxy speaks for itself
    // either without a tunnel or when it refused to set one up, which the connect failure reason
    // records.
    if (!useTunnel || sp.m_connectFailReason == SocketParams::kConnectFailProxyHttpError) {
        return true;
    }
    log.logInfo("The 407 is the origin server's answer: the proxy settings stay as they are.");
    return false;
}

bool HttpConnection::computeAuthorization(const char* path, const char* verb,
                                          HttpResult& result, HttpControl& control,
                                          bool secondStep, ZavoraSSPI* sspi, bool& finished,
                                          StringBuffer& out, ProgressMonitor* pm, LogBase& log) {
    LogContextExitor ctx(log, "computeAuthorization");
    out.clear();
    finished = false;
    StringBuffer password;
    password.setSecure(true);
    if (!control.getPassword(password, log)) {
        return false;
    }
    HttpResponseHeader& rh = result.m_responseHeader;
    if (rh.getStatusCode() != 401) {
        log.logError("Expected a response status of 401...");
        return false;
    }
    if (password.getSize() == 0) {
        log.logError("Password is empty.");
        return false;
    }

    // Each scheme answers the challenge of the first field that offers it,
    // so a Digest challenge that follows a Basic one is still read. The
    // first scheme of the table that is offered is the one answered.
    size_t count = 0;
    const HttpAuthScheme* schemes = httpAuthSchemes(count);
    // Bounds both arrays below. The loops test k against it as well as count, so rows of the table
    // past the eighth are ignored until this is raised.
    constexpr size_t kMaxSchemes = 8;
    bool offered[kMaxSchemes] = {};
    StringBuffer challenges[kMaxSchemes];
    const MimeHeader& fields = rh.m_fields;
    const int32_t n = fields.getNumFields();
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer name, value;
        if (!fields.getFieldName(i, name) || !name.equalsIgnoreCase("WWW-Authenticate")) {
            continue;
        }
        (void)fields.getFieldValue(i, value);
        StringBuffer trimmed(value.getString());
        trimmed.trim();
        for (size_t k = 0; k < count && k < kMaxSchemes; ++k) {
            StringBuffer pattern(schemes[k].name);
            pattern.appendChar('*');
            // The field value must begin with the scheme's name. The first match fills the slot
            // and later fields for the same scheme are skipped, so a second challenge cannot
            // replace the one to be answered.
            if (!offered[k] && trimmed.matchesWildcard(pattern.getString(), false)) {
                offered[k] = true;
                challenges[k].setSb(value);
            }
        }
    }

    bool ok = false;
    size_t k = 0;
    // Table order decides, not the order of the fields: with Basic sent first and Digest second,
    // both slots are filled and the one nearer the top of the table is taken. If k runs to the
    // end, nothing was offered and the call fails.
    while (k < count && k < kMaxSchemes && !offered[k]) {
        ++k;
    }
    if (k < count && k < kMaxSchemes) {
        const HttpAuthScheme& scheme = schemes[k];
        if (scheme.progressNote != nullptr) {
            note(pm, "HttpAuth", scheme.progressNote);
        }
        HttpAuthInput in{control.login, password, control.loginDomain, verb, path,
                         challenges[k], secondStep, sspi};
        ok = scheme.compute(in, finished, out, log);
    } else {
        log.logError("No useful WWW-Authenticate response header was found.");
    }
    // The scheme reads the password during compute, so the wipe has to come after it.
    password.secureClear();
    return ok;
}

void HttpConnection::addBasicAuthHeader(HttpControl& control, bool basicAllowed,
                                        StringBuffer& header, LogBase& log,
                                        ProgressMonitor* pm) {
    if (control.login.getSizeUtf8() == 0 || control.withholdLogin) {
        return;
    }
    // basicAllowed counts just when no method is named: with authMethod "digest" nothing is added
    // even if it is true. The name must be exactly "basic" in lower case.
    const bool applies = control.authMethod.equals("basic") ||
                         (control.authMethod.getSize() == 0 && basicAllowed);
    if (!applies) {
        return;
    }
    StringBuffer password;
    password.setSecure(true);
    if (!control.getPassword(password, log)) {
        return;
    }
    log.logInfo("Adding Basic Authentication Header");
    log.logDataX("login", control.login);
    // An empty password is only warned about and the field is still sent, whereas
    // computeAuthorization refuses one.
    if (password.getSize() == 0) {
        log.logInfo("Warning: password is empty.");
    }
    note(pm, "HttpAuth", "Adding Basic Authentication Header");
    header.append("Authorization: ");
    appendBasicCredentials(*control.login.getUtf8Sb(), password, header);
    header.append("\r\n");
    password.secureClear();
}

void HttpConnection::addProxyBasicAuthHeader(_clsHttpProxyClient& proxy, bool toForwardingProxy,
                                             StringBuffer& header, LogBase& log,
                                             ProgressMonitor* pm) {
    // The proxy's password is for the proxy: a request that goes to the
    // origin (directly, or through a CONNECT tunnel) never carries it.
    if (!toForwardingProxy) {
        return;
    }
    // Both the name and the password must be set, unlike for the origin's login, where an empty
    // password is let through.
    if (proxy.httpProxyUsername.getSizeUtf8() == 0 ||
        proxy.httpProxyPassword.getSizeUtf8() == 0) {
        return;
    }
    StringBuffer method(proxy.httpProxyAuthMethod.getUtf8());
    if (!method.equalsIgnoreCase("basic")) {
        return;
    }
    log.logInfo("Adding Basic Proxy Authentication Header");
    log.logDataX("proxyLogin", proxy.httpProxyUsername);
    note(pm, "HttpAuth", "Adding Proxy Authentication Header");
    StringBuffer login(proxy.httpProxyUsername.getAnsi());
    StringBuffer password(proxy.httpProxyPassword.getAnsi());
    password.setSecure(true);
    header.append("Proxy-Authorization: ");
    appendBasicCredentials(login, password, header);
    header.append("\r\n");
    password.secureClear();
}

void HttpConnection::adoptProxyAuthMethod(StringBuffer& method, _clsTls& settings,
                                          const char* tag, LogBase& log) {
    log.logDataSb(tag, method);
    // Leaves just the scheme name in the caller's buffer: " Digest realm=x" ends as "digest". The
    // trim must come before the cut, or a leading space would cut away the whole text.
    method.toLowerCase();
    method.trim();
    method.chopAtFirstChar(' ');
    XString m;
    m.setFromUtf8(method.getString());
    // The connection and the settings both get the method, so that the two agree on it for later
    // requests.
    setProxyAuthMethod(m);
    settings.setProxyAuthMethod(m);
}

}  // namespace zavora
