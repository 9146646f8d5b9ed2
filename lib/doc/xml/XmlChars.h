#pragma once
// Character classes and small name helpers shared by the XML tree and parser.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/text/AsciiChar.h"

namespace zavora {

// Bits of the XML byte-class table.
enum : uint8_t {
    kXmlSpace = 1,        // space, TAB, CR, LF: the only white space of XML text
    kXmlTagChar = 2,      // kept in tags and attribute names: 0x80-0xFF, A-Z, a-z, 0-9, ! - . : _
    kXmlTagNameEnd = 4,   // ends a start tag's name: white space, '/', '>', NUL
    kXmlAttrNameEnd = 8,  // ends an attribute's name: white space, '=', '/', '>', NUL
    kXmlEndTagStop = 16   // ends an end tag: '>', '<', NUL
};

constexpr std::array<uint8_t, 256> makeXmlByteClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        uint8_t bits = 0;
        const auto u = static_cast<unsigned char>(c);
        if (asciiIsWhite(u)) {
            bits |= kXmlSpace | kXmlTagNameEnd;
        }
        if (c >= 0x80 || asciiIsAlnum(u) || c == '!' || c == '-' || c == '.' || c == ':' ||
            c == '_') {
            bits |= kXmlTagChar;
        }
        if (c == '/' || c == '>' || c == 0) {
            bits |= kXmlTagNameEnd | kXmlAttrNameEnd;
        }
        if (asciiIsWhite(u) || c == '=') {
            bits |= kXmlAttrNameEnd;
        }
        if (c == '>' || c == '<' || c == 0) {
            bits |= kXmlEndTagStop;
        }
        t[static_cast<size_t>(c)] = bits;
    }
    return t;
}

inline constexpr std::array<uint8_t, 256> kXmlByteClasses = makeXmlByteClasses();

constexpr bool xmlIsSpace(unsigned char c) { return (kXmlByteClasses[c] & kXmlSpace) != 0; }
constexpr bool xmlIsTagChar(unsigned char c) { return (kXmlByteClasses[c] & kXmlTagChar) != 0; }

// An attribute name starting with one of these gets an "A" in front.
constexpr bool xmlNeedsNamePrefix(unsigned char c) {
    return asciiIsDigit(c) || c == '-' || c == '.';
}

// Removes from the n bytes at s every byte that is not a tag character,
// closing the gaps and writing a NUL after what is kept; returns the new
// length.
uint32_t xmlKeepNameChars(char* s, uint32_t n);

// The "*:" tag query: "*:x" matches the tag "x" and every tag whose part after
// its first ':' is "x"; any other query must equal the tag. ASCII case is
// ignored when caseInsensitive.
bool xmlTagQueryMatches(const char* tag, const char* query, bool caseInsensitive);

}  // namespace zavora
