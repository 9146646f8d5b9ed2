#include "net/conn/ProxyConnect.h"

#include "core/log/LogBase.h"

namespace zavora {

namespace {

bool proxiesMissing(LogBase& log) {
    log.logError("Proxy connections are not available.");
    return false;
}

}  // namespace

bool socks4Connect(ZavoraSocket&, const StringBuffer&, int32_t, uint32_t, _clsTcp&, StringBuffer&,
                   SocketParams&, LogBase& log) {
    return proxiesMissing(log);
}

bool socks5Connect(ZavoraSocket&, const StringBuffer&, int32_t, uint32_t, _clsTcp&, StringBuffer&,
                   int32_t& boundPort, SocketParams&, LogBase& log) {
    boundPort = 0;
    return proxiesMissing(log);
}

bool httpProxyConnect(bool, ZavoraSocket&, const StringBuffer&, int32_t, uint32_t, _clsTcp&,
                      SocketParams&, LogBase& log) {
    return proxiesMissing(log);
}

}  // namespace zavora
