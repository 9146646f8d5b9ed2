#include "http/url/ZavoraUrl.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/AsciiChar.h"
#include "net/socket/IpAddressText.h"

// g++ 12 at -O2/-O3 reports -Wrestrict inside libstdc++'s std::string::replace
// and assignment as inlined here (sizes near 2^63 that no string can have), a
// false positive fixed in g++ 13.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace zavora {

namespace {

constexpr size_t npos = std::string::npos;

void setFrom(StringBuffer& sb, std::string_view s) {
    sb.clear();
    sb.appendN(s.data(), static_cast<uint32_t>(s.size()));
}

bool startsWithNoCase(std::string_view s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (asciiToLower(static_cast<unsigned char>(s[i])) !=
            asciiToLower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Cuts the text at the first occurrence of each of "%&?=" and the blank, in
// that order.
void cutAtHostStoppers(StringBuffer& sb) {
    for (char c : {'%', '&', '?', '=', ' '}) {
        sb.chopAtFirstChar(c);
    }
}

// Decimal value of the leading digits (0 when there are none); saturates.
int32_t leadingDecimal(std::string_view s) {
    int64_t v = 0;
    for (char c : s) {
        if (!asciiIsDigit(static_cast<unsigned char>(c))) {
            break;
        }
        v = v * 10 + (c - '0');
        if (v > 0x7fffffff) {
            return 0;
        }
    }
    return static_cast<int32_t>(v);
}

struct Scheme {
    const char* prefix;
    int32_t port;
};
constexpr Scheme kSchemes[] = {{"http://", 80}, {"https://", 443}, {"file:///", 80},
                               {"ftp://", 80},  {"ws://", 80},     {"wss://", 443}};

// The scheme prefix of kSchemes the text begins with (any case), or null.
const Scheme* knownPrefix(std::string_view a) {
    for (const Scheme& s : kSchemes) {
        if (startsWithNoCase(a, s.prefix)) {
            return &s;
        }
    }
    return nullptr;
}

// Whether the name (any case) is the scheme of one of kSchemes.
const Scheme* schemeNamed(std::string_view name) {
    for (const Scheme& s : kSchemes) {
        const std::string_view prefix(s.prefix);
        if (name.size() + 1 < prefix.size() && prefix[name.size()] == ':' &&
            startsWithNoCase(prefix, std::string(name).c_str())) {
            return &s;
        }
    }
    return nullptr;
}

// The length of the run of scheme characters at the start of the text (RFC
// 3986 3.1: letters, digits, '+', '-', '.'; curl's parser takes a digit
// first too).
size_t schemeCharsLength(std::string_view a) {
    size_t n = 0;
    while (n < a.size() && (asciiIsAlnum(static_cast<unsigned char>(a[n])) || a[n] == '+' ||
                            a[n] == '-' || a[n] == '.')) {
        ++n;
    }
    return n;
}

// RFC 3986 3.2: the authority of the text after its scheme ends at the first
// '/', '?' or '#'; the host and port are what follows its last '@'.
std::string_view hostPortOf(std::string_view a) {
    const std::string_view authority = a.substr(0, a.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    return at == npos ? authority : authority.substr(at + 1);
}

constexpr const char* kUnknownScheme = "The URL's scheme is not one this library speaks.";
constexpr const char* kNoSlashes = "The URL's scheme is not followed by \"//\".";
constexpr const char* kNoFileSlashes = "The URL's scheme is not followed by \"///\".";
constexpr const char* kPortNotNumber = "The URL's port is not a decimal number.";

// The blog and personal-hosting labels under "com" or "net" whose children are
// registrable domains of their own; taken from the private section of the
// Public Suffix List (publicsuffix.org).
constexpr const char* kHostingLabels[] = {"blogspot",  "blogdns",      "dyndns-blog",
                                          "homelinux", "homeunix",     "dreamhosters",
                                          "herokuapp", "appspot",      "azurewebsites"};

bool isOneOf(const std::string& s, std::initializer_list<const char*> set) {
    for (const char* x : set) {
        if (s == x) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Why a URL's authority is refused, or null when its host and port are ones
// a connect may be asked for. hostText is the host as written, brackets
// included; portText what follows its port colon (null without one).
const char* authorityRefusal(std::string_view authority, std::string_view hostText,
                             const char* portText, bool& bracketed, std::string& host) {
    // Parsers disagree on a backslash: RFC 3986 (and curl, and python) read
    // "good.example\@evil.example" as user information and the host
    // evil.example, browsers as the host good.example and a path. Blanks
    // and control characters end or split an authority in some of them.
    for (char ch : authority) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c <= 0x20 || c == 0x7f) {
            return "The URL's authority holds a backslash, a blank or a control character.";
        }
    }
    bracketed = !hostText.empty() && hostText[0] == '[';
    if (!hostText.empty()) {
        HostText read;
        const std::string text(hostText);
        if (!readHostText(text.c_str(), read) || bracketed != (read.kind == HostTextKind::Ipv6)) {
            return bracketed ? "The URL's brackets hold no IPv6 address."
                             : "The URL's host holds a character that no host name or address "
                               "may hold.";
        }
        // An IPv6 literal's zone id names an interface of this machine
        // (RFC 6874); the host is the address.
        host = read.text.getString();
        if (bracketed) {
            host.resize(host.find('%') == npos ? host.size() : host.find('%'));
        }
    }
    if (portText != nullptr) {
        int64_t v = 0;
        for (const char* p = portText; asciiIsDigit(static_cast<unsigned char>(*p)); ++p) {
            v = v * 10 + (*p - '0');
            if (v > 65535) {
                return "The URL's port is above 65535.";
            }
        }
    }
    return nullptr;
}

}  // namespace

void urlForLog(const char* url, StringBuffer& out) {
    out.clear();
    if (url == nullptr) {
        return;
    }
    const std::string_view text(url);
    // A scheme stands before the first '/', '?' or '#': a "://" after them
    // (a URL in the query of one without a scheme) leaves the authority at
    // the start, where crackUrl reads its user information.
    const size_t scheme = text.find("://");
    const size_t start =
        scheme != std::string_view::npos && scheme < text.find_first_of("/?#") ? scheme + 3 : 0;
    const size_t authEnd = text.find_first_of("/?#", start);
    const std::string_view authority = text.substr(start, authEnd - start);
    const size_t at = authority.rfind('@');
    const size_t colon =
        at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) {
        (void)out.append(url);
        return;
    }
    (void)out.appendN(url, static_cast<uint32_t>(start + colon + 1));
    (void)out.append("***");
    (void)out.append(url + start + at);
}

void logUrl(LogBase& log, const char* name, const char* url) {
    StringBuffer shown;
    urlForLog(url, shown);
    log.logDataSb(name, shown);
}

const char* urlSchemeRefusal(const char* url) {
    if (url == nullptr) {
        return nullptr;
    }
    const std::string_view a(url);
    if (knownPrefix(a) != nullptr) {
        return nullptr;
    }
    // A scheme followed by a '/' is a scheme, as curl's parser reads it: one
    // not in kSchemes ("evil.example://good.example/") is never read as a
    // host, and a known one needs its slashes ("https:/good.example/" has no
    // authority for python's urlsplit, and the host good.example for curl).
    // A one-letter name is a drive ("c:/dir/f").
    const size_t n = schemeCharsLength(a);
    if (n >= 2 && n + 1 < a.size() && a[n] == ':' && a[n + 1] == '/') {
        const Scheme* known = schemeNamed(a.substr(0, n));
        if (known == nullptr) {
            return kUnknownScheme;
        }
        return std::strcmp(known->prefix, "file:///") == 0 ? kNoFileSlashes : kNoSlashes;
    }
    // Without a scheme the text is host[:port]: "host:81". What stands
    // before a colon is a scheme for RFC 3986 and python ("https:good.example"
    // is the scheme https and the path good.example) unless a port number
    // follows, and never a host named after a scheme.
    const std::string_view hostPort = hostPortOf(a);
    const size_t c = hostPort.find(':');
    if (c == npos || (!hostPort.empty() && hostPort[0] == '[') || c == 1) {
        return nullptr;
    }
    if (const Scheme* known = schemeNamed(hostPort.substr(0, c))) {
        return std::strcmp(known->prefix, "file:///") == 0 ? kNoFileSlashes : kNoSlashes;
    }
    const std::string_view portText = hostPort.substr(c + 1);
    if (portText.empty()) {
        return kPortNotNumber;
    }
    for (char ch : portText) {
        if (!asciiIsDigit(static_cast<unsigned char>(ch))) {
            return kPortNotNumber;
        }
    }
    return nullptr;
}

bool crackUrl(const char* url, StringBuffer& host, int32_t& port, StringBuffer& login,
              StringBuffer& password, StringBuffer& path, StringBuffer& query,
              StringBuffer& fragment, bool& ipv6, LogBase* log) {
    host.clear();
    login.clear();
    password.clear();
    path.clear();
    query.clear();
    fragment.clear();
    port = 80;
    ipv6 = false;
    if (url == nullptr) {
        return false;
    }
    LogContextExitor ctx(log, "crackUrl");
    if (log != nullptr) {
        logUrl(*log, "url", url);
    }

    if (const char* refusal = urlSchemeRefusal(url)) {
        if (log != nullptr) {
            log->logError(refusal);
        }
        return false;
    }
    std::string_view a(url);
    // A drive name stands where a host would only in a file URL or a text
    // without a scheme.
    bool driveAllowed = true;
    if (const Scheme* s = knownPrefix(a)) {
        a.remove_prefix(std::strlen(s->prefix));
        port = s->port;
        driveAllowed = std::strcmp(s->prefix, "file:///") == 0;
    }

    // RFC 3986 3.2: the authority ends at the first '/', '?' or '#'; the user
    // information is what stands before its last '@' (3.2.1: the host and
    // the port hold none).
    const size_t authEnd = a.find_first_of("/?#");
    const std::string_view authority = a.substr(0, authEnd);
    const std::string_view rest = authEnd == npos ? std::string_view() : a.substr(authEnd);
    const size_t at = authority.rfind('@');
    const std::string_view userInfo = at == npos ? std::string_view() : authority.substr(0, at);
    const std::string_view hostPort = at == npos ? authority : authority.substr(at + 1);

    // The host, and the port after its colon (RFC 3986 3.2.2, 3.2.3).
    std::string_view hostText = hostPort;
    std::string portText;
    bool havePort = false;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t rb = hostPort.find(']');
        hostText = hostPort.substr(0, rb == npos ? npos : rb + 1);
        const std::string_view after = rb == npos ? std::string_view() : hostPort.substr(rb + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                hostText = hostPort;  // refused below: the brackets are not the whole host
            } else {
                portText = std::string(after.substr(1));
                havePort = true;
            }
        }
    } else {
        const size_t c = hostPort.find(':');
        if (c != npos) {
            hostText = hostPort.substr(0, c);
            portText = std::string(hostPort.substr(c + 1));
            havePort = true;
            // A one-letter drive name and its colon ("c:/dir/f" in a file
            // URL): neither host nor port. After http:// and the like a
            // one-letter host is a host ("http://h:8080/").
            if (c == 1 && driveAllowed) {
                hostText = std::string_view();
                havePort = false;
            }
        }
    }
    if (log != nullptr) {
        log->logData("sbHost1", std::string(hostText).c_str());
    }

