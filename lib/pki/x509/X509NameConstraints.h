#pragma once
// The names a certificate carries (its subjectAltName GeneralNames, read
// strictly) and the name constraints of a CA certificate (RFC 5280
// 4.2.1.10) applied to them.

#include <cstdint>
#include <string>
#include <vector>

namespace zavora {

class LogBase;
class ZavoraX509;

// One GeneralName: its context tag (1 rfc822Name, 2 dNSName, 4
// directoryName, 6 URI, 7 iPAddress, ...) and its content bytes (for a
// directoryName the DER of the Name).
struct X509GeneralName {
    int32_t tag = 0;
    std::string value;
};

// The subjectAltName of the certificate, read from its signed DER. True with
// present false when it has none; false (with "The certificate's
// subjectAltName cannot be decoded.") when it has one that does not decode.
bool x509ReadSubjectAltNames(ZavoraX509& cert, bool& present, std::vector<X509GeneralName>& out,
                             LogBase& log);

// The subject's first CN as UTF-8 text (a BMPString or UniversalString
// converted, the other string types as they are). False when there is none or
// it cannot be converted.
bool x509SubjectCnText(ZavoraX509& cert, std::string& out, LogBase& log);

// The subject's first CN when it has the shape of a DNS name: labels of ASCII
// letters, digits, '-' and '_' joined by single dots, the first of them
// possibly "*", with one trailing dot allowed (and dropped from `out`). A
// single label ("localhost") qualifies. False otherwise. This is the only
// form in which the TLS host check reads a CN, and the name constraints
// check the CN in this same form, so that the two never disagree on it.
bool x509SubjectCnAsHostName(ZavoraX509& cert, std::string& out, LogBase& log);

// Whether a dNSName is a domain name this library compares: labels of 1 to 63
// ASCII letters, digits, '-' and '_' joined by single dots, at most 253
// bytes, no trailing dot; with `wildcard`, the first label may be "*".
bool x509IsDnsName(const std::string& name, bool wildcard);

// Whether an rfc822Name is a mailbox: a local part (a dot-atom, or a quoted
// string) then '@' then a domain name (x509IsDnsName, no wildcard).
bool x509IsMailbox(const std::string& name);

// The permitted and excluded subtrees of one CA certificate. Loaded from
// the CA, then asked about each certificate below it.
class X509NameConstraints {
public:
    // Reads the CA's nameConstraints extension. True when it has none or
    // one this library can apply. False, each with its own log line, when
    // the extension does not decode (permittedSubtrees, then
    // excludedSubtrees, each at most once); when it has neither list, or an
    // empty one (RFC 5280 4.2.1.10: at least one is present, and a list holds
    // at least one subtree); when a dNSName base is not a domain name (one
    // leading period is taken as "only names below it", as other verifiers
    // read it) or an rfc822Name base is not a mailbox, a host or a
    // period-led domain; or when it is critical and holds a form not
    // processed here (only dNSName, rfc822Name, iPAddress and directoryName
    // are), or a subtree has a minimum other than 0 or a maximum.
    bool load(ZavoraX509& ca, LogBase& log);
    bool empty() const { return m_permitted.empty() && m_excluded.empty(); }

    // Whether every name of the certificate lies within the subtrees: its
    // subjectAltName entries, the subject Name (when not empty) as a
    // directoryName, the subject's emailAddress attributes as rfc822Names
    // and, when `withCn` (the leaf) and the subjectAltName holds no dNSName
    // (or is absent), the CN in the form x509SubjectCnAsHostName reads, as a
    // dNSName. Where subtrees of a form exist, names of that form must be
    // well formed (x509IsDnsName, x509IsMailbox, 4 or 16 address bytes), and
    // a wildcard dNSName ("*.example.com") is refused when one of the names
    // it stands for could lie in an excluded subtree. Each decision is
    // logged.
    bool check(ZavoraX509& cert, bool withCn, LogBase& log) const;

    // The comparisons on their own (exposed for tests): does the name lie in
    // the subtree whose base is given? Names and bases are as in a
    // GeneralName of the tag.
    static bool matches(int32_t tag, const std::string& name, const std::string& base);

    // Whether some host name a wildcard dNSName ("*.R", the "*" standing for
    // one label) stands for lies in the dNSName subtree of `base`.
    static bool wildcardMayMatch(const std::string& wildcard, const std::string& base);

private:
    // Checks one name against the subtrees of its type; logs the decision.
    bool checkName(int32_t tag, const std::string& name, LogBase& log) const;
    bool hasSubtreeOf(int32_t tag) const;

    std::vector<X509GeneralName> m_permitted;
    std::vector<X509GeneralName> m_excluded;
};

}  // namespace zavora
