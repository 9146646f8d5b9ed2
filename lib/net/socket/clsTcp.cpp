#include "net/socket/clsTcp.h"

namespace zavora {

_clsTcp::_clsTcp() = default;

_clsTcp::~_clsTcp() = default;

void _clsTcp::setSoRcvBuf(int32_t size) {
    soRcvBuf = size;
    soRcvBufSystemDefault = (size == 0);
}

void _clsTcp::setSoSndBuf(int32_t size) {
    soSndBuf = size;
    soSndBufSystemDefault = (size == 0);
}

void _clsTcp::setSendBandwidthLimit(int32_t bytesPerSec) { maxSendBandwidth = bytesPerSec; }

void _clsTcp::setRecvBandwidthLimit(int32_t bytesPerSec) { maxRecvBandwidth = bytesPerSec; }

}  // namespace zavora
