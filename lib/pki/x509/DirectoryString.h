#pragma once
// The text of an attribute value of a directory string type (RFC 5280
// 4.1.2.4: UTF8String, PrintableString, TeletexString, IA5String,
// VisibleString, BMPString, UniversalString) as UTF-8, for the two readings
// the library needs.

#include <string>

#include "pki/x509/DerTlv.h"

namespace zavora {

enum class DirectoryStringMode {
    // Each 16-bit unit of a BMPString is a code point of its own (UCS-2: a
    // surrogate becomes the three-byte UTF-8 form of its value), and so is
    // each 32-bit unit of a UniversalString up to U+10FFFF, surrogates
    // included. A UTF8String must be well-formed (surrogate code points
    // pass); PrintableString, IA5String and VisibleString are read byte by
    // byte as Latin-1, as TeletexString is. This is how the canonical names
    // whose hashes name the files of a certificate folder read their values,
    // and the hashes only match that way.
    Units,
    // BMPString as UTF-16 (RFC 2781 2.2: a high surrogate and the low one
    // after it are one code point; a lone surrogate is refused), and
    // UniversalString without surrogates. UTF8String, PrintableString,
    // IA5String and VisibleString as their bytes are (unchecked);
    // TeletexString as Latin-1.
    Utf16,
};

// Sets `out` to the UTF-8 text of the value; false (`out` then unspecified)
// for a tag of another type or for a text that does not decode.
bool directoryStringToUtf8(const DerTlv& value, DirectoryStringMode mode, std::string& out);

}  // namespace zavora
