#pragma once
// IPv4 and IPv6 addresses as text, both ways.

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

// Appends the four bytes as unsigned decimals joined by '.' ("10.0.0.1").
bool ipv4ToText(const uint8_t ip[4], StringBuffer& out);

// Appends the 16 bytes as eight lower-case hex groups without leading zeros
// joined by ':', the longest run of zero groups (the first of equally long
// runs; a single zero group counts) written as "::". An IPv4-mapped address
// is written "::ffff:" and its dotted tail; an address whose first 96 bits are
// zero and whose last 32 bits exceed 1 is written "::" and its dotted tail.
bool ipv6ToText(const uint8_t ip[16], StringBuffer& out);

// Exactly four fields of decimal digits (leading zeros allowed), each at most
// 255, separated by single dots, nothing else: "010.1.1.1" is 10.1.1.1.
// False (out untouched) for anything else; null text is false.
bool parseIpv4Text(const char* text, uint8_t out[4]);

// The text forms of RFC 4291 section 2.2: hex groups of one to four digits in
// either case, at most one "::", and an optional dotted IPv4 tail in its
// standard form (decimal fields without leading zeros) in place of the last
// two groups. No zone suffix.
// False (out untouched) for anything else.
bool parseIpv6Text(const char* text, uint8_t out[16]);

// The classic dotted-address reader of the sockets interface: one to four
// parts, each decimal, octal (leading 0) or hex (leading 0x), the last part
// filling the remaining bytes ("10.1" is 10.0.0.1, "010.1.1.1" is 8.1.1.1).
// The broadcast result 255.255.255.255 is refused, as the classic reader
// cannot tell it from its error value. Null or empty text is false.
bool inetAddrText(const char* text, uint8_t out[4]);

// The address an IPv4 host text reaches: every form the system's resolver
// (getaddrinfo, through inet_aton) reads as an address, which are the forms
// of inetAddrText with 255.255.255.255 among them ("0177.0.0.1" is
// 127.0.0.1, "10.0.0.010" is 10.0.0.8, "127.1" is 127.0.0.1). Nothing may
// stand before or after the address. False (out untouched) for anything else.
bool readIpv4Host(const char* text, uint8_t out[4]);

// What a host text names, read once for everything that uses it: 4 with the
// IPv4 address of readIpv4Host, else 16 with the IPv6 address of
// parseIpv6Text, else 0 (a name; out untouched). The certificate host check
// and the connect both read a host through this, so that the address a
// certificate is checked for is the address the connect reaches: a leaf for
// 177.0.0.1 never passes for "0177.0.0.1".
// An IPv6 address may carry a zone id after '%' ("fe80::1%eth0", "fe80::1%2":
// letters, digits, '-', '.', '_' or '~'), which getaddrinfo reads as the
// interface the address is on: the text is then an address (16) all the
// same, and the zone, when `zone` is given, is put there (emptied for an
// address without one).
uint32_t readHostAddress(const char* text, uint8_t out[16], StringBuffer* zone = nullptr);

// When readHostAddress reads the text as an address: out replaced by that
// address in its standard form (ipv4ToText, ipv6ToText; no zone id), true.
// Otherwise out untouched, false. Every spelling of one address gives one
// text ("0x7f.1", "0177.0.0.1" and "127.0.0.1" give 127.0.0.1).
bool standardAddressText(const char* text, StringBuffer& out);

// A text of host-name characters alone: ASCII letters and digits, '-', '.',
// '_' and bytes from 0x80 on (a name in UTF-8); not empty. No scheme, port,
// path, blank, '%', '@' or backslash can stand in one.
bool isHostNameText(const char* text);

// Lower-cases the ASCII letters of a host text and leaves every other byte as
// it is: a name in UTF-8 keeps its bytes (the DNS compares ASCII letters
// without case alone, RFC 4343).
void lowerCaseHostText(StringBuffer& host);

// A text of ASCII digits and dots alone (the empty text too).
bool isDigitsAndDotsText(const char* text);

// What a connection's host text names. The connect, the certificate host
// check, server_name and a proxy's destination all take the host through
// readHostText, so that none of them reads another host than the others.
enum class HostTextKind : uint8_t { Invalid, Name, Ipv4, Ipv6 };

struct HostText {
    HostTextKind kind = HostTextKind::Invalid;
    // The address (Ipv4: the first 4 bytes).
    uint8_t addr[16] = {};
    // The host as given, trimmed and without brackets; an IPv6 address keeps
    // its zone id ("fe80::1%eth0").
    StringBuffer text;
    // The zone id of an IPv6 address, empty without one.
    StringBuffer zone;

    bool isAddress() const { return kind == HostTextKind::Ipv4 || kind == HostTextKind::Ipv6; }
    // The address in its standard form: dotted decimal, or the IPv6 text of
    // ipv6ToText, in brackets when `bracketIpv6` (without the zone id); the
    // name as it is. Appended to out.
    bool appendStandard(StringBuffer& out, bool bracketIpv6) const;
};

// Reads a host text once (trimmed of blanks, tabs, CR and LF): brackets hold
// an IPv6 address, with or without a zone id, and nothing else; an address
// in any form readHostAddress takes is Ipv4 or Ipv6; a text of host-name
// characters (isHostNameText) that is not made of digits and dots alone is
// a Name (RFC 1123 2.1: a name never has the form of a dotted address).
// Anything else, the empty text included, is Invalid: "127.0.0.1:443",
// "https://h", "h/p", "[10.0.0.1]", "a b", "1.2.3.300". False for Invalid.
bool readHostText(const char* text, HostText& out);

// True when inetAddrText accepts the text.
bool isDottedIpv4(const char* text);

}  // namespace zavora
