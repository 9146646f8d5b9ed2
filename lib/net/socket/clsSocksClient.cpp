/*
 * Holds the SOCKS proxy settings and hands out their texts; each getter clears the output first,
 * because append alone would add to what the caller's buffer already held.
 */
#include "net/socket/clsSocksClient.h"

#include "core/text/StringBuffer.h"

namespace zavora {

_clsSocksClient::_clsSocksClient() { socksPassword.setSecure(true); }

_clsSocksClient::~_clsSocksClient() = default;

void _clsSocksClient::getSocksHostname(StringBuffer& out) {
    out.clear();
    out.append(socksHostname.getUtf8());
}

void _clsSocksClient::getSocksUsername(StringBuffer& out) {
    out.clear();
    out.append(socksUsername.getUtf8());
}

void _clsSocksClient::getSocksPassword(StringBuffer& out) {
    out.clear();
    out.append(socksPassword.getUtf8());
}

}  // namespace zavora
