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

// The subject's CN as a host name when it looks like one (letters, digits,
// '-', '.', a leading "*." and at least one dot); false otherwise.
bool x509SubjectCnAsHostName(ZavoraX509& cert, std::string& out, LogBase& log);

// The permitted and excluded subtrees of one CA certificate. Loaded from
// the CA, then asked about each certificate below it.
class X509NameConstraints {
public:
    // Reads the CA's nameConstraints extension. True when it has none or
    // one this library can apply. False, logged, when the extension does not
    // decode, or is critical and holds a form not processed here (only
    // dNSName, rfc822Name, iPAddress and directoryName are), or a subtree
    // has a minimum other than 0 or a maximum.
    bool load(ZavoraX509& ca, LogBase& log);
    bool empty() const { return m_permitted.empty() && m_excluded.empty(); }

    // Whether every name of the certificate lies within the subtrees: its
    // subjectAltName entries, the subject Name (when not empty) as a
    // directoryName, the subject's emailAddress attributes as rfc822Names
    // and, when `withCn` and the certificate has no subjectAltName, the CN
    // when it is a host name. Each decision is logged.
    bool check(ZavoraX509& cert, bool withCn, LogBase& log) const;

    // The comparisons on their own (exposed for tests): does the name lie in
    // the subtree whose base is given? Names and bases are as in a
    // GeneralName of the tag.
    static bool matches(int32_t tag, const std::string& name, const std::string& base);

private:
    // Checks one name against the subtrees of its type; logs the decision.
    bool checkName(int32_t tag, const std::string& name, LogBase& log) const;

    std::vector<X509GeneralName> m_permitted;
    std::vector<X509GeneralName> m_excluded;
};

}  // namespace zavora
