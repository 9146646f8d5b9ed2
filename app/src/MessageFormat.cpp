/*
 * Builds wide text from a printf-style format and typed arguments, and shortens long texts for a
 * log. formatMessage walks the format once, reads flags, width and precision into a Spec, takes
 * the next argument and picks a writer by the conversion letter and the argument's kind. The
 * number writers return digits with sign and precision applied; appendPadded then adds the width.
 * shortenForLog uses the same formatter for its notes on what it left out.
 */
#include "app/src/MessageFormat.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <vector>

#include "app/ui/WideText.h"

namespace zavora {

namespace {

// A real number as an integer type: cut towards zero, limited to the type's
// range (NaN gives 0).
template <class T>
T integerOf(double v) {
    if (!(v == v)) {
        return 0;
    }
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // For int64_t the maximum rounds up to 2^63 as a double, so >= is needed to catch that value
    // too; the cast below then stays within the type's range.
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

}  // namespace

// Integers convert by a plain cast, so -1 read as uint64_t gives 18446744073709551615; only a real
// number is limited to the range.
template <class T>
T FmtArg::as() const {
    switch (m_kind) {
        case Kind::Signed:
            return static_cast<T>(m_signed);
        case Kind::Unsigned:
            return static_cast<T>(m_unsigned);
        case Kind::Real:
            if constexpr (std::is_floating_point_v<T>) {
                return m_real;
            } else {
                return integerOf<T>(m_real);
            }
        case Kind::Text:
            break;
    }
    return T();
}

int64_t FmtArg::asSigned() const { return as<int64_t>(); }
uint64_t FmtArg::asUnsigned() const { return as<uint64_t>(); }
double FmtArg::asReal() const { return as<double>(); }

namespace {

struct Spec {
    bool left = false;
    bool zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
};

// Pads `body` to the width; zeros go after a sign.
void appendPadded(std::wstring& out, const std::wstring& body, const Spec& spec, bool numeric) {
    if (body.size() >= spec.width) {
        out += body;
        return;
    }
    size_t pad = spec.width - body.size();
    if (spec.left) {
        out += body;
        out.append(pad, L' ');
    } else if (spec.zero && numeric) {
        // -5 at width 4 with the zero flag: the sign goes out first, then two zeros, then the
        // digit, giving "-005".
        size_t sign = !body.empty() && body[0] == L'-' ? 1 : 0;
        out.append(body, 0, sign);
        out.append(pad, L'0');
        out.append(body, sign, std::wstring::npos);
    } else {
        out.append(pad, L' ');
        out += body;
    }
}

// Digits come out lowest first, so each is inserted at the front; the do loop makes 0 give "0".
// Precision is a minimum digit count without the sign: -7 with precision 3 gives "-007".
std::wstring decimal(uint64_t v, bool negative, const Spec& spec) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + v % 10));
        v /= 10;
    } while (v != 0);
    if (spec.hasPrecision && digits.size() < spec.precision) {
        digits.insert(0, spec.precision - digits.size(), L'0');
    }
    return negative ? L"-" + digits : digits;
}

std::wstring signedDecimal(int64_t v, const Spec& spec) {
    // Negating in unsigned arithmetic covers the lowest int64_t, which has no positive counterpart
    // as a signed value; its magnitude 2^63 fits uint64_t.
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return decimal(magnitude, v < 0, spec);
}

std::wstring fixedPoint(double v, const Spec& spec) {
    int precision =
        spec.hasPrecision ? static_cast<int>(spec.precision > 60 ? 60 : spec.precision) : 6;
    // The largest double has 309 digits before the point; with a sign, the point and at most 60
    // decimals that makes 371 characters, which fit.
    char buf[400];
    int n = std::snprintf(buf, sizeof(buf), "%.*f", precision, v);
    if (n < 0) {
        return std::wstring();
    }
    size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    return std::wstring(buf, buf + len);
}

size_t readNumber(const wchar_t*& p) {
    size_t v = 0;
    while (*p >= L'0' && *p <= L'9') {
        // Stops growing once v reaches 100000, so the result is at most 999999 and cannot
        // overflow. Further digits are still skipped, or they would be taken for the conversion
        // letter.
        if (v < 100000) {
            v = v * 10 + static_cast<size_t>(*p - L'0');
        }
        ++p;
    }
    return v;
}

}  // namespace

void cutToUtf16Units(std::wstring& text, size_t maxUnits) {
    size_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t n = ui::utf16UnitsOf(text[i]);
        if (units + n > maxUnits) {
            text.resize(i);
            return;
        }
        units += n;
    }
}

