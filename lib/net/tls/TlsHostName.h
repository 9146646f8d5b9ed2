#pragma once
// Whether a server certificate names the host a client connected to
// (RFC 6125).

#include <cstdint>

namespace zavora {

class LogBase;
class StringBuffer;
class ZavoraX509;

// True when the certificate names `host`, the target the client asked for
// (not a proxy):
// - an IPv4 or IPv6 literal (an IPv6 one may be given in brackets) matches
//   only an iPAddress entry of the subjectAltName with the same bytes, never
//   the CN; the literal is read as the connect reads it (readHostAddress),
//   so a dotted text in octal, hexadecimal or a short form stands for the
//   address it reaches ("0177.0.0.1" for 127.0.0.1);
// - any other name matches the dNSName entries of the subjectAltName; the
//   subject's CN is read only when the certificate has no subjectAltName
//   extension at all (one holding only addresses, mailboxes or URIs leaves
//   the CN unread, and a CN beside a subjectAltName is not judged either),
//   and only in the form x509SubjectCnAsHostName gives, which is the form
//   the name constraints of the path were checked on;
// - a subjectAltName that does not decode matches nothing.
// Names are compared in ASCII without regard to case, each ignoring one
// trailing dot. A "*" is honoured only as the whole left-most label of a
// reference with at least two further labels, and stands for exactly one
// non-empty label of the host.
bool tlsCertMatchesHostName(ZavoraX509& cert, const char* host, LogBase& log);

// The address a connection's host text names, read as the connect reads it
// (readHostAddress; an IPv6 literal may be given in brackets, which then
// hold nothing else): 4 or 16 with the address in ip, 0 for a name. The
// text is trimmed first.
uint32_t tlsHostAddress(const char* host, uint8_t ip[16]);

// The server_name a client sends for a connection's host (RFC 6066 3): none
// for an address, which RFC 6066 does not let the extension carry, in any
// form the connect reads as one (tlsHostAddress), nor for an empty host, a
// text of digits and dots alone or "localhost"; otherwise the host itself.
// False when no server_name is owed, true with the name in out.
bool tlsSniForHost(const char* host, StringBuffer& out);

// The DNS-name comparison of tlsCertMatchesHostName on its own: does the
// presented name (a dNSName or CN, possibly "*.x.y") match the host name?
bool tlsDnsNameMatches(const char* presented, uint32_t presentedLen, const char* host,
                       uint32_t hostLen);

}  // namespace zavora
