#pragma once
// TCP settings of the HTTP client object.

#include <atomic>
#include <cstdint>

#include "core/base/ClsBase.h"
#include "core/text/StringBuffer.h"
#include "net/socket/clsHttpProxyClient.h"
#include "net/socket/clsSocksClient.h"

namespace zavora {

class StreamLayerFactory;

// The socket part of the connection settings: connect time-out, socket buffer
// sizes, the local address to bind, the address-family preference and the
// bandwidth limits. The settings object is handed by reference to the socket,
// proxy and TLS layers, which read these fields without copying; a connect
// may turn preferIpv6 off and back on around one attempt.
//
// No lock of its own is taken here: readers run inside a public method of the
// owning object, which holds that object's lock.
class _clsTcp : public _clsSocksClient, public _clsHttpProxyClient, public ClsBase {
public:
    // The initial process-wide defaults of the socket buffer sizes.
    static constexpr int32_t kDefaultSoSndBuf = 262144;
    static constexpr int32_t kDefaultSoRcvBuf = 4194304;
    // The process-wide defaults a new object takes (0: the system's value).
    static std::atomic<int32_t> processSoSndBuf;
    static std::atomic<int32_t> processSoRcvBuf;

    // Buffer sizes from the process-wide defaults, the other fields as below.
    _clsTcp();
    ~_clsTcp() override;

    // connectTimeoutMs / 1000, the remainder dropped.
    int32_t getConnectTimeoutSec() const { return connectTimeoutMs / 1000; }

    // Stores a boolean option flag (read by no operation of the library).
    virtual void setBoolOption(bool on);

    // Store the size; the system-default flag is set exactly when it is 0.
    virtual void setSoRcvBuf(int32_t size);
    virtual void setSoSndBuf(int32_t size);
    // Bytes per second; 0 = unlimited.
    virtual void setSendBandwidthLimit(int32_t bytesPerSec);
    virtual void setRecvBandwidthLimit(int32_t bytesPerSec);

    int32_t soSndBuf;
    // Leave SO_SNDBUF at the system's value.
    bool soSndBufSystemDefault;
    int32_t soRcvBuf;
    bool soRcvBufSystemDefault;
    // Local address to bind before connecting (empty: any).
    StringBuffer bindIp;
    // Local port to bind; 0 lets the system choose.
    int32_t bindPort = 0;
    int32_t connectTimeoutMs = 30000;
    // Prefer IPv6 addresses when resolving and connecting (off; the library
    // has no setter for it).
    bool preferIpv6 = false;
    int32_t maxSendBandwidth = 0;
    int32_t maxRecvBandwidth = 0;
    // Reason code of the last connect (the SocketParams connect-fail codes),
    // written by the request methods after each request.
    int32_t ConnectFailReason = 0;
    // The flag setBoolOption stores.
    bool boolOption = false;
    // Not owned; null for none. Layers put over the TCP stream of each
    // connection, direct or to a proxy (each one a proxy step opens): before
    // the handshake of a TLS one, before the first byte of a plain one (see
    // StreamLayerFactory).
    StreamLayerFactory* streamLayer = nullptr;
};

}  // namespace zavora
