#include "net/conn/SshTunnelTransport.h"

#include "net/socket/SocketErrors.h"

namespace zavora {

uint32_t sshIdleTimeoutFor(uint32_t timeoutMs) {
    if (timeoutMs == kNoWaitTimeoutMs) {
        return 0;
    }
    if (timeoutMs == 0) {
        return kDefaultSendTimeoutMs;
    }
    return timeoutMs;
}

}  // namespace zavora
