/*
 * Answers a lookup from the installed resolver's table: the host is recorded and matched under the
 * mutex, the delay and any hold are then served, and the matched address text becomes a TCP result
 * carrying the service's port.
 */
#include "net/socket/NetTestUtil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace zvtest {

uint32_t ScriptedResolver::resolve(const char* host, const char* service,
                                   const zavora::os::AddrHints& hints, zavora::os::AddrInfo** out) {
    ScriptedResolver* self = current().load();
    if (self == nullptr) {
        return zavora::os::kWsaHostNotFound;
    }
    self->inFlight.fetch_add(1);
    std::string ip;
    bool isHeld = false;
    {
        // The lock ends with this block, so a delayed lookup does not block asked(), answer() or
        // other lookups.
        std::lock_guard<std::mutex> lock(self->mu);
        self->hosts.push_back(host != nullptr ? host : "");
        // There is no early exit, so the last entry for a repeated name wins.
        for (const auto& e : self->table) {
            if (host != nullptr && e.first == host) {
                ip = e.second;
            }
        }
        isHeld = host != nullptr &&
                 std::find(self->held.begin(), self->held.end(), host) != self->held.end();
    }
    const int delay = self->delayMs.load();
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (isHeld) {
        std::unique_lock<std::mutex> lock(self->mu);
        // The flag stays set once released, so later held names pass straight through.
        self->releasedCv.wait(lock, [self] { return self->released; });
    }
    uint32_t rc = zavora::os::kWsaHostNotFound;
    const uint16_t port = static_cast<uint16_t>(service != nullptr ? std::atoi(service) : 0);
    uint8_t b[16];
    zavora::os::SockAddr sa;
    // An unknown host leaves ip empty, which neither parse accepts; an IPv4 entry under an
    // IPv6-only hint also ends as not found.
    if (inet_pton(AF_INET, ip.c_str(), b) == 1 && hints.family != zavora::os::kAfInet6) {
        zavora::os::makeSockAddrIpv4(b, port, sa);
        *out = zavora::os::newAddrInfo(zavora::os::kAfInet, zavora::os::kSockStream,
                                       zavora::os::kIpProtoTcp, sa);
        rc = 0;
    } else if (inet_pton(AF_INET6, ip.c_str(), b) == 1 && hints.family != zavora::os::kAfInet) {
        zavora::os::makeSockAddrIpv6(b, port, sa);
        *out = zavora::os::newAddrInfo(zavora::os::kAfInet6, zavora::os::kSockStream,
                                       zavora::os::kIpProtoTcp, sa);
        rc = 0;
    }
    // Counted before inFlight drops, so a caller that sees waitIdle() succeed finds this lookup in
    // finished.
    self->finished.fetch_add(1);
    self->inFlight.fetch_sub(1);
    return rc;
}

}  // namespace zvtest
