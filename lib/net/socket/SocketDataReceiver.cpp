/*
 * Supplies the default receiver, which ignores arriving bytes and lets the send continue.
 */
#include "net/socket/SocketDataReceiver.h"

namespace zavora {

bool SocketDataReceiver::onDataReceived(const uint8_t*, uint32_t, bool& abort, SocketParams&,
                                        LogBase&) {
    abort = false;
    return true;
}

}  // namespace zavora