std::wstring shortenForLog(const std::wstring& text, size_t maxLineChars, size_t maxChars) {
    std::vector<std::wstring> lines;
    size_t total = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(L'\n', start);
        end = end == std::wstring::npos ? text.size() : end + 1;
        size_t body = end;
        while (body > start && (text[body - 1] == L'\n' || text[body - 1] == L'\r')) {
            --body;
        }
        std::wstring line;
        // Only the text before the line end counts against the limit, and the note comes on top:
        // 120 characters with a limit of 100 keep 100 and report 20.
        if (body - start > maxLineChars) {
            line.assign(text, start, maxLineChars);
            line += formatMessage(L" [... %llu more characters left out]",
                                  {static_cast<unsigned long long>(body - start - maxLineChars)});
            line.append(text, body, end - body);
        } else {
            line.assign(text, start, end - start);
        }
        total += line.size();
        lines.push_back(std::move(line));
        start = end;
    }
    size_t head = lines.size();
    size_t tail = lines.size();
    // Measured after long lines were cut. If the total fits, head and tail both stay at the line
    // count and the first loop below copies everything.
    if (total > maxChars) {
        // The first lines within a quarter, the last ones within the rest.
        size_t used = 0;
        for (head = 0; head < lines.size() && used + lines[head].size() <= maxChars / 4; ++head) {
            used += lines[head].size();
        }
        // Room kept for the note about dropped lines. With maxChars 1000 the head takes up to 250
        // characters and the tail up to 686, so at least one line is dropped.
        const size_t note = 64;
        for (used = 0; tail > head && used + lines[tail - 1].size() + note <= maxChars * 3 / 4;
             --tail) {
            used += lines[tail - 1].size();
        }
    }
    std::wstring out;
    for (size_t i = 0; i < head; ++i) {
        out += lines[i];
    }
    if (head < tail) {
        out += formatMessage(L"[... %llu lines left out]\r\n",
                             {static_cast<unsigned long long>(tail - head)});
    }
    for (size_t i = std::max(head, tail); i < lines.size(); ++i) {
        out += lines[i];
    }
    return out;
}

std::wstring formatMessage(const wchar_t* format, std::initializer_list<FmtArg> args,
                           size_t maxUnits) {
    std::wstring out;
    if (format == nullptr) {
        return out;
    }
    const FmtArg* next = args.begin();
    const wchar_t* p = format;
    while (*p != L'\0') {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        const wchar_t* start = p++;
        if (*p == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        Spec spec;
        for (;; ++p) {
            if (*p == L'-') {
                spec.left = true;
            } else if (*p == L'0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        spec.width = readNumber(p);
        if (*p == L'.') {
            ++p;
            spec.hasPrecision = true;
            spec.precision = readNumber(p);
        }
        while (*p == L'l' || *p == L'h') {
            ++p;
        }
        wchar_t conv = *p;
        if (conv != L's' && conv != L'd' && conv != L'i' && conv != L'u' && conv != L'f') {
            // Not a conversion of ours: copy it as it stands.
            if (conv == L'\0') {
                // The format ended inside the conversion; p must stay on the terminator for the
                // outer loop to stop.
                out.append(start, p);
            } else {
                out.append(start, ++p);
            }
            continue;
        }
        ++p;
        if (next == args.end()) {
            continue;
        }
        // The argument is used up even when its kind does not fit, so a text given to %d does not
        // shift the arguments after it.
        const FmtArg& arg = *next++;
        switch (conv) {
            case L's':
                if (arg.kind() == FmtArg::Kind::Text) {
                    std::wstring text = arg.text();
                    if (spec.hasPrecision && text.size() > spec.precision) {
                        text.resize(spec.precision);
                    }
                    appendPadded(out, text, spec, false);
                } else if (arg.kind() == FmtArg::Kind::Real) {
                    // Numbers under %s get a default Spec, so the precision does not cut them:
                    // %.2s with 1234 writes 1234. The width still applies.
                    appendPadded(out, fixedPoint(arg.asReal(), Spec{}), spec, false);
                } else if (arg.kind() == FmtArg::Kind::Signed) {
                    appendPadded(out, signedDecimal(arg.asSigned(), Spec{}), spec, false);
                } else {
                    appendPadded(out, decimal(arg.asUnsigned(), false, Spec{}), spec, false);
                }
                break;
            case L'd':
            case L'i':
                if (arg.kind() != FmtArg::Kind::Text) {
                    // A precision turns zero padding off, as in printf: %05.3d with 7 gives two
                    // blanks and 007.
                    appendPadded(out, signedDecimal(arg.asSigned(), spec), spec,
                                 !spec.hasPrecision);
                }
                break;
            case L'u':
                if (arg.kind() != FmtArg::Kind::Text) {
                    appendPadded(out, decimal(arg.asUnsigned(), false, spec), spec,
                                 !spec.hasPrecision);
                }
                break;
            default:  // 'f'
                if (arg.kind() != FmtArg::Kind::Text) {
                    appendPadded(out, fixedPoint(arg.asReal(), spec), spec, true);
                }
                break;
        }
    }
    cutToUtf16Units(out, maxUnits);
    return out;
}

}  // namespace zavora
