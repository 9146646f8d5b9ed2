// Name constraints (RFC 5280 4.2.1.10) and the subjectAltName they apply to,
// read from the signed DER with the strict reader of the path checks.

#include "pki/x509/X509NameConstraints.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "pki/x509/DerTlv.h"
#include "pki/x509/DirectoryString.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr uint8_t kCeSubjectAltName = 17;
constexpr uint8_t kCeNameConstraints = 30;

constexpr int32_t kRfc822 = 1;
constexpr int32_t kDns = 2;
constexpr int32_t kDirectory = 4;
constexpr int32_t kIp = 7;

constexpr uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
constexpr uint8_t kOidEmailAddress[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01};

// One GeneralName element; false when its form is not a GeneralName's.
bool readGeneralName(const DerTlv& gn, X509GeneralName& name) {
    if ((gn.tag & 0xc0) != 0x80) {
        return false;
    }
    name.tag = gn.tag & 0x1f;
    if (name.tag == kDirectory) {
        // [4] EXPLICIT Name
        DerTlv inner;
        if ((gn.tag & 0x20) == 0 || !readDerTlv(gn.content, gn.end(), inner) ||
            inner.tag != 0x30 || inner.total != gn.length) {
            return false;
        }
        name.value.assign(reinterpret_cast<const char*>(inner.start), inner.total);
        return true;
    }
    if ((name.tag == kRfc822 || name.tag == kDns || name.tag == kIp) && (gn.tag & 0x20) != 0) {
        return false;
    }
    name.value.assign(reinterpret_cast<const char*>(gn.content), gn.length);
    return true;
}

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName, filling a span.
bool readGeneralNames(const uint8_t* p, const uint8_t* end, std::vector<X509GeneralName>& out) {
    DerTlv seq;
    if (!readDerTlv(p, end, seq) || seq.tag != 0x30 || seq.start + seq.total != end ||
        seq.length == 0) {
        return false;
    }
    return forEachDerChild(seq, [&](const DerTlv& gn) {
        X509GeneralName name;
        if (!readGeneralName(gn, name)) {
            return false;
        }
        out.push_back(std::move(name));
        return true;
    });
}

template <size_t N>
bool oidIs(const DerTlv& oid, const uint8_t (&bytes)[N]) {
    return oid.tag == 0x06 && oid.length == N && std::memcmp(oid.content, bytes, N) == 0;
}

// Calls fn(oid, value) for each AttributeTypeAndValue of a Name's DER.
template <typename Fn>
bool forEachAttribute(const std::string& nameDer, Fn fn) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(nameDer.data());
    DerTlv name;
    if (!readDerTlv(p, p + nameDer.size(), name) || name.tag != 0x30) {
        return false;
    }
    return forEachDerChild(name, [&](const DerTlv& rdn) {
        return rdn.tag == 0x31 && forEachDerChild(rdn, [&](const DerTlv& atv) {
                   DerTlv oid;
                   DerTlv value;
                   if (atv.tag != 0x30 || !readDerTlv(atv.content, atv.end(), oid) ||
                       !readDerTlv(oid.start + oid.total, atv.end(), value)) {
                       return false;
                   }
                   fn(oid, value);
                   return true;
               });
    });
}

// dNSName: an empty base holds every name; otherwise the name is the base
// or ends in "." plus the base; a base with a leading '.' holds only names
// below it.
bool dnsMatches(const std::string& name, const std::string& base) {
    if (base.empty()) {
        return true;
    }
    if (name.size() < base.size()) {
        return false;
    }
    const size_t off = name.size() - base.size();
    if (off > 0 && base[0] != '.' && name[off - 1] != '.') {
        return false;
    }
    return asciiEqualsNoCase(name.data() + off, base.data(), base.size());
}

