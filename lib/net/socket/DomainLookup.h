#pragma once
// Host-name lookups of the socket layer and the SOCKS code.

#include <cstdint>

namespace zavora {

class LogBase;
class ProgressMonitor;
class SocketParams;
class StringBuffer;

namespace os {
struct AddrHints;
struct AddrInfo;
}  // namespace os

// An IPv4 lookup in up to three attempts within timeoutMs (0: no limit):
// the host as given; then, when cleaning changes it (spaces, quotes, angle
// brackets, ':', '/', '@' and '?' removed, lower-cased), the cleaned name; then,
// for a cleaned name with exactly one dot, "www." and the name. ipText and addr
// receive the answer; aborted and timedOut tell those outcomes apart.
bool domainLookupIpv4_win32(const StringBuffer& host, uint32_t timeoutMs, LogBase& log,
                            ProgressMonitor* pm, StringBuffer& ipText, uint8_t addr[4],
                            bool& aborted, bool& timedOut);

// An IPv4 lookup for sp's call: dotted text and "localhost" answer at once;
// otherwise domainLookupIpv4_win32 with the call's monitor, its aborted and
// timed-out outcomes raised in sp.
bool dnsLookup(const StringBuffer& host, uint32_t timeoutMs, SocketParams& sp, LogBase& log,
               StringBuffer& ipText);

// The IPv4 lookup of a proxy's destination: as dnsLookup, but the name is
// asked as it is, in one attempt: no cleaning, no second attempt without the
// characters a name cannot hold and no "www." attempt, so that the address
// sent to the proxy is the address of the host that was checked and nothing
// else. The caller passes a name read by readHostText.
bool dnsLookupAsIs(const StringBuffer& host, uint32_t timeoutMs, SocketParams& sp, LogBase& log,
                   StringBuffer& ipText);

// getaddrinfo with logging: host and decimal port, the list into *out (the
// caller frees it with os::freeAddrInfo). A host with bytes of 0x80 and above
// is tried in the process ANSI code page first, then as UTF-8.
bool getAddressInfo(const StringBuffer& host, int32_t port, const os::AddrHints* hints,
                    LogBase& log, os::AddrInfo** out);

// The first entry of the family in four passes of decreasing strictness
// (stream and TCP; stream or 0 and TCP; stream; stream or 0); null for none.
const os::AddrInfo* findIpAddrInfo(const os::AddrInfo* list, int32_t family, LogBase& log);

// Dotted IPv4 text is its own answer; otherwise the DNS cache. Clears ipText
// first; false on a miss.
bool ipFromTextOrDnsCache(const char* host, StringBuffer& ipText);

}  // namespace zavora
