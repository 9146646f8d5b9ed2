/*
 * Translates between the numeric ids of binary-to-text encodings and their names. The two
 * directions are independent: an id is looked up by scanning one table, while a name is first
 * normalized into a local buffer and then run through a chain of exact, prefix and substring tests
 * that never consults the table. An encoding added to one side must therefore be added to the
 * other as well. The first test that matches decides, so the order of the chain is part of its
 * meaning.
 */
#include "encoding/codec/clsEncode.h"

#include <cstdint>

#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

namespace {

struct EncodingEntry {
    int id;
    const char* name;
};

// The ids have gaps (5 and 9), so an entry is found by comparing its id, never by using the id as
// an index.
constexpr EncodingEntry kEncodings[] = {
    {1, "base64"},       {2, "qp"},           {3, "hex"},          {4, "url"},
    {6, "ansi"},         {7, "base32"},       {8, "uu"},           {10, "modBase64"},
    {11, "url_rfc1738"}, {12, "url_rfc2396"}, {13, "url_rfc3986"}, {14, "url_oauth"},
    {15, "q"},           {16, "b"},           {17, "base58"},      {18, "fingerprint"},
    {19, "decimal"},     {20, "base64url"},   {21, "eda"},         {22, "json"},
    {23, "declist"},     {24, "base64_mime"}, {25, "hexlower"},    {26, "ascii85"},
};

bool startsWith(const char* s, const char* prefix) {
    while (*prefix != 0) {
        // When s is the shorter string, its terminating zero differs from the prefix character and
        // ends the loop before anything past it is read.
        if (*s++ != *prefix++) {
            return false;
        }
    }
    return true;
}

bool contains(const char* s, const char* sub) { return cstrStr(s, sub) != nullptr; }

bool equals(const char* a, const char* b) { return cstrCmp(a, b) == 0; }

}  // namespace

const char* _clsEncode::encodingName(int id) {
    for (const auto& e : kEncodings) {
        if (e.id == id) {
            return e.name;
        }
    }
    return "base64";
}

int _clsEncode::encodingIdFromName(const char* name) {
    if (name == nullptr) {
        return 1;
    }
    // Remove '-' and spaces, trim, lower-case (ASCII).
    StringBuffer sb;
    // Underscores are kept, because later comparisons such as "url_rfc1738" and "hex_lower" depend
    // on them.
    for (const char* p = name; *p != 0; ++p) {
        if (*p == '-' || *p == ' ') {
            continue;
        }
        if (!sb.appendChar(static_cast<char>(asciiToLower(static_cast<unsigned char>(*p))))) {
            return 0;
        }
    }
    const char* s = sb.getString();
    // Spaces are already gone, so only TAB, CR and LF can remain at the ends; those inside the
    // name stay.
    while (*s == '\t' || *s == '\r' || *s == '\n') {
        ++s;
    }
    StringBuffer trimmed;
    uint32_t n = cstrLen(s);
    while (n > 0 && (s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) {
        --n;
    }
    if (!trimmed.appendN(s, n)) {
        return 0;
    }
    s = trimmed.getString();

    // Any other name with this prefix counts as plain base64: "Base-64" becomes "base64" and gives
    // 1, while "base64url" gives 20.
    if (startsWith(s, "base")) {
        if (contains(s, "32")) {
            return 7;
        }
        if (contains(s, "58")) {
            return 17;
        }
        if (contains(s, "url")) {
            return 20;
        }
        if (contains(s, "mime")) {
            return 24;
        }
        return 1;
    }
    if (equals(s, "q")) {
        return 15;
    }
    if (equals(s, "b")) {
        return 16;
    }
    if (equals(s, "qp") || startsWith(s, "quoted")) {
        return 2;
    }
    // Must come before the "hex" prefix test, which would otherwise claim "hexlower" and return 3.
    if (equals(s, "hexlower") || equals(s, "hex_lower")) {
        return 25;
    }
    if (startsWith(s, "hex")) {
        return 3;
    }
    if (startsWith(s, "url")) {
        if (equals(s, "url_rfc1738")) {
            return 11;
        }
        if (equals(s, "url_rfc2396")) {
            return 12;
        }
        if (equals(s, "url_rfc3986")) {
            return 13;
        }
        if (equals(s, "url_oauth")) {
            return 14;
        }
        return 4;
    }
    if (startsWith(s, "ansi")) {
        return 6;
    }
    if (startsWith(s, "asc")) {
        return equals(s, "ascii85") ? 26 : 6;
    }
    // Catches "US-ASCII", which has become "usascii" by now.
    if (startsWith(s, "usasc")) {
        return 6;
    }
    if (startsWith(s, "modbase")) {
        return 10;
    }
    if (startsWith(s, "finger") || startsWith(s, "thumb")) {
        return 18;
    }
    if (contains(s, "json")) {
        return 22;
    }
    // Must come before the "dec" prefix test, or "declist" would be taken for 19.
    if (contains(s, "declist")) {
        return 23;
    }
    if (contains(s, "uu")) {
        return 8;
    }
    if (startsWith(s, "dec")) {
        return 19;
    }
    if (startsWith(s, "eda")) {
        return 21;
    }
    return 0;
}

}  // namespace zavora
