#include "net/socket/IeProxySetting.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "net/socket/IpAddressText.h"

namespace zavora {

namespace {

// "scheme://user:pw@host:port/path" -> "host:port".
void stripProxyUrl(StringBuffer& text) {
    text.trim();
    const char* s = text.getString();
    const char* start = std::strstr(s, "://");
    start = start != nullptr ? start + 3 : s;
    // The user information ends at the last '@' before the path.
    const char* slash = std::strchr(start, '/');
    const char* end = slash != nullptr ? slash : s + text.getSize();
    for (const char* p = end; p > start; --p) {
        if (p[-1] == '@') {
            start = p;
            break;
        }
    }
    StringBuffer hostPort;
    (void)hostPort.appendN(start, static_cast<uint32_t>(end - start));
    hostPort.trim();
    text.takeSb(hostPort);
}

// The address of an IPv4 or IPv6 text (brackets allowed) in 16 bytes, an
// IPv4 address in the last 4 with `bits` offset by 96; false for a name. An
// IPv4 text is read as the connect reads it (readIpv4Host), so that a host
// is matched for the address it reaches ("010.0.0.1" is 8.0.0.1).
bool addressOf(std::string text, uint8_t out[16], uint32_t& offset) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    std::memset(out, 0, 16);
    if (readIpv4Host(text.c_str(), out + 12)) {
        offset = 96;
        return true;
    }
    offset = 0;
    return text.find(':') != std::string::npos && parseIpv6Text(text.c_str(), out);
}

bool sameBlock(const uint8_t a[16], const uint8_t b[16], uint32_t bits) {
    for (uint32_t i = 0; i < 16 && bits > 0; ++i) {
        const uint32_t take = bits < 8 ? bits : 8;
        const uint8_t mask = static_cast<uint8_t>(0xFF00u >> take);
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
        bits -= take;
    }
    return true;
}

std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// One no_proxy entry against the host (lower case, no brackets, no
// trailing dot).
bool entryMatches(const std::string& host, bool hostIsAddress, const uint8_t hostAddr[16],
                  std::string entry) {
    // "/bits" of a block.
    int32_t bits = -1;
    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        const std::string digits = entry.substr(slash + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            digits.size() > 3) {
            return false;
        }
        bits = std::atoi(digits.c_str());
        entry = entry.substr(0, slash);
    }
    uint8_t addr[16];
    uint32_t offset = 0;
    if (!entry.empty() && entry.front() != '[' && addressOf(entry, addr, offset)) {
        if (!hostIsAddress) {
            return false;
        }
        uint8_t hostCopy[16];
        std::memcpy(hostCopy, hostAddr, 16);
        // No "/bits" (or "/0") is the whole address; more bits than the
        // address has match nothing.
        const uint32_t maxBits = 128 - offset;
        if (bits > static_cast<int32_t>(maxBits)) {
            return false;
        }
        if (bits <= 0) {
            bits = static_cast<int32_t>(maxBits);
        }
        return sameBlock(addr, hostCopy, static_cast<uint32_t>(bits) + offset);
    }
    if (bits >= 0) {
        return false;
    }
    while (!entry.empty() && entry.front() == '.') {
        entry.erase(0, 1);
    }
    while (!entry.empty() && entry.back() == '.') {
        entry.pop_back();
    }
    if (entry.empty()) {
        return false;
    }
    if (host == entry) {
        return true;
    }
    return host.size() > entry.size() &&
           host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
           host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool noProxyMatches(const char* hostIn, const char* noProxy) {
    if (hostIn == nullptr || noProxy == nullptr) {
        return false;
    }
    std::string host = lowerAscii(hostIn);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host.empty()) {
        return false;
    }
    uint8_t hostAddr[16];
    uint32_t offset = 0;
    const bool hostIsAddress = addressOf(host, hostAddr, offset);
    const std::string list = lowerAscii(noProxy);
    // "*" alone lists every host (as an entry among others, or with blanks
    // around it, it is a name that matches nothing).
    if (list == "*") {
        return true;
    }
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) {
            ++i;
        }
        size_t end = i;
        while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') {
            ++end;
        }
        if (end > i) {
            const std::string entry = list.substr(i, end - i);
            if (entryMatches(host, hostIsAddress, hostAddr, entry)) {
                return true;
            }
        }
        i = end;
    }
    return false;
}

bool hostBypassesSystemProxy(const char* host) {
    StringBuffer list;
    if (!(getEnvVar("no_proxy", list) && list.getSize() != 0) &&
        !(getEnvVar("NO_PROXY", list) && list.getSize() != 0)) {
        return false;
    }
    return noProxyMatches(host, list.getString());
}

bool readIeProxySetting(const char* scheme, StringBuffer& proxy, bool& enabled, LogBase& log) {
    proxy.clear();
    enabled = false;
    const bool https = scheme != nullptr && std::strcmp(scheme, "https") == 0;
    const char* names[2] = {https ? "https_proxy" : "http_proxy",
                            https ? "HTTPS_PROXY" : "HTTP_PROXY"};
    bool found = false;
    for (const char* name : names) {
        // An empty variable counts as unset, as the next name may hold it.
        if (getEnvVar(name, proxy) && proxy.getSize() != 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        StringBuffer msg("Failed to read environment: ");
        (void)msg.append3(names[0], ", ", names[1]);
        log.logError(msg.getString());
        return false;
    }
    stripProxyUrl(proxy);
    enabled = proxy.getSize() != 0;
    return true;
}

}  // namespace zavora
