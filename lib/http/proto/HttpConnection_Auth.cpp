// The start line of a request and the authorization values of a connection.

#include <cstring>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/io/ProgressMonitor.h"
#include "core/text/SysHelpers.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "http/proto/HttpConnection.h"
#include "http/proto/HttpControl.h"
#include "http/proto/HttpResult.h"
#include "net/socket/ClsNtlm.h"
#include "net/socket/HttpDigestAuth.h"
#include "net/socket/ZavoraSSPI.h"

namespace zavora {

namespace {

// NTLM responses of the own NTLM: version 2 (NTLMv2 and LMv2).
constexpr int32_t kNtlmVersionSetting = 2;

// ownNtlm calls this hook after its own settings are in place and before it generates a message,
// so the hook has the last word on them. Null means no call.
HttpConnection::NtlmPrepareFn g_ntlmPrepare = nullptr;

// Lets callers report progress without testing pm themselves; a null pm drops the note.
void note(ProgressMonitor* pm, const char* name, const char* value) {
    if (pm != nullptr) {
        pm->progressNote(name, value);
    }
}

// Any colon in a host without a leading bracket counts as IPv6, so the host must come without its
// port: "name:80" would be taken for an IPv6 address. A host already in brackets gives false and
// so is not bracketed twice.
bool hostIsIpv6(const char* host) {
    return host != nullptr && host[0] != '[' && strchr(host, ':') != nullptr;
}

// "Basic " and the base64 of login ":" password (the bytes as given).
void appendBasicCredentials(const StringBuffer& login, const StringBuffer& password,
                            StringBuffer& out) {
    // For "user" and "pass" the pair is "user:pass" and out gains "Basic dXNlcjpwYXNz". The text
    // is appended, so the caller can put the field name in first. The caller also settles the
    // character set: UTF-8 for the origin server, the ANSI code page for the proxy.
    StringBuffer pair;
    pair.setSecure(true);
    pair.appendSb(login);
    pair.appendChar(':');
    pair.appendSb(password);
    out.append("Basic ");
    ContentCoding::encodeBase64(pair.getString(), pair.getSize(), out);
    // The pair holds the password in plain form, so it is wiped before the buffer goes away.
    pair.secureClear();
}

// The text after the first occurrence of `scheme` in the trimmed challenge,
// trimmed.
void challengeToken(const StringBuffer& challenge, const char* scheme, StringBuffer& out) {
    // "NTLM abc=" gives "abc=", and a bare "NTLM" gives an empty text, which both callers treat as
    // a missing challenge.
    out.setSb(challenge);
    out.trim();
    out.replaceFirst(scheme, "", false);
    out.trim();
}

// Makes one message of the NTLM handshake per call: type 1 opens it, and type 3 answers the type 2
// message found in the challenge. A new ClsNtlm is set up each time from the settings, so the
// second step does not need the object of the first. The text goes to out only when the message
// was made.
bool ownNtlm(HttpControl& control, const StringBuffer& password, bool secondStep,
             const StringBuffer& challenge, StringBuffer& out, LogBase& log) {
    ClsNtlm* ntlm = ClsNtlm::createNew();
    if (ntlm == nullptr) {
        return false;
    }
    ntlm->setUserName(control.login);
    XString pw;
    pw.setFromSbUtf8(password);
    ntlm->setPassword(pw);
    ntlm->setDomain(control.loginDomain);
    ntlm->setNtlmVersion(kNtlmVersionSetting);
    StringBuffer computer;
    getComputerNameUtf8(computer);
    // Without a computer name the workstation is left unset.
    if (computer.getSize() != 0) {
        XString ws;
        ws.setFromSbUtf8(computer);
        ntlm->setWorkstation(ws);
    }
    if (g_ntlmPrepare != nullptr) {
        g_ntlmPrepare(*ntlm);
    }
    bool ok = false;
    XString msg;
    if (!secondStep) {
        ok = ntlm->genType1(msg, log);
    } else {
        StringBuffer type2Text;
        challengeToken(challenge, "NTLM", type2Text);
        if (type2Text.getSize() == 0) {
            log.logError("No NTLM challenge in the WWW-Authenticate header.");
            // This early return has to release the object itself, since it skips the release at
            // the end.
            ntlm->decRefCountChecked();
            return false;
        }
        XString type2;
        type2.setFromSbUtf8(type2Text);
        ok = ntlm->genType3(type2, msg, log);
    }
    if (ok) {
        out.append2("NTLM ", msg.getUtf8());
    }
    ntlm->decRefCountChecked();
    return ok;
}

// Makes one token of a security-package handshake. Only the first step passes the domain, login
// and password; the second passes just the server's token, so sspi must be the same object in both
// steps. The first step leaves finished alone, and computeAuthorization has set it to false by
// then.
bool securityPackage(const char* package, HttpControl& control, const StringBuffer& password,
                     bool secondStep, ZavoraSSPI* sspi, const StringBuffer& challenge,
                     bool& finished, StringBuffer& out, LogBase& log) {
    if (sspi == nullptr) {
        log.logData("notSupported", package);
        return false;
    }
    DataBuffer token;
    if (!secondStep) {
        XString pw;
        pw.setFromSbUtf8(password);
        if (!sspi->startSspi(package, control.loginDomain, control.login, pw, token, log)) {
            return false;
        }
    } else {
        StringBuffer text;
        challengeToken(challenge, package, text);
        if (text.getSize() == 0) {
            log.logError("No security package challenge in the WWW-Authenticate header.");
            return false;
        }
        DataBuffer serverToken;
        ContentCoding::decodeBase64(text.getString(), text.getSize(), serverToken);
        bool authenticated = false;
        if (!sspi->nextSspi(serverToken, token, finished, authenticated, log)) {
            return false;
        }
    }
    // Written only after the token was obtained, so a failed step adds nothing to out. The package
    // name doubles as the scheme name in the header value.
    out.append2(package, " ");
    ContentCoding::encodeBase64(token.getData(), token.getSize(), out);
    return true;
}

}  // namespace

void HttpConnection::setNtlmPrepareForTest(NtlmPrepareFn fn) { g_ntlmPrepare = fn; }

void HttpConnection::genStartLine(const char* verb, const char* version, const char* host,
                                  int32_t port, bool tls, const char* path, const char* params,
                                  HttpControl& control, _clsHttpProxyClient& settings,
                                  StringBuffer& startLine, StringBuffer& target, LogBase& log) {
    startLine.clear();
    target.clear();
    startLine.append2(verb == nullptr ? "" : verb, " ");

    bool absolute = false;
    // A forwarding proxy needs the absolute form to know where to send the request. With TLS or a
    // CONNECT tunnel the request reaches the origin server itself, so the target starts with the
    // path.
    if (!tls && !control.useConnectTunnel) {
        StringBuffer proxyHost;
        int32_t proxyPort = 0;
        settings.getEffectiveHttpProxy(false, proxyHost, proxyPort, log, host);
        if (proxyHost.getSize() != 0) {
            absolute = true;
            target.append("http://");
            StringBuffer h(host == nullptr ? "" : host);
            if (hostIsIpv6(h.getString())) {
                target.appendChar('[');
                target.appendSb(h);
                target.appendChar(']');
            } else {
                target.appendSb(h);
            }
            if (port != 80) {
                target.appendChar(':');
                target.appendInt(port);
            }
        }
    }

    StringBuffer p(path == nullptr ? "/" : path);
    if (absolute && !p.beginsWith("/")) {
        p.prepend("/");
    }
    // Splits at the first '?' so that each side gets its own encoding rule and the separator
    // itself stays unencoded. A later '?' belongs to the query: "/a?b=c?d" splits into "/a" and
    // "b=c?d".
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
        // "/a" with the params "y=2" becomes "/a?y=2", and "/a?x=1" becomes "/a?x=1&y=2". The
        // params are added after the encoding above and go out as they are, so the caller must
        // pass them already encoded.
        target.appendChar(target.containsChar('?') ? '&' : '?');
        target.append(params);
    }
    startLine.appendSb(target);
    startLine.append2(" HTTP/", version == nullptr ? "1.1" : version);
    // Logged before the CR LF is added, which keeps the line break out of the log value.
    log.logDataSb("startLine", startLine);
    startLine.append("\r\n");
}