// rfc822Name: a base with '@' is one mailbox; one with a leading '.' holds
// the addresses of every host below that domain; any other base is a host
// whose addresses it holds. Local parts compare exactly, domains without
// regard to case.
bool emailMatches(const std::string& name, const std::string& base) {
    const size_t at = name.rfind('@');
    if (at == std::string::npos) {
        return false;
    }
    const std::string domain = name.substr(at + 1);
    if (base.find('@') != std::string::npos) {
        const size_t baseAt = base.rfind('@');
        return name.compare(0, at, base, 0, baseAt) == 0 && at == baseAt &&
               domain.size() == base.size() - baseAt - 1 &&
               asciiEqualsNoCase(domain.data(), base.data() + baseAt + 1, domain.size());
    }
    if (!base.empty() && base[0] == '.') {
        return domain.size() > base.size() &&
               asciiEqualsNoCase(domain.data() + domain.size() - base.size(), base.data(),
                            base.size());
    }
    return domain.size() == base.size() &&
           asciiEqualsNoCase(domain.data(), base.data(), base.size());
}

// iPAddress: 4 or 16 address bytes against a base of address and mask.
bool ipMatches(const std::string& name, const std::string& base) {
    if ((name.size() != 4 && name.size() != 16) || base.size() != name.size() * 2) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const uint8_t mask = static_cast<uint8_t>(base[name.size() + i]);
        if (((static_cast<uint8_t>(name[i]) ^ static_cast<uint8_t>(base[i])) & mask) != 0) {
            return false;
        }
    }
    return true;
}

// One attribute value compared as RFC 5280 7.1 allows: the string types
// without regard to ASCII case, leading and trailing spaces, or runs of
// inner spaces; other types byte for byte.
std::string canonicalValue(const DerTlv& v) {
    std::string out;
    out.push_back(static_cast<char>(v.tag));
    const bool text = v.tag == 0x0c || v.tag == 0x13 || v.tag == 0x16 || v.tag == 0x14;
    if (!text) {
        out.append(reinterpret_cast<const char*>(v.content), v.length);
        return out;
    }
    out[0] = 's';
    bool space = false;
    for (uint32_t i = 0; i < v.length; ++i) {
        const unsigned char c = v.content[i];
        if (c == ' ') {
            space = out.size() > 1;
            continue;
        }
        if (space) {
            out.push_back(' ');
            space = false;
        }
        out.push_back(static_cast<char>(asciiToLower(c)));
    }
    return out;
}

// A Name as a list of canonical RDNs; false when it does not decode.
bool canonicalRdns(const std::string& nameDer, std::vector<std::string>& out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(nameDer.data());
    DerTlv name;
    if (!readDerTlv(p, p + nameDer.size(), name) || name.tag != 0x30) {
        return false;
    }
    return forEachDerChild(name, [&](const DerTlv& rdn) {
        if (rdn.tag != 0x31) {
            return false;
        }
        std::string text;
        const bool ok = forEachDerChild(rdn, [&](const DerTlv& atv) {
            DerTlv oid;
            DerTlv value;
            if (atv.tag != 0x30 || !readDerTlv(atv.content, atv.end(), oid) ||
                !readDerTlv(oid.start + oid.total, atv.end(), value)) {
                return false;
            }
            text.append(reinterpret_cast<const char*>(oid.content), oid.length);
            text.push_back('=');
            text += canonicalValue(value);
            text.push_back('\0');
            return true;
        });
        out.push_back(std::move(text));
        return ok;
    });
}

// directoryName: the base's RDNs begin the name's.
bool dnMatches(const std::string& name, const std::string& base) {
    std::vector<std::string> n;
    std::vector<std::string> b;
    if (!canonicalRdns(name, n) || !canonicalRdns(base, b) || b.size() > n.size()) {
        return false;
    }
    for (size_t i = 0; i < b.size(); ++i) {
        if (n[i] != b[i]) {
            return false;
        }
    }
    return true;
}

