/*
 * Reduces the settings in force to plain values that can be compared later, when a pooled
 * connection or TLS session is considered for another request. ConnectionProfile::take fills the
 * TLS side and the route; serves() and equals() then compare a stored profile with a freshly taken
 * one. Secrets and certificates enter only as digests from DigestBuilder, which share one key per
 * process. Unused settings are left empty, so that they cannot make two equal connections look
 * different.
 */
#include "http/conn/ConnectionProfile.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/SecureZero.h"
#include "core/text/XString.h"
#include "crypto/hash/zvSha2.h"
#include "crypto/random/RandomSource.h"
#include "http/request/HttpControl.h"
#include "net/socket/clsTls.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/CertChainRef.h"

namespace zavora {

namespace {

// The process's digest key, drawn once. Should the random source fail, the
// key stays zero: the digests then still compare as they must, only without
// the key.
const uint8_t* processKey() {
    static uint8_t key[32] = {};
    static std::once_flag once;
    // Digests are stored in profiles and compared much later, so the key must not change once
    // used. call_once makes threads that arrive together wait until the key is filled.
    std::call_once(once, [] {
        if (!genRandomFill(sizeof key, key)) {
            std::memset(key, 0, sizeof key);
        }
    });
    return key;
}

// SHA-256 over the process key and length-prefixed pieces.
class DigestBuilder {
public:
    DigestBuilder() : m_hash(256) { m_hash.update(processKey(), 32); }
    void add(const void* data, uint32_t n) {
        // The length goes in as four bytes, high byte first: a piece of 258 bytes is preceded by
        // 0, 0, 1, 2.
        uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        m_hash.update(len, sizeof len);
        m_hash.update(data, n);
    }
    void add(const StringBuffer& text) { add(text.getString(), text.getSize()); }
    void add(XString& text) { add(text.getUtf8(), text.getSizeUtf8()); }
    void finish(SettingDigest& out) {
        uint8_t bytes[32];
        m_hash.final(bytes);
        out.assign(bytes);
        // The digest now lives in the output, so the stack copy is wiped.
        os::secureZero(bytes, sizeof bytes);
    }

private:
    _zvSha2 m_hash;
};

// The digest of a secret text; not set when the text is empty.
void secretDigest(XString& secret, SettingDigest& out) {
    // Cleared before the size test, so an empty secret drops any earlier digest and matches only
    // another empty one.
    out.clear();
    if (secret.getSizeUtf8() == 0) {
        return;
    }
    DigestBuilder b;
    b.add(secret);
    b.finish(out);
}

}  // namespace

bool SettingDigest::equals(const SettingDigest& other) const {
    if (m_set != other.m_set) {
        return false;
    }
    // Two digests that are not set are equal whatever their bytes hold, because clear() resets the
    // flag and leaves the old bytes in place.
    return !m_set || std::memcmp(m_bytes, other.m_bytes, sizeof m_bytes) == 0;
}

// The caller must pass at least 32 readable bytes, as the size copied is that of the member array.
void SettingDigest::assign(const uint8_t* bytes) {
    std::memcpy(m_bytes, bytes, sizeof m_bytes);
    m_set = true;
}

void TlsProfile::take(_clsTls& settings, LogBase& log) {
    verify = settings.RequireSslCertVerify;
    // This part comes from the log's options, not from the TLS settings, so the same settings can
    // give two profiles when the option differs.
    tls13 = log.m_uncommonOptions.containsSubstringNoCase("EnableTls13");
    versions = settings.allowedTlsVersions;
    trust = settings.getSystemCerts();
    std::string sources;
    winsys::trustSourceNames(sources);
    trustSources.clear();
    (void)trustSources.appendN(sources.data(), static_cast<uint32_t>(sources.size()));
    minRsaBits = settings.minAcceptableRsaSize;
    pins.setString(settings.TlsPinSet.getUtf8());
    suites.setString(settings.allowedCiphers.getUtf8());
    serverName.setString(settings.sniHostname.getUtf8());
    alpn.setString(settings.alpnProtocol.getUtf8());
    // Stays cleared when there is no client certificate, so that a connection made without one
    // does not serve a request that presents one, nor the reverse.
    clientCert.clear();
    CertChainRef* chain = settings.getClientCertChain();
    const int32_t n = chain != nullptr ? chain->numCerts() : 0;
    if (n > 0) {
        LogNull quiet;
        DigestBuilder b;
        for (int32_t i = 0; i < n; ++i) {
            DataBuffer der;
            (void)chain->getCertBinary(i, der, quiet);
            // The certificates are added in chain order, each as its own piece; the same
            // certificates in another order give another digest.
            b.add(der.getData(), der.getSize());
        }
        b.finish(clientCert);
    }
}

bool TlsProfile::serves(const TlsProfile& wanted) const {
    // A connection made with verification serves a request without it; one
    // made without never serves a request that wants it, and both must have
    // trusted the same anchors: the same repository and the same sources
    // named.
    if (wanted.verify &&
        (!verify || trust != wanted.trust || !trustSources.equalsSb(wanted.trustSources))) {
        return false;
    }
    // These parts must be equal even when the request wants no verification: a verified connection
    // with other pins or another ALPN protocol is still turned down.
    return minRsaBits == wanted.minRsaBits && tls13 == wanted.tls13 &&
           versions == wanted.versions && pins.equalsSb(wanted.pins) &&
           suites.equalsSb(wanted.suites) && serverName.equalsSb(wanted.serverName) &&
           alpn.equalsSb(wanted.alpn) && clientCert.equals(wanted.clientCert);
}

// Each field has to be listed here. One left out would also survive reset(), which works by
// copying a default profile over this one.
void TlsProfile::copyFrom(const TlsProfile& other) {
    verify = other.verify;
    tls13 = other.tls13;
    versions = other.versions;
    trust = other.trust;
    trustSources.setSb(other.trustSources);
    minRsaBits = other.minRsaBits;
    pins.setSb(other.pins);
    suites.setSb(other.suites);
    serverName.setSb(other.serverName);
    alpn.setSb(other.alpn);
    clientCert = other.clientCert;
}

void TlsProfile::reset() { copyFrom(TlsProfile()); }

void RouteProfile::take(_clsTls& settings, bool tls, const char* host, LogBase& log) {
    // What the settings do not use stays empty.
    copyFrom(RouteProfile());
    bindIp.setSb(settings.bindIp);
    bindPort = settings.bindPort;
    const int32_t socks = settings.getSocksVersion();
    // For another version the SOCKS fields stay at their defaults, so a host name left in unused
    // settings does not keep connections apart.
    if (socks == 4 || socks == 5) {
        socksVersion = socks;
        socksHost.setString(settings.socksHostname.getUtf8());
        // Host names are case-insensitive but equals() compares them exactly, so the case is
        // settled here, as for the HTTP proxy below.
        socksHost.toLowerCase();
        socksPort = settings.getSocksPort();
        socksUser.setString(settings.socksUsername.getUtf8());
        secretDigest(settings.socksPassword, socksPassword);
    }
    // A starting value for the call below, which may replace it along with the host.
    proxyPort = 80;
    settings.getEffectiveHttpProxy(tls, proxyHost, proxyPort, log, host);
    if (proxyHost.getSize() == 0) {
        // Back to the default, so that two routes without a proxy compare equal. The early return
        // also leaves the proxy login, method and forwarding flag unset.
        proxyPort = 0;
        return;
    }
    proxyHost.toLowerCase();
    proxyUser.setString(settings.httpProxyUsername.getUtf8());
    proxyDomain.setString(settings.httpProxyDomain.getUtf8());
    secretDigest(settings.httpProxyPassword, proxyPassword);
    proxyMethod.setString(settings.httpProxyAuthMethod.getUtf8());
    // Written as " NTLM " or "ntlm", the method gives the same text and so the same route.
    proxyMethod.trim();
    proxyMethod.toLowerCase();
    // TLS always tunnels; plain HTTP tunnels for a challenge method, whose
    // rounds need one connection to the origin, and is forwarded otherwise.
    forwarding = !tls && !settings.isChallengeProxyAuth();
}

bool RouteProfile::sessionPartsEqual(const RouteProfile& other) const {
    return bindPort == other.bindPort && bindIp.equalsSb(other.bindIp) &&
           forwarding == other.forwarding && proxyMethod.equalsSb(other.proxyMethod);
}

// Adds the proxy hosts, ports and logins to the session parts. Two routes that differ only in the
// SOCKS host pass sessionPartsEqual() and fail here: the session may be resumed, but the
// connection is not shared.
bool RouteProfile::equals(const RouteProfile& other) const {
    return sessionPartsEqual(other) && socksVersion == other.socksVersion &&
           socksPort == other.socksPort && socksHost.equalsSb(other.socksHost) &&
           socksUser.equalsSb(other.socksUser) && socksPassword.equals(other.socksPassword) &&
           proxyPort == other.proxyPort && proxyHost.equalsSb(other.proxyHost) &&
           proxyUser.equalsSb(other.proxyUser) && proxyDomain.equalsSb(other.proxyDomain) &&
           proxyPassword.equals(other.proxyPassword);
}

void RouteProfile::copyFrom(const RouteProfile& other) {
    bindIp.setSb(other.bindIp);
    bindPort = other.bindPort;
    socksVersion = other.socksVersion;
    socksHost.setSb(other.socksHost);
    socksPort = other.socksPort;
    socksUser.setSb(other.socksUser);
    socksPassword = other.socksPassword;
    proxyHost.setSb(other.proxyHost);
    proxyPort = other.proxyPort;
    proxyUser.setSb(other.proxyUser);
    proxyDomain.setSb(other.proxyDomain);
    proxyPassword = other.proxyPassword;
    proxyMethod.setSb(other.proxyMethod);
    forwarding = other.forwarding;
}

void ConnectionProfile::take(_clsTls& settings, bool useTls, const char* host, LogBase& log) {
    if (useTls) {
        tls.take(settings, log);
    } else {
        // Plain HTTP: no TLS setting shapes the connection.
        tls.reset();
    }
    // The route needs to know about TLS as well, because both the effective proxy and the
    // forwarding flag depend on it.
    route.take(settings, useTls, host, log);
}

bool credentialDigest(HttpControl& control, SettingDigest& out, LogBase& log) {
    out.clear();
    StringBuffer password;
    // Marked secure before the password is written into it.
    password.setSecure(true);
    if (!control.getPassword(password, log)) {
        return false;
    }
    // Each piece is added even when empty and in a fixed order, so a text moved from the login to
    // the domain changes the digest. Credentials that are all empty still give a digest that is
    // set.
    DigestBuilder b;
    b.add(control.login);
    b.add(control.loginDomain);
    b.add(password);
    b.add(control.authMethod);
    b.add(control.bearerToken);
    b.finish(out);
    password.secureClear();
    return true;
}

}  // namespace zavora
