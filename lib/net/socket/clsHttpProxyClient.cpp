#include "net/socket/clsHttpProxyClient.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace zavora {

_clsHttpProxyClient::_clsHttpProxyClient() { httpProxyPassword.setSecure(true); }

_clsHttpProxyClient::~_clsHttpProxyClient() = default;

void _clsHttpProxyClient::getEffectiveHttpProxy(bool, StringBuffer& host, int32_t& port, LogBase&) {
    host.clear();
    host.append(httpProxyHostname.getUtf8());
    port = httpProxyPort;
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
    out.setSecure(true);
    out.copyFromX(httpProxyPassword);
}

void _clsHttpProxyClient::getProxyLoginDomain(XString& out) { out.copyFromX(httpProxyDomain); }

}  // namespace zavora
