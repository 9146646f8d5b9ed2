#pragma once
// Conversions between the application's wide strings (one wchar_t per code
// point) and UTF-8 and UTF-16.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zavora::ui {

// UTF-8 of a wide string; values that are no code point become U+FFFD.
std::string toUtf8(const std::wstring& text);
// Wide string of UTF-8 text; ill-formed sequences are skipped.
std::wstring fromUtf8(const char* text, size_t length);
inline std::wstring fromUtf8(const std::string& text) { return fromUtf8(text.data(), text.size()); }

// Wide string of UTF-16 code units: surrogate pairs are joined, a lone
// surrogate becomes U+FFFD.
std::wstring fromUtf16(const char16_t* units, size_t count);
// Appends the UTF-16LE bytes of a wide string (two bytes per unit, a pair for
// code points above U+FFFF; values that are no code point become U+FFFD).
void appendUtf16Le(const std::wstring& text, std::string& out);
// The number of UTF-16 units of a code point: 2 above U+FFFF, else 1.
inline size_t utf16UnitsOf(wchar_t c) {
    return static_cast<uint32_t>(c) > 0xFFFF && static_cast<uint32_t>(c) <= 0x10FFFF ? 2 : 1;
}

}  // namespace zavora::ui
