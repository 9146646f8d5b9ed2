#pragma once
// Whether a server certificate names the host a client connected to
// (RFC 6125).

#include <cstdint>
#include <string>

namespace zavora {

class LogBase;
class ZavoraX509;

// True when the certificate names `host`, the target the client asked for
// (not a proxy):
// - an IPv4 or IPv6 literal (an IPv6 one may be given in brackets) matches
//   only an iPAddress entry of the subjectAltName with the same bytes;
// - any other name matches the dNSName entries of the subjectAltName; the
//   subject's CN is read only when the certificate has no subjectAltName
//   extension at all (one holding only addresses leaves the CN unread), and
//   only in the form x509SubjectCnAsHostName gives, which is the form the
//   name constraints of the path were checked on;
// - a subjectAltName that does not decode matches nothing.
// Names are compared in ASCII without regard to case, each ignoring one
// trailing dot. A "*" is honoured only as the whole left-most label of a
// reference with at least two further labels, and stands for exactly one
// non-empty label of the host.
bool tlsCertMatchesHostName(ZavoraX509& cert, const char* host, LogBase& log);

// Whether a server certificate's CN, where it has a subjectAltName too,
// agrees with it. Checked only when the CN reads as an IP address or as an
// internationalised domain name (a label not in ASCII, or one led by "xn--"),
// the spellings that two readers may take for two different names:
// - an address must be one of the iPAddress entries, compared by value, and
//   an IPv4 address must be written in the standard dotted-decimal form (a
//   hex, octal, short or zero-padded spelling reads differently to different
//   parsers and is refused whatever its value);
// - an internationalised name must be one of the dNSName entries, compared
//   without regard to ASCII case in its A-label form (each non-ASCII label
//   Punycode-encoded, RFC 3492).
// A CN of any other form (an ordinary host name, "My Server") is not
// compared: this client never reads a CN beside a subjectAltName. True when
// the rule holds or does not apply; false with a log line otherwise.
bool tlsCnAgreesWithSubjectAltName(ZavoraX509& cert, LogBase& log);

// The DNS-name comparison of tlsCertMatchesHostName on its own: does the
// presented name (a dNSName or CN, possibly "*.x.y") match the host name?
bool tlsDnsNameMatches(const char* presented, uint32_t presentedLen, const char* host,
                       uint32_t hostLen);

// One domain name in its A-label form: labels in ASCII lower-cased, the
// others "xn--" and their Punycode (RFC 3492) after their ASCII letters are
// lower-cased. False when the text is not UTF-8 or a label is empty.
bool tlsDomainToALabels(const std::string& name, std::string& out);

}  // namespace zavora
