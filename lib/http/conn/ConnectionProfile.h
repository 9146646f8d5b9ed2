#pragma once
// The settings that shape a connection, as one comparable description.

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

class HttpControl;
class LogBase;
class _clsTls;

// A 32-byte keyed digest that stands for a secret (a password), a
// certificate chain or a set of credentials in a comparison, so that what a
// connection was made with can be compared later without being kept. The key
// is drawn once per process from the random source: equal inputs give equal
// digests within the process, and a digest is no password hash that could be
// searched outside it. Length-prefixed pieces, so ("ab", "c") and ("a",
// "bc") differ.
class SettingDigest {
public:
    // Not set: equal only to another that is not set.
    void clear() { m_set = false; }
    bool isSet() const { return m_set; }
    bool equals(const SettingDigest& other) const;
    // Sets the 32 digest bytes (made by the builder in the source).
    void assign(const uint8_t* bytes);

private:
    uint8_t m_bytes[32] = {};
    bool m_set = false;
};

// The TLS side of what shapes a connection: whether the server's chain was
// verified, against which trust (the settings' certificate repository and
// the trust sources the settings name), the smallest RSA key accepted, the
// pin set, the allowed versions (the allowed-versions code and whether TLS
// 1.3 is offered), the cipher-suite keywords, the explicit server_name, the
// ALPN protocol and the client certificate chain (by digest of its
// certificates). The same host name gives the same server_name.
struct TlsProfile {
    bool verify = false;
    bool tls13 = false;
    int32_t versions = 0;
    // The repository the chain was verified against; compared only under
    // verification. Identity only, never dereferenced.
    const void* trust = nullptr;
    // The trust sources the settings name (winsys::trustSourceNames: the
    // files and folders SSL_CERT_FILE and SSL_CERT_DIR name, the current
    // user's ROOT path), compared by name: the repository object stays the
    // same when they name other files. Compared only under verification.
    StringBuffer trustSources;
    // The smallest RSA modulus (bits) the handshake accepted of the server.
    int32_t minRsaBits = 0;
    StringBuffer pins;
    StringBuffer suites;
    StringBuffer serverName;
    StringBuffer alpn;
    SettingDigest clientCert;

    // From the settings, as the next TLS handshake would run under them;
    // `log` carries the option keywords ("EnableTls13").
    void take(_clsTls& settings, LogBase& log);
    // A connection or TLS session made under this profile may serve a
    // handshake or request made under `wanted`: every part is equal, except
    // that one made with verification serves a request without it (and not
    // the other way round).
    bool serves(const TlsProfile& wanted) const;
    void copyFrom(const TlsProfile& other);
    // The profile of a plain connection: nothing set.
    void reset();
};

// The route side: the local address and port bound, the SOCKS proxy
// (version 4 or 5, host, port, user name, password digest) and the HTTP
// proxy the connection goes through (host, port, login, password digest,
// login domain, the authentication method), each empty when not used, and
// how the requests on it go: to the origin (directly or through a tunnel)
// or to a plain forwarding proxy.
struct RouteProfile {
    StringBuffer bindIp;
    int32_t bindPort = 0;
    int32_t socksVersion = 0;
    StringBuffer socksHost;
    int32_t socksPort = 0;
    StringBuffer socksUser;
    SettingDigest socksPassword;
    StringBuffer proxyHost;
    int32_t proxyPort = 0;
    StringBuffer proxyUser;
    StringBuffer proxyDomain;
    SettingDigest proxyPassword;
    // The proxy authentication method (lower case, trimmed): besides the
    // CONNECT's own authentication it decides, for plain HTTP, between a
    // tunnel and forwarding.
    StringBuffer proxyMethod;
    // Plain HTTP through an HTTP proxy that forwards the requests: they go
    // to the proxy, in absolute form, with the proxy's Basic line. Clear for
    // a connection to the origin itself: direct, through SOCKS, or through a
    // CONNECT tunnel (TLS, or a challenge method: NTLM, Digest, Negotiate).
    bool forwarding = false;

    // From the settings, for a connection to `host` (TLS or not): the HTTP
    // proxy is the effective one (a proxy of the user's setting that
    // no_proxy skips for the host is none).
    void take(_clsTls& settings, bool tls, const char* host, LogBase& log);
    bool equals(const RouteProfile& other) const;
    // The parts a remembered TLS session is kept by besides its TLS side:
    // the local binding and the proxy's method and kind are equal. (The
    // session is the origin's: another proxy host or SOCKS hop alone does not
    // keep it from resuming.)
    bool sessionPartsEqual(const RouteProfile& other) const;
    void copyFrom(const RouteProfile& other);
};

// What shapes one connection: its TLS side (empty for plain HTTP) and its
// route. The pool keeps a connection for later requests only while their
// settings give a profile it serves, and offers a remembered TLS session
// only where it servesSession: no session resumes across a change of the
// TLS side, the local binding or the proxy's method and kind.
class ConnectionProfile {
public:
    TlsProfile tls;
    RouteProfile route;

    // From the settings, for a connection to `host`.
    void take(_clsTls& settings, bool useTls, const char* host, LogBase& log);
    // Made under this profile, the connection may serve a request under
    // `wanted` (TlsProfile::serves and an equal route).
    bool serves(const ConnectionProfile& wanted) const {
        return tls.serves(wanted.tls) && route.equals(wanted.route);
    }
    // A TLS session made under this profile may be resumed under `wanted`.
    bool servesSession(const ConnectionProfile& wanted) const {
        return tls.serves(wanted.tls) && route.sessionPartsEqual(wanted.route);
    }
    void copyFrom(const ConnectionProfile& other) {
        tls.copyFrom(other.tls);
        route.copyFrom(other.route);
    }
};

// The caller's credentials that an Authorization value computed after a 401,
// or a connection authenticated by NTLM or Negotiate, belongs to: the login,
// its domain, the password, the authentication method and the bearer token.
// When any of them changes, the value or the connection is another login's.
// False (out not set) when the password cannot be deciphered.
bool credentialDigest(HttpControl& control, SettingDigest& out, LogBase& log);

}  // namespace zavora
