#pragma once
// The current user's proxy setting, read from the environment.

namespace zavora {

class LogBase;
class StringBuffer;

// Reads the proxy the user configured for `scheme` ("http" or "https"):
// https_proxy, then HTTPS_PROXY for "https"; http_proxy, then HTTP_PROXY
// otherwise. A scheme prefix ("http://"), a "user:password@" part and
// everything from the first '/' after the host are dropped, so `proxy`
// receives "host" or "host:port" (an IPv6 host keeps its brackets,
// "[::1]:3128"); `enabled` is true when that text is not
// empty. The output is cleared and `enabled` set to false first.
//
// False, with a line naming the variables, when neither is set (or both are
// empty); the caller then connects directly.
bool readIeProxySetting(const char* scheme, StringBuffer& proxy, bool& enabled, LogBase& log);

// True when `host` (a name, an IPv4 address, or an IPv6 address with or
// without brackets) is listed in a no_proxy text and so is reached
// directly, as curl reads the list: entries separated by commas or white
// space; "*" alone lists every host; a name matches itself and the hosts
// below it (leading and trailing dots ignored, case ignored); an address
// matches itself, an address with "/bits" the addresses of that block (IPv6
// blocks too). The request's port plays no part; an entry with a port or
// brackets is a name that matches nothing.
bool noProxyMatches(const char* host, const char* noProxy);

// True when the environment's no_proxy (else NO_PROXY) lists `host`.
bool hostBypassesSystemProxy(const char* host);

}  // namespace zavora
