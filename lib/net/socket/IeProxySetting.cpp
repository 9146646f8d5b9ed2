#include "net/socket/IeProxySetting.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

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

}  // namespace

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