// Works in two passes: the first notes which schemes the response offers and with what challenge,
// the second answers the strongest-placed one in the fixed order. The order of the fields in the
// response therefore does not decide the scheme.
bool HttpConnection::computeAuthorization(const char* path, const char* verb,
                                          HttpResult& result, HttpControl& control,
                                          bool secondStep, ZavoraSSPI* sspi, bool& finished,
                                          StringBuffer& out, ProgressMonitor* pm, LogBase& log) {
    LogContextExitor ctx(log, "computeAuthorization");
    out.clear();
    // Only the second step of a security package can change this; with Digest, the own NTLM and
    // Basic it stays false.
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
    // so a Digest challenge that follows a Basic one is still read.
    static constexpr const char* kPatterns[5] = {"Digest*", "NTLM*", "Negotiate*", "Kerberos*",
                                                 "Basic*"};
    // offered, challenges and kPatterns share one index: 0 Digest, 1 NTLM, 2 Negotiate, 3
    // Kerberos, 4 Basic. The flags read from offered below and the choice of k rely on it, so a
    // new or moved scheme has to change in all these places.
    bool offered[5] = {false, false, false, false, false};
    StringBuffer challenges[5];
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
        for (int k = 0; k < 5; ++k) {
            // The first field of a scheme wins and later ones are ignored. The scheme name opens
            // the pattern, so a field counts for the scheme it begins with.
            if (!offered[k] && trimmed.matchesWildcard(kPatterns[k], false)) {
                offered[k] = true;
                challenges[k].setSb(value);
            }
        }
    }
    const bool digest = offered[0], ntlm = offered[1], negotiate = offered[2],
               kerberos = offered[3], basic = offered[4];

    const bool haveLogin = control.login.getSizeUtf8() != 0;
    bool ok = false;
    // With a login set, a response offering Basic and NTLM is answered by the own NTLM. Without a
    // login the same response goes to the security package with k = 1. A Digest offer comes before
    // both.
    if (digest) {
        note(pm, "HttpAuth", "Starting Digest Authentication");
        ok = calcDigestAuthHeader(control.login.getAnsi(), password.getString(), verb, path,
                                  challenges[0].getString(), out, log);
    } else if (ntlm && haveLogin) {
        ok = ownNtlm(control, password, secondStep, challenges[1], out, log);
    } else if (ntlm || negotiate || kerberos) {
        const int k = ntlm ? 1 : (negotiate ? 2 : 3);
        const char* package = ntlm ? "NTLM" : (negotiate ? "Negotiate" : "Kerberos");
        ok = securityPackage(package, control, password, secondStep, sspi, challenges[k], finished,
                             out, log);
    } else if (basic) {
        note(pm, "HttpAuth", "Server requests Basic Authentication");
        appendBasicCredentials(*control.login.getUtf8Sb(), password, out);
        ok = true;
    } else {
        log.logError("No useful WWW-Authenticate response header was found.");
    }
    // Wipes the password on success and failure alike, now that the chosen branch is done with it.
    password.secureClear();
    return ok;
}

