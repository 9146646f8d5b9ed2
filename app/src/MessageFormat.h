#pragma once
// The application's printf-style formatter for wide messages.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zavora {

// Messages are cut to this many UTF-16 units (a buffer of 65,536 wide
// characters with its terminator).
constexpr size_t kMaxMessageUnits = 65535;

// One argument of a message, carrying its own type so that a conversion never
// reads more or other than it was given.
class FmtArg {
public:
    enum class Kind { Signed, Unsigned, Real, Text };

    FmtArg(int v) : m_kind(Kind::Signed), m_signed(v) {}
    FmtArg(long v) : m_kind(Kind::Signed), m_signed(v) {}
    FmtArg(long long v) : m_kind(Kind::Signed), m_signed(v) {}
    FmtArg(unsigned v) : m_kind(Kind::Unsigned), m_unsigned(v) {}
    FmtArg(unsigned long v) : m_kind(Kind::Unsigned), m_unsigned(v) {}
    FmtArg(unsigned long long v) : m_kind(Kind::Unsigned), m_unsigned(v) {}
    FmtArg(double v) : m_kind(Kind::Real), m_real(v) {}
    // A null text formats as nothing. The text must outlive the call.
    FmtArg(const wchar_t* text) : m_kind(Kind::Text), m_text(text != nullptr ? text : L"") {}
    FmtArg(const std::wstring& text) : m_kind(Kind::Text), m_text(text.c_str()) {}

    Kind kind() const { return m_kind; }
    // The value as another number type; a real number is cut towards zero
    // and limited to the integer type's range; a text gives 0.
    int64_t asSigned() const;
    uint64_t asUnsigned() const;
    double asReal() const;
    const wchar_t* text() const { return m_text; }

private:
    template <class T>
    T as() const;

    Kind m_kind;
    int64_t m_signed = 0;
    uint64_t m_unsigned = 0;
    double m_real = 0;
    const wchar_t* m_text = L"";
};

// Formats `format` as the C library's printf does for the conversions
//   %s (a text)  %d %i (signed)  %u (unsigned)  %f (fixed-point)  %%
// each with the optional flags '-' (left-justify) and '0' (pad with zeros),
// a width and a precision (%02d, %04d, %.1f, %.3s ...); length modifiers
// (l, ll, h) are accepted and ignored. Arguments are used in order: a number
// given to %s is written in decimal, a text given to a numeric conversion
// writes nothing, a conversion without an argument writes nothing, and any
// other conversion is copied as it stands. Argument texts are never
// interpreted. The result is cut to `maxUnits` UTF-16 units, never between
// the two units of a pair.
std::wstring formatMessage(const wchar_t* format, std::initializer_list<FmtArg> args,
                           size_t maxUnits = kMaxMessageUnits);

// formatMessage with the arguments given directly.
template <class... Args>
std::wstring FormatString(const wchar_t* format, const Args&... args) {
    return formatMessage(format, {FmtArg(args)...});
}

// Cuts a text to `maxUnits` UTF-16 units without splitting a pair.
void cutToUtf16Units(std::wstring& text, size_t maxUnits);

// A long text made to fit a log line without losing its end, where a
// failure's reason stands: each line (ended by LF, a CR before it kept) of
// more than `maxLineChars` characters is cut to that many and followed by
// " [... N more characters left out]"; when the whole is still longer than
// `maxChars`, lines from its middle give way to one line
// "[... N lines left out]", keeping the first lines within a quarter of
// `maxChars` and the last ones within the rest. Shorter texts stay as they
// are.
std::wstring shortenForLog(const std::wstring& text, size_t maxLineChars, size_t maxChars);

}  // namespace zavora
