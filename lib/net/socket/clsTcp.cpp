/*
 * Keeps the socket settings, with new objects taking their buffer sizes from process-wide atomics;
 * a later change to those reaches only objects created afterwards.
 */
#include "net/socket/clsTcp.h"

namespace zavora {

std::atomic<int32_t> _clsTcp::processSoSndBuf{kDefaultSoSndBuf};
std::atomic<int32_t> _clsTcp::processSoRcvBuf{kDefaultSoRcvBuf};

// The flags read soSndBuf and soRcvBuf, so each size must stay declared before its flag: members
// are initialised in declaration order.
_clsTcp::_clsTcp()
    : soSndBuf(processSoSndBuf.load()),
      soSndBufSystemDefault(soSndBuf == 0),
      soRcvBuf(processSoRcvBuf.load()),
      soRcvBufSystemDefault(soRcvBuf == 0) {}

_clsTcp::~_clsTcp() = default;

void _clsTcp::setSoRcvBuf(int32_t size) {
    soRcvBuf = size;
    soRcvBufSystemDefault = (size == 0);
}

void _clsTcp::setSoSndBuf(int32_t size) {
    soSndBuf = size;
    soSndBufSystemDefault = (size == 0);
}

void _clsTcp::setBoolOption(bool on) { boolOption = on; }

void _clsTcp::setSendBandwidthLimit(int32_t bytesPerSec) { maxSendBandwidth = bytesPerSec; }

void _clsTcp::setRecvBandwidthLimit(int32_t bytesPerSec) { maxRecvBandwidth = bytesPerSec; }

}  // namespace zavora
