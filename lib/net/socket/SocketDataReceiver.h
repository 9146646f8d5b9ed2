#pragma once
// Consumer of the bytes that arrive while a send is in progress.

#include <cstdint>

namespace zavora {

class LogBase;
class SocketParams;

// While a socket sends, a peer may already answer (an HTTP server rejecting
// an upload early). When the call's SocketParams carries a receiver (and its
// mode is 1), the send loop hands each readable burst to it, so the peer's
// window never fills with an answer nobody reads.
class SocketDataReceiver {
public:
    SocketDataReceiver() = default;
    virtual ~SocketDataReceiver() = default;

    // Takes n received bytes. Setting `abort` ends the send. The result is
    // true unless the receiver failed. Base: abort false, true.
    virtual bool onDataReceived(const uint8_t* data, uint32_t n, bool& abort, SocketParams& sp,
                                LogBase& log);
};

}  // namespace zavora