const char* tagName(int32_t tag) {
    switch (tag) {
        case kRfc822:
            return "rfc822Name";
        case kDns:
            return "dNSName";
        case kDirectory:
            return "directoryName";
        case kIp:
            return "iPAddress";
        default:
            return "otherName";
    }
}

// A name as log text: the string forms as they are, addresses dotted or in
// hex, Names in hex.
std::string nameText(int32_t tag, const std::string& value) {
    if (tag == kDns || tag == kRfc822) {
        return value;
    }
    std::string out;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < value.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(value[i]);
        if (tag == kIp && value.size() == 4) {
            if (i > 0) {
                out.push_back('.');
            }
            out += std::to_string(b);
        } else {
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

bool isLabelChar(unsigned char c) { return asciiIsAlnum(c) || c == '-' || c == '_'; }

// Labels of isLabelChar joined by single dots, none empty, the first possibly
// "*" when `wildcard`; `maxLabel` bounds each label (0: no bound).
bool labelsWellFormed(const std::string& s, bool wildcard, size_t maxLabel) {
    if (s.empty()) {
        return false;
    }
    size_t start = 0;
    if (wildcard && s.compare(0, 2, "*.") == 0) {
        start = 2;
    }
    size_t labelLen = 0;
    for (size_t i = start; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (c == '.') {
            if (labelLen == 0) {
                return false;
            }
            labelLen = 0;
        } else if (isLabelChar(c)) {
            ++labelLen;
            if (maxLabel != 0 && labelLen > maxLabel) {
                return false;
            }
        } else {
            return false;
        }
    }
    return labelLen > 0;
}

// A dNSName base: empty (every name), or a domain name, possibly led by one
// period. RFC 5280 4.2.1.10 writes DNS constraints as "host.example.com";
// the period-led form is read as "only the names below it", as other
// verifiers read it.
bool isDnsBase(const std::string& base) {
    if (base.empty()) {
        return true;
    }
    return x509IsDnsName(base[0] == '.' ? base.substr(1) : base, false);
}

// An rfc822Name base: a mailbox, a host, or a period-led domain.
bool isRfc822Base(const std::string& base) {
    if (base.empty()) {
        return true;
    }
    if (base.find('@') != std::string::npos) {
        return x509IsMailbox(base);
    }
    return x509IsDnsName(base[0] == '.' ? base.substr(1) : base, false);
}

}  // namespace

bool x509IsDnsName(const std::string& name, bool wildcard) {
    return name.size() <= 253 && labelsWellFormed(name, wildcard, 63);
}

bool x509IsMailbox(const std::string& name) {
    // RFC 5321 4.1.2 Mailbox ::= Local-part "@" Domain, with
    // Local-part ::= Dot-string / Quoted-string.
    if (name.empty()) {
        return false;
    }
    size_t at = 0;
    if (name[0] == '"') {
        size_t i = 1;
        for (; i < name.size() && name[i] != '"'; ++i) {
            const unsigned char c = name[i];
            if (c == '\\') {
                ++i;
                if (i >= name.size() || name[i] < 0x20 || name[i] > 0x7e) {
                    return false;
                }
            } else if (c < 0x20 || c > 0x7e) {
                return false;
            }
        }
        if (i + 1 >= name.size() || name[i + 1] != '@' || i == 1) {
            return false;
        }
        at = i + 1;
    } else {
        static const char kAtextSpecials[] = "!#$%&'*+-/=?^_`{|}~";
        bool atomEmpty = true;
        size_t i = 0;
        for (; i < name.size() && name[i] != '@'; ++i) {
            const unsigned char c = name[i];
            if (c == '.') {
                if (atomEmpty) {
                    return false;
                }
                atomEmpty = true;
            } else if (asciiIsAlnum(c) || (c != 0 && std::strchr(kAtextSpecials, c) != nullptr)) {
                atomEmpty = false;
            } else {
                return false;
            }
        }
        if (atomEmpty || i >= name.size()) {
            return false;
        }
        at = i;
    }
    return x509IsDnsName(name.substr(at + 1), false);
}

bool x509ReadSubjectAltNames(ZavoraX509& cert, bool& present, std::vector<X509GeneralName>& out,
                             LogBase& log) {
    out.clear();
    bool critical = false;
    DataBuffer value;
    if (!cert.getCeExtension(kCeSubjectAltName, present, critical, value, log)) {
        present = false;
        return false;
    }
    if (!present) {
        return true;
    }
    if (!readGeneralNames(value.getData(), value.getData() + value.getSize(), out)) {
        out.clear();
        log.logError("The certificate's subjectAltName cannot be decoded.");
        return false;
    }
    return true;
}

bool x509SubjectCnText(ZavoraX509& cert, std::string& out, LogBase& log) {
    out.clear();
    DataBuffer subject;
    if (!cert.getSubjectNameDer(subject, log)) {
        return false;
    }
    const std::string der(reinterpret_cast<const char*>(subject.getData()), subject.getSize());
    bool found = false;
    bool converted = false;
    (void)forEachAttribute(der, [&](const DerTlv& oid, const DerTlv& value) {
        if (!found && oidIs(oid, kOidCommonName)) {
            found = true;
            converted = directoryStringToUtf8(value, DirectoryStringMode::Utf16, out);
        }
    });
    if (!found || !converted) {
        out.clear();
        return false;
    }
    return true;
}

bool x509SubjectCnAsHostName(ZavoraX509& cert, std::string& out, LogBase& log) {
    if (!x509SubjectCnText(cert, out, log)) {
        return false;
    }
    if (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    if (!labelsWellFormed(out, true, 0)) {
        out.clear();
        return false;
    }
    return true;
}

bool X509NameConstraints::matches(int32_t tag, const std::string& name, const std::string& base) {
    switch (tag) {
        case kDns:
            return dnsMatches(name, base);
        case kRfc822:
            return emailMatches(name, base);
        case kIp:
            return ipMatches(name, base);
        case kDirectory:
            return dnMatches(name, base);
        default:
            return false;
    }
}

bool X509NameConstraints::wildcardMayMatch(const std::string& wildcard, const std::string& base) {
    if (wildcard.size() < 3 || wildcard[0] != '*' || wildcard[1] != '.') {
        return false;
    }
    // A base that holds the wildcard's parent domain, or one above it, holds
    // every name the wildcard stands for; the literal comparison finds it.
    if (dnsMatches(wildcard, base)) {
        return true;
    }
    // Otherwise only a base that names one host directly below the parent
    // ("bar.example.com" for "*.example.com") holds one of them; a period-led
    // base holds only names below such a host, which one label cannot reach.
    if (base.empty() || base[0] == '.') {
        return false;
    }
    const std::string parent = wildcard.substr(2);
    if (base.size() <= parent.size() + 1) {
        return false;
    }
    const size_t off = base.size() - parent.size();
    return base[off - 1] == '.' &&
           asciiEqualsNoCase(base.data() + off, parent.data(), parent.size()) &&
           base.find('.') == off - 1;
}

bool X509NameConstraints::load(ZavoraX509& ca, LogBase& log) {
    m_permitted.clear();
    m_excluded.clear();
    bool present = false;
    bool critical = false;
    DataBuffer value;
    if (!ca.getCeExtension(kCeNameConstraints, present, critical, value, log)) {
        return false;
    }
    if (!present) {
        return true;
    }
    // NameConstraints ::= SEQUENCE {
    //     permittedSubtrees [0] GeneralSubtrees OPTIONAL,
    //     excludedSubtrees  [1] GeneralSubtrees OPTIONAL }
    // GeneralSubtrees ::= SEQUENCE SIZE (1..MAX) OF GeneralSubtree
    // GeneralSubtree ::= SEQUENCE { base GeneralName,
    //     minimum [0] BaseDistance DEFAULT 0, maximum [1] BaseDistance OPTIONAL }
    const uint8_t* p = value.getData();
    DerTlv seq;
    bool unsupported = false;
    bool emptyList = false;
    const char* malformed = nullptr;
    std::string malformedBase;
    uint8_t lastTag = 0;
    bool ok = readDerTlv(p, p + value.getSize(), seq) && seq.tag == 0x30 &&
              seq.total == value.getSize();
    ok = ok && forEachDerChild(seq, [&](const DerTlv& subtrees) {
             // [0] then [1], each at most once.
             if ((subtrees.tag != 0xa0 && subtrees.tag != 0xa1) || subtrees.tag <= lastTag) {
                 return false;
             }
             lastTag = subtrees.tag;
             emptyList = emptyList || subtrees.length == 0;
             std::vector<X509GeneralName>& into = subtrees.tag == 0xa0 ? m_permitted : m_excluded;
             return forEachDerChild(subtrees, [&](const DerTlv& subtree) {
                 DerTlv base;
                 if (subtree.tag != 0x30 || !readDerTlv(subtree.content, subtree.end(), base)) {
                     return false;
                 }
                 // A minimum of 0 may be encoded; anything else is not processed.
                 const uint8_t* rest = base.start + base.total;
                 while (rest < subtree.end()) {
                     DerTlv distance;
                     if (!readDerTlv(rest, subtree.end(), distance)) {
                         return false;
                     }
                     bool zero = distance.tag == 0x80;
                     for (uint32_t i = 0; zero && i < distance.length; ++i) {
                         zero = distance.content[i] == 0;
                     }
                     unsupported = unsupported || !zero;
                     rest += distance.total;
                 }
                 X509GeneralName one;
                 if (!readGeneralName(base, one)) {
                     return false;
                 }
                 const int32_t tag = one.tag;
                 if (tag != kDns && tag != kRfc822 && tag != kIp && tag != kDirectory) {
                     unsupported = true;
                 }
                 if (tag == kIp && one.value.size() != 8 && one.value.size() != 32) {
                     return false;
                 }
                 if (malformed == nullptr && tag == kDns && !isDnsBase(one.value)) {
                     malformed = "A dNSName constraint of the CA certificate is not a domain name.";
                     malformedBase = one.value;
                 }
                 if (malformed == nullptr && tag == kRfc822 && !isRfc822Base(one.value)) {
                     malformed =
                         "An rfc822Name constraint of the CA certificate is not a mailbox, a host "
                         "or a domain.";
                     malformedBase = one.value;
                 }
                 into.push_back(std::move(one));
                 return true;
             });
         });
    const char* refusal = nullptr;
    if (!ok) {
        refusal = "The CA certificate's nameConstraints cannot be decoded.";
    } else if (seq.length == 0) {
        refusal =
            "The CA certificate's nameConstraints has neither permitted nor excluded subtrees.";
    } else if (emptyList) {
        refusal = "The CA certificate's nameConstraints has an empty list of subtrees.";
    } else if (malformed != nullptr) {
        refusal = malformed;
    } else if (unsupported && critical) {
        refusal = "The CA certificate has a critical name constraint of a form not processed.";
    }
    if (refusal != nullptr) {
        m_permitted.clear();
        m_excluded.clear();
        log.logError(refusal);
        if (malformed != nullptr && refusal == malformed) {
            log.logData("subtree", malformedBase.c_str());
        }
        return false;
    }
    return true;
}

bool X509NameConstraints::hasSubtreeOf(int32_t tag) const {
    for (const std::vector<X509GeneralName>* list : {&m_permitted, &m_excluded}) {
        for (const X509GeneralName& n : *list) {
            if (n.tag == tag) {
                return true;
            }
        }
    }
    return false;
}

bool X509NameConstraints::checkName(int32_t tag, const std::string& name, LogBase& log) const {
    const std::string text = std::string(tagName(tag)) + " " + nameText(tag, name);
    // Where subtrees of the form exist, a name of that form is compared only
    // when it is well formed: a malformed one could compare differently here
    // and in the host check ("a.example.com." is not below "example.com"
    // here, but names the same host there).
    if (hasSubtreeOf(tag)) {
        const char* bad = nullptr;
        if (tag == kDns && !x509IsDnsName(name, true)) {
            bad = "A dNSName of the certificate is not a valid domain name.";
        } else if (tag == kRfc822 && !x509IsMailbox(name)) {
            bad = "An rfc822Name of the certificate is not a valid mailbox.";
        } else if (tag == kIp && name.size() != 4 && name.size() != 16) {
            bad = "An iPAddress of the certificate is neither 4 nor 16 bytes.";
        }
        if (bad != nullptr) {
            log.logError(bad);
            log.logData("name", text.c_str());
            return false;
        }
    }
    const bool wildcard = tag == kDns && name.compare(0, 2, "*.") == 0;
    for (const X509GeneralName& e : m_excluded) {
        if (e.tag != tag) {
            continue;
        }
        if (matches(tag, name, e.value)) {
            log.logError("A name of the certificate is in an excluded subtree.");
            log.logData("name", text.c_str());
            log.logData("excludedSubtree", nameText(tag, e.value).c_str());
            return false;
        }
        // "*.example.com" under an excluded "bar.example.com" would match the
        // host bar.example.com: the wildcard is refused as a whole.
        if (wildcard && wildcardMayMatch(name, e.value)) {
            log.logError(
                "A wildcard name of the certificate could match a name in an excluded subtree.");
            log.logData("name", text.c_str());
            log.logData("excludedSubtree", nameText(tag, e.value).c_str());
            return false;
        }
    }
    bool constrained = false;
    for (const X509GeneralName& p : m_permitted) {
        if (p.tag != tag) {
            continue;
        }
        constrained = true;
        if (matches(tag, name, p.value)) {
            log.logData("namePermitted", text.c_str());
            log.logData("permittedSubtree", nameText(tag, p.value).c_str());
            return true;
        }
    }
    if (constrained) {
        log.logError("A name of the certificate is outside the permitted subtrees.");
        log.logData("name", text.c_str());
        return false;
    }
    log.logData("nameUnconstrained", text.c_str());
    return true;
}

bool X509NameConstraints::check(ZavoraX509& cert, bool withCn, LogBase& log) const {
    if (empty()) {
        return true;
    }
    bool sanPresent = false;
    std::vector<X509GeneralName> names;
    if (!x509ReadSubjectAltNames(cert, sanPresent, names, log)) {
        return false;
    }
    bool sanHasDns = false;
    for (const X509GeneralName& n : names) {
        sanHasDns = sanHasDns || n.tag == kDns;
    }
    DataBuffer subject;
    if (!cert.getSubjectNameDer(subject, log)) {
        return false;
    }
    const std::string subjectDer(reinterpret_cast<const char*>(subject.getData()),
                                 subject.getSize());
    // An empty Name (SEQUENCE of nothing) is not checked.
    if (subjectDer.size() > 2) {
        names.push_back({kDirectory, subjectDer});
        (void)forEachAttribute(subjectDer, [&](const DerTlv& oid, const DerTlv& value) {
            if (oidIs(oid, kOidEmailAddress)) {
                names.push_back(
                    {kRfc822, std::string(reinterpret_cast<const char*>(value.content),
                                          value.length)});
            }
        });
    }
    // The host check reads the CN only when there is no subjectAltName at
    // all; the CN is checked here whenever the subjectAltName has no dNSName,
    // which covers that case and agrees with other verifiers on the rest.
    std::string cn;
    if (withCn && !sanHasDns && x509SubjectCnAsHostName(cert, cn, log)) {
        names.push_back({kDns, cn});
    }
    for (const X509GeneralName& n : names) {
        if (!checkName(n.tag, n.value, log)) {
            return false;
        }
    }
    return true;
}

}  // namespace zavora
