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

// True when inetAddrText accepts the text.
bool isDottedIpv4(const char* text);

}  // namespace zavora
