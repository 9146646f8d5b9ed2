#pragma once
// SOCKS proxy settings of the HTTP client object.

#include <cstdint>

#include "core/text/XString.h"

namespace zavora {

class StringBuffer;

// The SOCKS part of the connection settings that the socket and proxy layers
// read from the settings object handed down to them. socksVersion 4 selects
// SOCKS4, 5 selects SOCKS5, any other value means no SOCKS proxy.
//
// No lock: readers run inside a public method of the owning object, which
// holds that object's lock.
class _clsSocksClient {
public:
    _clsSocksClient();
    virtual ~_clsSocksClient();
    _clsSocksClient(const _clsSocksClient&) = delete;
    _clsSocksClient& operator=(const _clsSocksClient&) = delete;

    // Each replaces the output with the setting's UTF-8 text.
    void getSocksHostname(StringBuffer& out);
    void getSocksUsername(StringBuffer& out);
    void getSocksPassword(StringBuffer& out);
    int32_t getSocksPort() const { return socksPort; }
    int32_t getSocksVersion() const { return socksVersion; }

    int32_t socksPort = 1080;
    int32_t socksVersion = 0;
    XString socksUsername;
    // Wiped when changed or freed.
    XString socksPassword;
    XString socksHostname;
};

}  // namespace zavora
