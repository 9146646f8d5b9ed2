#pragma once
// ASCII character classes and case mapping, independent of the C locale.
// Protocol text (headers, names, numbers, XML and JSON syntax) is ASCII by
// definition; bytes 0x80-0xFF are never letters, digits or blanks here.

#include <cstddef>
#include <cstdint>

namespace zavora {

constexpr bool asciiIsBlank(unsigned char c) { return c == ' ' || c == '\t'; }
// Blank, CR and LF: the white space of JSON (RFC 8259), of header folding and
// of the library's tokenizers. Unlike asciiIsSpace, not vertical tab or form feed.
constexpr bool asciiIsWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Blank, CR, LF, vertical tab and form feed, as isspace in the C locale.
constexpr bool asciiIsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool asciiIsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool asciiIsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool asciiIsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool asciiIsAlpha(unsigned char c) { return asciiIsUpper(c) || asciiIsLower(c); }
constexpr bool asciiIsAlnum(unsigned char c) { return asciiIsAlpha(c) || asciiIsDigit(c); }
constexpr bool asciiIsHexDigit(unsigned char c) {
    return asciiIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Value of a hexadecimal digit, or -1.
constexpr int asciiHexValue(unsigned char c) {
    return asciiIsDigit(c) ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}
// RFC 9110 5.6.2 tchar: the characters of a token (a method, a field name).
constexpr bool asciiIsTokenChar(unsigned char c) {
    if (asciiIsAlnum(c)) {
        return true;
    }
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}
constexpr unsigned char asciiToLower(unsigned char c) {
    return asciiIsUpper(c) ? static_cast<unsigned char>(c + 32) : c;
}

// Whether the n bytes at a and b are equal without regard to ASCII case.
constexpr bool asciiEqualsNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (asciiToLower(static_cast<unsigned char>(a[i])) !=
            asciiToLower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}
constexpr unsigned char asciiToUpper(unsigned char c) {
    return asciiIsLower(c) ? static_cast<unsigned char>(c - 32) : c;
}

}  // namespace zavora
