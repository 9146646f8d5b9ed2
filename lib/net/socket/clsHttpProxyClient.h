#pragma once
// HTTP proxy settings of the HTTP client object.

#include <cstdint>

#include "core/text/XString.h"

namespace zavora {

class LogBase;
class StringBuffer;

// The HTTP-proxy part of the connection settings. A connection with neither
// SOCKS4 nor SOCKS5 goes through the HTTP proxy with CONNECT when a proxy is
// set and at least one of: the connection runs TLS, proxyConnectForTlsOnly is
// off, or the proxy authentication is a challenge method.
//
// No lock: readers run inside a public method of the owning object, which
// holds that object's lock.
class _clsHttpProxyClient {
public:
    _clsHttpProxyClient();
    virtual ~_clsHttpProxyClient();
    _clsHttpProxyClient(const _clsHttpProxyClient&) = delete;
    _clsHttpProxyClient& operator=(const _clsHttpProxyClient&) = delete;

    // The proxy to use: the configured host (its UTF-8 text) and port; an
    // empty host when no proxy is configured. With no host configured and
    // useSystemProxy on, the user's proxy for the scheme (readIeProxySetting)
    // is looked up and, when found and enabled, stored in httpProxyHostname
    // and httpProxyPort ("host:port"; a port that is not above 0, or none,
    // gives 80; "[v6]:port" for an IPv6 host), so later calls use it without
    // a new lookup. With `target` given, a proxy that came from the user's
    // setting is not used for a host that the user's no_proxy lists
    // (proxyBypassedFor): the host is then empty.
    void getEffectiveHttpProxy(bool https, StringBuffer& host, int32_t& port, LogBase& log,
                               const char* target = nullptr);
    // A proxy host is set and its port is not 0.
    bool hasHttpProxy();
    // The proxy was taken from the user's setting and no_proxy / NO_PROXY
    // lists the target host: the connection goes directly.
    bool proxyBypassedFor(const char* target) const;
    // The authentication method is "ntlm", "digest" or "negotiate" (case
    // ignored).
    bool isChallengeProxyAuth();
    // Each copies the setting into the output (the password output is marked
    // secure).
    void getProxyAuthMethod(XString& out);
    void getProxyLogin(XString& out);
    void getProxyPassword(XString& out);
    void getProxyLoginDomain(XString& out);
    // The scheme a 407 response named.
    void setProxyAuthMethod(const XString& method);
    // Copies the five texts, httpProxyPort, useSystemProxy and
    // proxyFromSystem from src (not
    // proxyConnectForTlsOnly); nothing when src is this object.
    void copyProxySettings(const _clsHttpProxyClient& src);

    XString httpProxyAuthMethod;
    XString httpProxyUsername;
    // Wiped when changed or freed.
    XString httpProxyPassword;
    XString httpProxyDomain;
    XString httpProxyHostname;
    int32_t httpProxyPort = 80;
    // With no proxy host set, take the proxy from the user's setting.
    bool useSystemProxy = false;
    // httpProxyHostname was taken from the user's setting.
    bool proxyFromSystem = false;
    // Set to true by the HTTP object's factory and written nowhere else; when
    // clear, every connection tunnels through an HTTP proxy with CONNECT.
    bool proxyConnectForTlsOnly = true;
};

}  // namespace zavora
