/*
 * Settles which HTTP proxy a connection goes through and holds the login data for it. In
 * getEffectiveHttpProxy a configured host wins; otherwise the user's setting is looked up and
 * written into the same fields, with proxyFromSystem marking where the host came from.
 * proxyBypassedFor depends on that mark, and hasHttpProxy sees a looked-up proxy only after that
 * call has stored it. copyProxySettings carries host and mark together, so that a copy decides the
 * same way.
 */
#include "net/socket/clsHttpProxyClient.h"

#include <cstdlib>
#include <cstring>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "net/socket/IeProxySetting.h"

namespace zavora {

_clsHttpProxyClient::_clsHttpProxyClient() { httpProxyPassword.setSecure(true); }

_clsHttpProxyClient::~_clsHttpProxyClient() = default;

bool _clsHttpProxyClient::proxyBypassedFor(const char* target) const {
    // While proxyFromSystem is false, as for a host configured directly, no_proxy is not consulted
    // at all.
    return proxyFromSystem && target != nullptr && hostBypassesSystemProxy(target);
}

void _clsHttpProxyClient::getEffectiveHttpProxy(bool https, StringBuffer& host, int32_t& port,
                                                LogBase& log, const char* target) {
    // The stored result is not kept by scheme: once an https call has filled in the host, a later
    // http call finds it set and skips the lookup.
    if (httpProxyHostname.isEmpty() && useSystemProxy) {
        StringBuffer proxy;
        bool enabled = false;
        {
            LogContextExitor ctx(log, "GetIEProxySetting");
            // A failed read is no error of this call: the connection is direct.
            if (!readIeProxySetting(https ? "https" : "http", proxy, enabled, log)) {
                proxy.clear();
                enabled = false;
            }
        }
        if (proxy.getSize() != 0 && log.m_verboseLogging) {
            log.logDataSb("IE_Proxy", proxy);
            log.logDataLong("IE_ProxyEnabled", enabled ? 1 : 0);
        }
        if (!enabled) {
            proxy.clear();
        }
        if (proxy.getSize() != 0) {
            proxyFromSystem = true;
            StringBuffer name;
            StringBuffer portText;
            const char* text = proxy.getString();
            // Brackets are tested before the split at ':', since an IPv6 address has colons of its
            // own. For "[::1]:3128" close is at index 4, the name gets 4 - 0 - 1 = 3 characters,
            // "::1", and the port is read from close + 2.
            const char* close = text[0] == '[' ? std::strchr(text, ']') : nullptr;
            if (close != nullptr) {
                // "[v6]" or "[v6]:port": the address without its brackets.
                (void)name.appendN(text + 1, static_cast<uint32_t>(close - text - 1));
                httpProxyPort = 80;
                // For "[::1]" close[1] is the terminating zero, so the test stops there and port
                // 80 stays.
                if (close[1] == ':' && std::atoi(close + 2) > 0) {
                    httpProxyPort = std::atoi(close + 2);
                }
                httpProxyHostname.setFromUtf8(name.getString());
            } else if (proxy.splitAtChar(':', name, portText)) {
                httpProxyPort = 80;
                const int32_t value = portText.intValue();
                if (value > 0) {
                    httpProxyPort = value;
                }
                httpProxyHostname.setFromUtf8(name.getString());
            } else {
                httpProxyHostname.setFromUtf8(proxy.getString());
                httpProxyPort = 80;
            }
        }
    }
    host.clear();
    port = httpProxyPort;
    // On a bypass port is already filled in, so a caller has to go by the empty host.
    // httpProxyHostname stays set for other targets.
    if (proxyBypassedFor(target)) {
        if (log.m_verboseLogging) {
            log.logInfo("The host is listed in no_proxy: connecting directly.");
        }
        return;
    }
    host.append(httpProxyHostname.getUtf8());
}

bool _clsHttpProxyClient::hasHttpProxy() {
    return !httpProxyHostname.isEmpty() && httpProxyPort != 0;
}

bool _clsHttpProxyClient::isChallengeProxyAuth() {
    return httpProxyAuthMethod.equalsNoCaseUtf8("ntlm") ||
           httpProxyAuthMethod.equalsNoCaseUtf8("digest") ||
           httpProxyAuthMethod.equalsNoCaseUtf8("negotiate");
}

void _clsHttpProxyClient::getProxyAuthMethod(XString& out) { out.copyFromX(httpProxyAuthMethod); }

void _clsHttpProxyClient::getProxyLogin(XString& out) { out.copyFromX(httpProxyUsername); }

void _clsHttpProxyClient::getProxyPassword(XString& out) {
    // Marked before the copy, so that the password is never put into an output not yet secure.
    out.setSecure(true);
    out.copyFromX(httpProxyPassword);
}

void _clsHttpProxyClient::getProxyLoginDomain(XString& out) { out.copyFromX(httpProxyDomain); }

void _clsHttpProxyClient::setProxyAuthMethod(const XString& method) {
    httpProxyAuthMethod.copyFromX(method);
}

void _clsHttpProxyClient::copyProxySettings(const _clsHttpProxyClient& src) {
    if (&src == this) {
        return;
    }
    httpProxyAuthMethod.copyFromX(src.httpProxyAuthMethod);
    httpProxyUsername.copyFromX(src.httpProxyUsername);
    httpProxyPassword.copyFromX(src.httpProxyPassword);
    httpProxyDomain.copyFromX(src.httpProxyDomain);
    httpProxyHostname.copyFromX(src.httpProxyHostname);
    httpProxyPort = src.httpProxyPort;
    useSystemProxy = src.useSystemProxy;
    proxyFromSystem = src.proxyFromSystem;
}

}  // namespace zavora
