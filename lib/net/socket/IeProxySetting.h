#pragma once
// The current user's proxy setting, read from the environment.

namespace zavora {

class LogBase;
class StringBuffer;

// Reads the proxy the user configured for `scheme` ("http" or "https"):
// https_proxy, then HTTPS_PROXY for "https"; http_proxy, then HTTP_PROXY
// otherwise. A scheme prefix ("http://"), a "user:password@" part and
// everything from the first '/' after the host are dropped, so `proxy`
// receives "host" or "host:port"; `enabled` is true when that text is not
// empty. The output is cleared and `enabled` set to false first.
//
// False, with a line naming the variables, when neither is set (or both are
// empty); the caller then connects directly.
bool readIeProxySetting(const char* scheme, StringBuffer& proxy, bool& enabled, LogBase& log);

}  // namespace zavora