    bool bracketed = false;
    std::string hostOut;
    const char* refusal = authorityRefusal(
        authority, hostText, havePort ? portText.c_str() : nullptr, bracketed, hostOut);
    if (refusal != nullptr) {
        // The host as written, so that the caller can say which one.
        setFrom(host, hostText);
        port = 80;
        if (log != nullptr) {
            log->logError(refusal);
            log->logDataSb("host", host);
        }
        return false;
    }
    ipv6 = bracketed;
    if (havePort) {
        const int32_t p = leadingDecimal(portText);
        if (p >= 1) {
            port = p;
        }
    }

    if (!userInfo.empty()) {
        const size_t uc = userInfo.find(':');
        if (uc != npos) {
            setFrom(login, userInfo.substr(0, uc));
            setFrom(password, userInfo.substr(uc + 1));
            password.setSecure(true);
        }
    }

    // Path, query and fragment. The path begins at the '/' that ends the
    // authority ("/" when another character ends it); the first '?' starts
    // the query, in which the last '#' starts the fragment unless an '&'
    // follows it; without a query the last '#' of the path starts the
    // fragment.
    std::string pathText = "/";
    if (!rest.empty() && rest[0] == '#') {
        setFrom(fragment, rest.substr(1));
    } else if (!rest.empty()) {
        const size_t qs = rest.find('?');
        if (rest[0] == '/') {
            pathText = std::string(rest.substr(0, qs));
        }
        if (qs != npos) {
            std::string qt(rest.substr(qs + 1));
            size_t h = qt.rfind('#');
            if (h != npos && qt.find('&', h + 1) == npos) {
                setFrom(fragment, std::string_view(qt).substr(h + 1));
                qt.resize(h);
            }
            setFrom(query, qt);
        } else {
            size_t h = pathText.rfind('#');
            if (h != npos) {
                setFrom(fragment, std::string_view(pathText).substr(h + 1));
                pathText.resize(h);
            }
        }
    }

