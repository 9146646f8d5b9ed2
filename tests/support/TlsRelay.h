#pragma once
// A relay on 127.0.0.1 between a TLS client and a TLS server that holds no
// key: it cuts both streams into records and, at one chosen record, injects
// a record before it, drops it, sends it twice or swaps it with the record
// that follows it in the same direction. One connection; every wait is
// bounded.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "support/Peer.h"

namespace zvtest {

class TlsRelay {
public:
    enum class Op { None, InjectBefore, Drop, Duplicate, SwapWithNext };
    struct Action {
        bool fromServer = true;  // the direction of the chosen record
        int index = 0;           // its place among the records of that direction (0 first)
        Op op = Op::None;
        std::string record;      // InjectBefore: the whole record, header included
    };

    // Forwards to 127.0.0.1:upstreamPort; the relay's thread ends when both
    // sides have closed or after limitMs.
    TlsRelay(uint16_t upstreamPort, const Action& action, int limitMs = 15000);
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    bool ok() const { return m_listener.ok(); }
    uint16_t port() const { return m_listener.port(); }
    // Waits for the thread to end.
    void join();
    // True once the action was carried out.
    bool acted() const { return m_acted; }

    // A record: type, version 3.minor, the payload.
    static std::string record(uint8_t type, uint8_t minor, const std::string& payload);

private:
    void run(uint16_t upstreamPort, int limitMs);

    Action m_action;
    LoopbackListener m_listener;
    std::atomic<bool> m_acted{false};
    std::thread m_thread;
};

}  // namespace zvtest
