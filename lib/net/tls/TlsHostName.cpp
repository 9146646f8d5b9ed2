#include "net/tls/TlsHostName.h"

#include <cstring>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/charset/UnicodeRoutines.h"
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

// RFC 3492 6.1.
uint32_t punycodeAdapt(uint32_t delta, uint32_t numPoints, bool first) {
    constexpr uint32_t kBase = 36;
    constexpr uint32_t kTMin = 1;
    constexpr uint32_t kTMax = 26;
    constexpr uint32_t kSkew = 38;
    constexpr uint32_t kDamp = 700;
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// RFC 3492 6.3: the Punycode of the code points (without the "xn--").
bool punycodeEncode(const std::vector<uint32_t>& input, std::string& out) {
    constexpr uint32_t kBase = 36;
    constexpr uint32_t kTMin = 1;
    constexpr uint32_t kTMax = 26;
    auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    uint32_t n = 0x80;
    uint32_t delta = 0;
    uint32_t bias = 72;
    uint32_t basic = 0;
    for (uint32_t c : input) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++basic;
        }
    }
    if (basic > 0) {
        out.push_back('-');
    }
    const uint32_t total = static_cast<uint32_t>(input.size());
    for (uint32_t h = basic; h < total;) {
        uint32_t m = UINT32_MAX;
        for (uint32_t c : input) {
            if (c >= n && c < m) {
                m = c;
            }
        }
        if (m - n > (UINT32_MAX - delta) / (h + 1)) {
            return false;
        }
        delta += (m - n) * (h + 1);
        n = m;
        for (uint32_t c : input) {
            if (c < n && ++delta == 0) {
                return false;
            }
            if (c != n) {
                continue;
            }
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                if (q < t) {
                    break;
                }
                out.push_back(digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(digit(q));
            bias = punycodeAdapt(delta, h + 1, h == basic);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return true;
}

// The CN's spelling reads as an IPv4 address to the classic dotted reader
// (hex, octal, short forms) or has the shape of an IPv6 address.
bool looksLikeIpAddress(const std::string& cn) {
    if (cn.empty()) {
        return false;
    }
    const bool hexLed = cn.size() > 2 && cn[0] == '0' && (cn[1] == 'x' || cn[1] == 'X');
    if ((hexLed || cn.find('.') != std::string::npos) && isDottedIpv4(cn.c_str())) {
        return true;
    }
    // Four dot-separated runs of digits: "127.000.000.001" among them.
    int fields = 1;
    bool digitsOnly = true;
    for (char c : cn) {
        fields += c == '.' ? 1 : 0;
        digitsOnly = digitsOnly && (asciiIsDigit(static_cast<unsigned char>(c)) || c == '.');
    }
    if (digitsOnly && fields == 4) {
        return true;
    }
    if (cn.find(':') == std::string::npos) {
        return false;
    }
    for (char c : cn) {
        if (!asciiIsHexDigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
            return false;
        }
    }
    return true;
}

// Labels of ASCII letters, digits, '-' and '_' or of non-ASCII bytes, at
// least two, with at least one label not in ASCII or led by "xn--".
bool looksLikeIdn(const std::string& cn) {
    bool international = false;
    size_t labelStart = 0;
    int labels = 0;
    for (size_t i = 0; i <= cn.size(); ++i) {
        if (i == cn.size() || cn[i] == '.') {
            const size_t len = i - labelStart;
            if (len == 0 && !(i == cn.size() && labels > 0)) {
                return false;
            }
            if (len >= 4 && asciiEqualsNoCase(cn.data() + labelStart, "xn--", 4)) {
                international = true;
            }
            labels += len > 0 ? 1 : 0;
            labelStart = i + 1;
            continue;
        }
        const unsigned char c = cn[i];
        if (c >= 0x80) {
            international = true;
        } else if (!asciiIsAlnum(c) && c != '-' && c != '_' && !(c == '*' && i == 0)) {
            return false;
        }
    }
    return international && labels >= 2;
}

}  // namespace

bool tlsDomainToALabels(const std::string& name, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i <= name.size()) {
        size_t end = name.find('.', i);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (end == i) {
            // Only one trailing dot may end the name.
            if (end == name.size() && i > 0) {
                return true;
            }
            out.clear();
            return false;
        }
        if (!out.empty()) {
            out.push_back('.');
        }
        std::vector<uint32_t> points;
        bool ascii = true;
        for (size_t j = i; j < end;) {
            uint32_t cp = 0;
            const uint32_t len =
                utf8NextCodePoint(reinterpret_cast<const uint8_t*>(name.data()) + j, end - j, cp);
            if (len == 0) {
                out.clear();
                return false;
            }
            j += len;
            ascii = ascii && cp < 0x80;
            points.push_back(cp < 0x80 ? asciiToLower(static_cast<unsigned char>(cp)) : cp);
        }
        if (ascii) {
            for (uint32_t c : points) {
                out.push_back(static_cast<char>(c));
            }
        } else {
            out += "xn--";
            if (!punycodeEncode(points, out)) {
                out.clear();
                return false;
            }
        }
        i = end + 1;
    }
    return true;
}

