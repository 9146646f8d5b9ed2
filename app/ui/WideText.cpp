/*
 * Converts between strings of one code point per element and UTF-8 or UTF-16. The UTF-8 directions
 * pass through UTF-32 converters that fill a DataBuffer, while the UTF-16 directions do the
 * surrogate arithmetic here. Except in fromUtf8, a value that is no code point is swapped for
 * U+FFFD by one shared surrogate test.
 */
#include "app/ui/WideText.h"

#include "core/buffer/DataBuffer.h"
#include "encoding/charset/UnicodeRoutines.h"

namespace zavora::ui {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool isSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::string toUtf8(const std::wstring& text) {
    static_assert(sizeof(wchar_t) == 4, "wide strings hold one code point per unit");
    std::u32string clean(text.size(), U'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // Replaced one for one before the call, so the converter is handed code points only.
        clean[i] = static_cast<char32_t>(c > 0x10FFFF || isSurrogate(c) ? kReplacement : c);
    }
    DataBuffer out;
    if (!utf32ToUtf8(clean.data(), static_cast<uint32_t>(clean.size()), out)) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

std::wstring fromUtf8(const char* text, size_t length) {
    DataBuffer out;
    if (text == nullptr || length == 0) {
        return std::wstring();
    }
    utf8ToUtf32(false, text, static_cast<uint32_t>(length), out);
    std::wstring result(out.getSize() / 4, L'\0');
    const uint8_t* p = out.getData();
    for (size_t i = 0; i < result.size(); ++i) {
        // Units are read as little-endian; the top byte is widened first, since shifting it by 24
        // as an int could reach the sign bit.
        result[i] = static_cast<wchar_t>(p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) |
                                         (static_cast<uint32_t>(p[4 * i + 3]) << 24));
    }
    return result;
}

std::wstring fromUtf16(const char16_t* units, size_t count) {
    std::wstring out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            uint32_t lo = units[++i];
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        } else {
            out += static_cast<wchar_t>(isSurrogate(u) ? kReplacement : u);
        }
    }
    return out;
}

void appendUtf16Le(const std::wstring& text, std::string& out) {
    auto put = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || isSurrogate(c)) {
            c = kReplacement;
        }
        if (c > 0xFFFF) {
            c -= 0x10000;
            // U+1F600 leaves 0xF600, so the units are D83D and DE00, written as 3D D8 00 DE.
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
}

}  // namespace zavora::ui