    setFrom(host, hostOut);
    // ASCII letters only: a UTF-8 name keeps its bytes.
    lowerCaseHostText(host);
    setFrom(path, pathText);
    path.trim();
    if (log != nullptr) {
        log->logDataSb("sbHost4", host);
        log->logDataSb("sbPath3", path);
        log->logDataSb("sbExtraInfo", query);
    }
    return true;
}

void normalizeUrlPath(StringBuffer& url) {
    std::string t(url.getString(), url.getSize());
    // One left-to-right pass of "/./" -> "/".
    std::string r;
    r.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        if (t.compare(i, 3, "/./") == 0) {
            r += '/';
            i += 3;
        } else {
            r += t[i++];
        }
    }
    t.swap(r);

    auto dropAllDotDot = [&t]() {
        size_t p;
        while ((p = t.find("/../")) != npos) {
            t.replace(p, 4, "/");
        }
    };
    int removals = 0;
    for (;;) {
        size_t p = t.find("/../");
        if (p == npos || p == 0) {
            break;
        }
        if (removals == 100) {
            dropAllDotDot();
            break;
        }
        size_t j = t.rfind('/', p - 1);
        if (j != npos && j > 0 && t[j - 1] == '/') {
            dropAllDotDot();
            break;
        }
        if (j == npos) {
            t.erase(0, p);
        } else {
            t.erase(j, p + 3 - j);
        }
        ++removals;
    }
    setFrom(url, t);
}

