#include "net/tls/TlsHostName.h"

#include <cstring>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "net/socket/IpAddressText.h"
#include "pki/x509/X509NameConstraints.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// GeneralName choices (RFC 5280 4.2.1.6) as context-specific tags.
constexpr int32_t kTagDnsName = 2;
constexpr int32_t kTagIpAddress = 7;

// One trailing dot is not part of the name.
uint32_t withoutTrailingDot(const char* s, uint32_t n) {
    return n > 0 && s[n - 1] == '.' ? n - 1 : n;
}

}  // namespace

bool tlsDnsNameMatches(const char* presented, uint32_t presentedLen, const char* host,
                       uint32_t hostLen) {
    if (presented == nullptr || host == nullptr) {
        return false;
    }
    presentedLen = withoutTrailingDot(presented, presentedLen);
    hostLen = withoutTrailingDot(host, hostLen);
    if (presentedLen == 0 || hostLen == 0) {
        return false;
    }
    // A host name with a wildcard or an empty label names nothing.
    for (uint32_t i = 0; i < hostLen; ++i) {
        if (host[i] == '*' || host[i] == '\0' ||
            (host[i] == '.' && (i == 0 || i + 1 == hostLen || host[i + 1] == '.'))) {
            return false;
        }
    }
    const void* star = std::memchr(presented, '*', presentedLen);
    if (star == nullptr) {
        return presentedLen == hostLen && asciiEqualsNoCase(presented, host, hostLen);
    }
    // "*." then at least two labels, and no other '*'.
    if (presentedLen < 2 || presented[0] != '*' || presented[1] != '.' ||
        std::memchr(presented + 1, '*', presentedLen - 1) != nullptr) {
        return false;
    }
    const char* rest = presented + 1;  // ".x.y"
    const uint32_t restLen = presentedLen - 1;
    if (std::memchr(rest + 1, '.', restLen - 1) == nullptr) {
        return false;
    }
    // The host's first label stands for the '*'; the rest must be equal.
    const void* dot = std::memchr(host, '.', hostLen);
    if (dot == nullptr) {
        return false;
    }
    const uint32_t firstLen = static_cast<uint32_t>(static_cast<const char*>(dot) - host);
    return firstLen > 0 && hostLen - firstLen == restLen &&
           asciiEqualsNoCase(rest, host + firstLen, restLen);
}

namespace {

bool isBracketed(const StringBuffer& name) {
    return name.getSize() >= 2 && name.getString()[0] == '[' &&
           name.getString()[name.getSize() - 1] == ']';
}

}  // namespace

uint32_t tlsHostAddress(const char* host, uint8_t ip[16]) {
    if (host == nullptr) {
        return 0;
    }
    StringBuffer name;
    (void)name.setString(host);
    name.trim();
    uint8_t scratch[16];
    uint8_t* out = ip != nullptr ? ip : scratch;
    if (isBracketed(name)) {
        StringBuffer inner;
        (void)inner.appendN(name.getString() + 1, name.getSize() - 2);
        return parseIpv6Text(inner.getString(), out) ? 16 : 0;
    }
    // The address the connect reaches for this text, in every form the
    // resolver reads: "0177.0.0.1" is 127.0.0.1 here as it is there.
    return readHostAddress(name.getString(), out);
}

bool tlsSniForHost(const char* host, StringBuffer& out) {
    out.clear();
    if (host == nullptr) {
        return false;
    }
    StringBuffer name;
    (void)name.setString(host);
    name.trim();
    bool digitsAndDots = true;
    for (uint32_t i = 0; i < name.getSize(); ++i) {
        const char c = name.getString()[i];
        digitsAndDots = digitsAndDots && ((c >= '0' && c <= '9') || c == '.');
    }
    if (name.getSize() == 0 || digitsAndDots || name.equalsIgnoreCase("localhost") ||
        tlsHostAddress(name.getString(), nullptr) != 0) {
        return false;
    }
    return out.setString(name.getString());
}

bool tlsCertMatchesHostName(ZavoraX509& cert, const char* host, LogBase& log) {
    LogContextExitor ctx(log, "matchHostName");
    if (host == nullptr) {
        return false;
    }
    StringBuffer name;
    (void)name.setString(host);
    name.trim();
    if (name.getSize() == 0 ||
        (isBracketed(name) && tlsHostAddress(name.getString(), nullptr) == 0)) {
        // Brackets hold an IPv6 literal and nothing else.
        return false;
    }
    uint8_t ip[16] = {};
    const uint32_t ipLen = tlsHostAddress(name.getString(), ip);

    // A subjectAltName that does not decode fails the match.
    bool sanPresent = false;
    std::vector<X509GeneralName> names;
    if (!x509ReadSubjectAltNames(cert, sanPresent, names, log)) {
        return false;
    }
    if (ipLen != 0) {
        for (const X509GeneralName& n : names) {
            if (n.tag == kTagIpAddress && n.value.size() == ipLen &&
                // public data: a certificate's address
                std::memcmp(n.value.data(), ip, ipLen) == 0) {
                return true;
            }
        }
        return false;
    }
    bool haveDns = false;
    for (const X509GeneralName& n : names) {
        if (n.tag == kTagDnsName &&
            tlsDnsNameMatches(n.value.data(), static_cast<uint32_t>(n.value.size()),
                              name.getString(), name.getSize())) {
            return true;
        }
        haveDns = haveDns || n.tag == kTagDnsName;
    }
    std::string cn;
    LogNull quiet;
    if (sanPresent) {
        // Any subjectAltName, even one of addresses, mailboxes or URIs only,
        // is the whole list of the certificate's names: the CN is neither
        // read nor judged beside it. RFC 6125 6.4.4 only allows the CN as a
        // last resort, and never beside a DNS-ID or a URI-ID.
        if (!haveDns && x509SubjectCnAsHostName(cert, cn, quiet)) {
            log.logError(
                "The certificate's subjectAltName has no dNSName, and its CN is not read beside a "
                "subjectAltName.");
            log.logData("CN", cn.c_str());
        }
        return false;
    }
    // Kept from RFC 6125 6.4.4: a certificate without any subjectAltName is
    // matched through its CN, read in the one form the name constraints of
    // the path were checked on.
    if (!x509SubjectCnAsHostName(cert, cn, quiet)) {
        return false;
    }
    return tlsDnsNameMatches(cn.data(), static_cast<uint32_t>(cn.size()), name.getString(),
                             name.getSize());
}

}  // namespace zavora
