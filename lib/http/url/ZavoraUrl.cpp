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
        log->logData("url", url);
    }

    std::string_view a(url);
    for (const Scheme& s : kSchemes) {
        if (startsWithNoCase(a, s.prefix)) {
            a.remove_prefix(std::strlen(s.prefix));
            port = s.port;
            break;
        }
    }

    // User information: an '@' with no '/' or '?' before it and a '/' after.
    std::string_view userInfo;
    bool haveUserInfo = false;
    size_t at = a.find('@');
    if (at != npos) {
        std::string_view before = a.substr(0, at);
        if (before.find('/') == npos && before.find('?') == npos &&
            a.find('/', at + 1) != npos) {
            userInfo = before;
            haveUserInfo = true;
            a.remove_prefix(at + 1);
        }
    }

    size_t colonFrom = 0;
    if (!a.empty() && a[0] == '[') {
        ipv6 = true;
        size_t rb = a.find(']');
        colonFrom = rb == npos ? 0 : rb;
    }
    size_t c = a.find(':', colonFrom);
    size_t s = a.find('/');
    size_t q = a.find('?');
    if (c != npos && s != npos && c > s) {
        c = npos;
    }

    bool pathFixed = false;
    std::string pathText;
    if (s != npos) {
        pathText = std::string(a.substr(s));
    } else if (q != npos || c != npos) {
        pathText = "/";
        pathFixed = true;
    }

    std::string_view hostText;
    if (c != npos) {
        if (c != 1) {
            hostText = a.substr(0, c);
            int32_t p = leadingDecimal(a.substr(c + 1));
            if (p >= 1) {
                port = p;
            }
        }
    } else if (s != npos) {
        hostText = a.substr(0, s);
    } else if (q != npos) {
        hostText = a.substr(0, q);
    } else {
        hostText = a;
        pathText = "/";
        pathFixed = true;
    }
    if (log != nullptr) {
        std::string h(hostText);
        log->logData("sbHost1", h.c_str());
    }

    if (haveUserInfo) {
        size_t uc = userInfo.find(':');
        if (uc != npos) {
            setFrom(login, userInfo.substr(0, uc));
            setFrom(password, userInfo.substr(uc + 1));
            password.setSecure(true);
        }
    }

    // Query and fragment.
    bool anyMark = s != npos || q != npos || c != npos;
    size_t qs = npos;
    if (anyMark) {
        qs = a.find('?', s != npos ? s : 0);
    }
    if (qs != npos) {
        if (!pathFixed && s != npos) {
            pathText = std::string(a.substr(s, qs > s ? qs - s : 0));
        }
        std::string qt(a.substr(qs + 1));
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

    setFrom(host, hostText);
    if (ipv6) {
        host.removeChar('[');
        host.removeChar(']');
    }
    host.toLowerCase();
    host.trim();
    if (!ipv6) {
        host.chopAtFirstChar(':');
    }
    cutAtHostStoppers(host);
    host.trim();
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
    uint8_t ip[16];
    const uint32_t ipLen = readHostAddress(h.getString(), ip);
    if (ipLen == 4) {
        ipv4ToText(ip, out);
        return;
    }
    if (ipLen == 16) {
        ipv6ToText(ip, out);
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
    host.toLowerCase();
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