void joinUrl(const char* base, const char* reference, StringBuffer& out) {
    StringBuffer ref;
    ref.append(reference);
    ref.trim();
    out.clear();
    std::string_view b(base == nullptr ? "" : base);
    if (b.empty()) {
        out.appendSb(ref);
        return;
    }
    if (ref.getSize() == 0) {
        out.append(base);
        return;
    }
    if (ref.beginsWithIgnoreCase("http:") || ref.beginsWithIgnoreCase("https:")) {
        out.appendSb(ref);
        return;
    }
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    bool v6 = false;
    (void)crackUrl(base, host, port, login, password, path, query, fragment, v6, nullptr);
    login.secureClear();
    password.secureClear();

    if (ref.charAt(0) == '/') {
        path.setSb(ref);
    } else {
        path.chopAtLastChar('/');
        if (path.lastChar() != '/') {
            path.appendChar('/');
        }
        path.appendSb(ref);
    }
    bool https = startsWithNoCase(b, "https:");
    out.append(https ? "https://" : "http://");
    if (v6) {
        out.appendChar('[');
        out.appendSb(host);
        out.appendChar(']');
    } else {
        out.appendSb(host);
    }
    if (port != (https ? 443 : 80)) {
        out.appendChar(':');
        out.appendInt(port);
    }
    if (path.getSize() == 0) {
        out.appendChar('/');
    } else {
        out.appendSb(path);
    }
    normalizeUrlPath(out);
}

void getBaseDomain(const char* host, StringBuffer& out) {
    StringBuffer h;
    h.append(host);
    h.trim();
    cutAtHostStoppers(h);
    h.trim();
    // "example.com." is example.com.
    if (h.lastChar() == '.') {
        h.shorten(1);
    }
    out.clear();
    // An address, in any spelling the connect reads ("0x7f.1" is 127.0.0.1),
    // is its own base domain, in its standard form: it shares nothing with
    // the addresses that end in the same numbers.
    if (standardAddressText(h.getString(), out)) {
        return;
    }
    std::string t(h.getString(), h.getSize());
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        size_t d = t.find('.', start);
        labels.push_back(t.substr(start, d == npos ? npos : d - start));
        if (d == npos) {
            break;
        }
        start = d + 1;
    }
    size_t n = labels.size();
    if (n < 2) {
        out.appendSb(h);
        return;
    }
    const std::string& l1 = labels[n - 1];
    const std::string& l2 = labels[n - 2];
    std::string l3 = n >= 3 ? labels[n - 3] : std::string();
    if (n == 2 || isOneOf(l1, {"com", "org", "edu", "net", "mil", "biz", "info", "coop", "name",
                               "aero", "museum"})) {
        if (n == 3 && (l1 == "com" || l1 == "net")) {
            for (const char* label : kHostingLabels) {
                if (l2 == label) {
                    setFrom(out, l3 + "." + l2 + "." + l1);
                    return;
                }
            }
        }
        setFrom(out, l2 + "." + l1);
        return;
    }
    if (l1 == "us" && (l2.size() == 2 || l2 == "dni" || l2 == "fed")) {
        out.appendSb(h);
        if (out.beginsWith("www.")) {
            out.removeChunk(0, 4);
        }
        return;
    }
    bool threeLabels = isOneOf(l2, {"co", "com", "edu", "org", "net"}) ||
                       (l2 == "gov" && l1.size() == 2);
    if (threeLabels && !l3.empty()) {
        setFrom(out, l3 + "." + l2 + "." + l1);
        return;
    }
    setFrom(out, l2 + "." + l1);
}

bool normalizeOAuthUrl(const char* url, StringBuffer& out) {
    out.clear();
    if (url == nullptr) {
        return false;
    }
    std::string_view u(url);
    bool https = startsWithNoCase(u, "https:");
    if (!https && !startsWithNoCase(u, "http:")) {
        return false;
    }
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    bool v6 = false;
    if (!crackUrl(url, host, port, login, password, path, query, fragment, v6, nullptr)) {
        return false;
    }
    password.secureClear();
    lowerCaseHostText(host);
    out.append(https ? "https://" : "http://");
    out.appendSb(host);
    if (port != (https ? 443 : 80)) {
        out.appendChar(':');
        out.appendInt(port);
    }
    out.appendSb(path);
    return true;
}

}  // namespace zavora