bool tlsCnAgreesWithSubjectAltName(ZavoraX509& cert, LogBase& log) {
    LogContextExitor ctx(log, "cnAgreesWithSubjectAltName");
    // Whether the subjectAltName decodes is the host check's business.
    LogNull quiet;
    bool sanPresent = false;
    std::vector<X509GeneralName> names;
    if (!x509ReadSubjectAltNames(cert, sanPresent, names, quiet) || !sanPresent) {
        return true;
    }
    std::string cn;
    if (!x509SubjectCnText(cert, cn, quiet) || cn.empty()) {
        return true;
    }
    if (looksLikeIpAddress(cn)) {
        uint8_t ip[16] = {};
        uint32_t ipLen = 0;
        StringBuffer standard;
        if (parseIpv4Text(cn.c_str(), ip) && ipv4ToText(ip, standard) &&
            standard.equals(cn.c_str())) {
            ipLen = 4;
        } else if (parseIpv6Text(cn.c_str(), ip)) {
            ipLen = 16;
        } else {
            log.logError(
                "The certificate's CN is an IP address in a spelling other than the standard one.");
            log.logData("CN", cn.c_str());
            return false;
        }
        for (const X509GeneralName& n : names) {
            if (n.tag == kTagIpAddress && n.value.size() == ipLen &&
                // public data: a certificate's address
                std::memcmp(n.value.data(), ip, ipLen) == 0) {
                return true;
            }
        }
        log.logError(
            "The certificate's CN is an IP address that is not among its subjectAltName entries.");
        log.logData("CN", cn.c_str());
        return false;
    }
    if (!looksLikeIdn(cn)) {
        return true;
    }
    std::string aLabels;
    if (tlsDomainToALabels(cn, aLabels)) {
        for (const X509GeneralName& n : names) {
            if (n.tag == kTagDnsName && n.value.size() == aLabels.size() &&
                asciiEqualsNoCase(n.value.data(), aLabels.data(), aLabels.size())) {
                return true;
            }
        }
    }
    log.logError(
        "The certificate's CN is an internationalised name that is not among its subjectAltName "
        "entries.");
    log.logData("CN", cn.c_str());
    if (!aLabels.empty()) {
        log.logData("aLabels", aLabels.c_str());
    }
    return false;
}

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

bool tlsCertMatchesHostName(ZavoraX509& cert, const char* host, LogBase& log) {
    LogContextExitor ctx(log, "matchHostName");
    if (host == nullptr) {
        return false;
    }
    StringBuffer name;
    (void)name.setString(host);
    name.trim();
    uint8_t ip[16] = {};
    uint32_t ipLen = 0;
    if (name.getSize() >= 2 && name.getString()[0] == '[' &&
        name.getString()[name.getSize() - 1] == ']') {
        // Brackets hold an IPv6 literal and nothing else.
        StringBuffer inner;
        (void)inner.appendN(name.getString() + 1, name.getSize() - 2);
        if (!parseIpv6Text(inner.getString(), ip)) {
            return false;
        }
        ipLen = 16;
    } else if (parseIpv4Text(name.getString(), ip)) {
        ipLen = 4;
    } else if (parseIpv6Text(name.getString(), ip)) {
        ipLen = 16;
    }
    if (name.getSize() == 0) {
        return false;
    }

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
        // Any subjectAltName, even one of addresses only, is the whole list
        // of the certificate's names: the CN is not read beside it.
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