void HttpConnection::addBasicAuthHeader(HttpControl& control, bool basicAllowed,
                                        StringBuffer& header, LogBase& log,
                                        ProgressMonitor* pm) {
    if (control.login.getSizeUtf8() == 0) {
        return;
    }
    // An empty AuthMethod leaves the choice to basicAllowed, while any other method, such as
    // "ntlm", keeps the line out even when basicAllowed is true. The comparison is with lower-case
    // "basic".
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
    // An empty password only draws a warning here and the line is still sent, as the encoded login
    // and colon. computeAuthorization, by contrast, refuses an empty password.
    if (password.getSize() == 0) {
        log.logInfo("Warning: password is empty.");
    }
    note(pm, "HttpAuth", "Adding Basic Authentication Header");
    header.append("Authorization: ");
    appendBasicCredentials(*control.login.getUtf8Sb(), password, header);
    header.append("\r\n");
    password.secureClear();
}

void HttpConnection::addProxyBasicAuthHeader(_clsHttpProxyClient& proxy, HttpControl& control,
                                             StringBuffer& header, LogBase& log,
                                             ProgressMonitor* pm) {
    // Inside a tunnel the request goes to the origin server, which must not see the proxy's
    // credentials.
    if (control.useConnectTunnel) {
        return;
    }
    if (proxy.httpProxyUsername.getSizeUtf8() == 0 ||
        proxy.httpProxyPassword.getSizeUtf8() == 0) {
        return;
    }
    // The name is compared in any case, and an empty method adds nothing; there is no fallback
    // like basicAllowed in addBasicAuthHeader.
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
    // Wipes this local copy; the proxy settings keep their own password for the next request.
    password.secureClear();
}

}  // namespace zavora
