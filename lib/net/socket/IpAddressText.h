#pragma once
// IPv4 and IPv6 addresses as text, both ways.

#include <cstdint>

namespace zavora {

class StringBuffer;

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
uint32_t readHostAddress(const char* text, uint8_t out[16]);

// True when inetAddrText accepts the text.
bool isDottedIpv4(const char* text);

}  // namespace zavora
