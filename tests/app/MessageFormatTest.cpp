/*
 * Checks formatMessage and shortenForLog. For conversions that C's printf handles alike, one table
 * of formats and values goes both through snprintf, by way of reference, and through
 * formatMessage, by way of ours, and the two texts must match. Where printf would be undefined or
 * differs, as with wrong or missing arguments, wide texts and length limits, the expected text is
 * written out instead.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/src/MessageFormat.h"

namespace {

using zavora::FmtArg;
using zavora::formatMessage;

// The C library's narrow printf is the reference for every conversion whose
// argument it reads the same way (numbers, and narrow texts for %s).
using Value = std::variant<int, unsigned, long long, double, std::string>;

// Turns each byte into one wide character, which is right for ASCII only; the formats and values
// passed here keep to that.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Formats one conversion at a time so that each argument reaches snprintf with
// its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string reference(const std::string& format, const std::vector<Value>& values) {
    std::string out;
    char buf[512];
    size_t next = 0;
    size_t pos = 0;
    while (pos < format.size()) {
        size_t pct = format.find('%', pos);
        if (pct == std::string::npos) {
            out += format.substr(pos);
            break;
        }
        out += format.substr(pos, pct - pos);
        if (format[pct + 1] == '%') {
            out += '%';
            pos = pct + 2;
            continue;
        }
        // The first of these letters ends the conversion, so flags, width, precision and "ll" stay
        // in spec: "%lld" is taken whole and "%02d:" yields "%02d". A new conversion letter in the
        // table must be added here as well.
        size_t end = format.find_first_of("sdiuf", pct + 1);
        std::string spec = format.substr(pct, end - pct + 1);
        // at() throws if a format asks for more values than its case lists, where snprintf would
        // read an argument that isn't there.
        const Value& v = values.at(next++);
        if (std::holds_alternative<int>(v)) {
            std::snprintf(buf, sizeof(buf), spec.c_str(), std::get<int>(v));
        } else if (std::holds_alternative<unsigned>(v)) {
            std::snprintf(buf, sizeof(buf), spec.c_str(), std::get<unsigned>(v));
        } else if (std::holds_alternative<long long>(v)) {
            std::snprintf(buf, sizeof(buf), spec.c_str(), std::get<long long>(v));
        } else if (std::holds_alternative<double>(v)) {
            std::snprintf(buf, sizeof(buf), spec.c_str(), std::get<double>(v));
        } else {
            std::snprintf(buf, sizeof(buf), spec.c_str(), std::get<std::string>(v).c_str());
        }
        out += buf;
        pos = end + 1;
    }
    return out;
}
#pragma GCC diagnostic pop

std::wstring ours(const std::string& format, const std::vector<Value>& values) {
    std::vector<std::wstring> texts;
    // With the space reserved, push_back doesn't move strings already stored, so the references
    // handed to args stay valid while the loop runs.
    texts.reserve(values.size());
    std::vector<FmtArg> args;
    for (const Value& v : values) {
        if (std::holds_alternative<int>(v)) {
            args.emplace_back(std::get<int>(v));
        } else if (std::holds_alternative<unsigned>(v)) {
            args.emplace_back(std::get<unsigned>(v));
        } else if (std::holds_alternative<long long>(v)) {
            args.emplace_back(std::get<long long>(v));
        } else if (std::holds_alternative<double>(v)) {
            args.emplace_back(std::get<double>(v));
        } else {
            texts.push_back(widen(std::get<std::string>(v)));
            args.emplace_back(texts.back());
        }
    }
    std::wstring wformat = widen(format);
    // The length of a braced list is fixed in the source, so each argument count needs its own
    // call. The default branch reads exactly four, the most a case may have.
    switch (args.size()) {
        case 0:
            return formatMessage(wformat.c_str(), {});
        case 1:
            return formatMessage(wformat.c_str(), {args[0]});
        case 2:
            return formatMessage(wformat.c_str(), {args[0], args[1]});
        case 3:
            return formatMessage(wformat.c_str(), {args[0], args[1], args[2]});
        default:
            return formatMessage(wformat.c_str(), {args[0], args[1], args[2], args[3]});
    }
}

TEST(MessageFormat, ConversionsAsTheCLibraryWritesThem) {
    struct Case {
        const char* format;
        std::vector<Value> values;
    };
    // Several rows sit on rounding edges: 0.25 is an exact tie and prints as 0.2 with one digit,
    // while 0.05 is stored slightly above its value and prints as 0.1. The smallest integers are
    // written as a subtraction because the literal 2147483648 doesn't fit in an int.
    const Case cases[] = {
        {"%02d:%02d:%02d %s", {7, 5, 59, std::string("Retrying...")}},
        {"%04d Aggiornamento 23.19", {2023}},
        {"%04d|%04d|%4d|%-4d|", {7, -7, 42, 42}},
        {"%u and %u", {0u, 4294967295u}},
        {"%d/%d MB%s", {12, 840, std::string(", 3 mins left")}},
        {"Downloading: %s (%d%%)", {std::string("setup.exe"), 50}},
        {", %.1f hrs left", {1.0}},
        {"%.1f %.1f %.1f %.1f", {0.05, 0.25, 59.96, -2.45}},
        {"%f|%.0f|%8.2f|%08.2f", {3.14159, 2.5, -1.005, 1.5}},
        {"%5s|%-5s|%.2s|", {std::string("ab"), std::string("ab"), std::string("abcdef")}},
        {"%d %i %lld", {-2147483647 - 1, 2147483647, -9223372036854775807LL - 1}},
        {"%.3d|%5.3d", {7, -7}},
        {"%%d %% 100%%", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(ours(c.format, c.values), widen(reference(c.format, c.values)));
    }
}

TEST(MessageFormat, ArgumentTextsAreNeverInterpreted) {
    // %s takes a wide text whatever the C library's wide printf would read.
    EXPECT_EQ(formatMessage(L"%s", {L"50%off.exe %d %s %n"}), L"50%off.exe %d %s %n");
    EXPECT_EQ(formatMessage(L"%s: %s", {L"caff\u00E8 \U0001F600", std::wstring(L"a%20b")}),
              L"caff\u00E8 \U0001F600: a%20b");
    // The cast is needed to pass a null text, as a bare nullptr has no character type. Null prints
    // as nothing.
    EXPECT_EQ(formatMessage(L"[%s]", {static_cast<const wchar_t*>(nullptr)}), L"[]");
}

TEST(MessageFormat, MismatchedAndMissingArgumentsAreHarmless) {
    // A text given to %d prints nothing, and a number given to %s prints in decimal. The -1 is
    // widened to 64 bits before %u reads it, hence 2^64 - 1 and not 4294967295.
    EXPECT_EQ(formatMessage(L"%d|%s|%u", {L"text", 5, -1}), L"|5|18446744073709551615");
    EXPECT_EQ(formatMessage(L"a %s b %d c", {}), L"a  b  c");
    EXPECT_EQ(formatMessage(L"%x %n %c %", {1, 2, 3}), L"%x %n %c %");
    EXPECT_EQ(formatMessage(L"%5", {1}), L"%5");
    EXPECT_EQ(formatMessage(L"%.1f", {3}), L"3.0");
    // Converting a double outside the integer's range is undefined in C++, so values are clamped
    // first: 1e30 becomes the largest 64-bit integer and -2.5 becomes 0 for %u. 59.9 loses its
    // fraction without rounding.
    EXPECT_EQ(formatMessage(L"%d %u %d %s", {1e30, -2.5, 59.9, 0.5}),
              L"9223372036854775807 0 59 0.500000");
    EXPECT_EQ(formatMessage(nullptr, {1}), L"");
}

TEST(MessageFormat, MessagesAreCutAtTheBufferSizeWithoutSplittingAPair) {
    const size_t max = zavora::kMaxMessageUnits;
    EXPECT_EQ(max, 65535u);
    std::wstring plain(70000, L'x');
    EXPECT_EQ(formatMessage(L"%s", {plain}).size(), max);
    // A pair that would end one unit beyond the limit goes as a whole.
    std::wstring pair = std::wstring(max - 1, L'x') + L"\U0001F600";
    std::wstring cut = formatMessage(L"%s", {pair});
    EXPECT_EQ(cut, std::wstring(max - 1, L'x'));
    std::wstring fits = std::wstring(max - 2, L'x') + L"\U0001F600" + L"yz";
    EXPECT_EQ(formatMessage(L"%s", {fits}), std::wstring(max - 2, L'x') + L"\U0001F600");
    EXPECT_EQ(formatMessage(L"%s", {plain}, 10), std::wstring(10, L'x'));
}

// A long value is cut with a note and the lines after it stay; a text still
// too long loses lines from its middle, never its end.
TEST(MessageFormat, LongTextsForTheLogKeepTheirEnd) {
    using zavora::shortenForLog;
    struct Case {
        std::wstring text;
        std::wstring shortened;
    };
    // The limit of 10 applies to each line without its line end. "  url: " takes 7 characters, so
    // 3 of the 13 letters stay and 10 are reported as left out.
    const Case cases[] = {
        {L"", L""},
        {L"a\r\nb\n", L"a\r\nb\n"},
        {L"  url: " + std::wstring(13, L'u') + L"\r\nToo many.\r\n",
         L"  url: uuu [... 10 more characters left out]\r\nToo many.\r\n"},
        {std::wstring(11, L'x'), L"xxxxxxxxxx [... 1 more characters left out]"},
        {std::wstring(10, L'x') + L"\n", std::wstring(10, L'x') + L"\n"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(shortenForLog(cases[i].text, 10, 1000), cases[i].shortened) << i;
    }
    // Twenty lines of 12 characters in 200: the first four (within 50) and
    // the last seven (within 150, with room for the note).
    std::wstring many;
    std::wstring expected;
    for (int i = 10; i < 30; ++i) {
        // Each line has 12 characters with its CRLF, so all twenty make 240. Keeping 4 and 7
        // leaves out 9, and a limit of exactly 240 changes nothing.
        const std::wstring line = L"line " + std::to_wstring(i) + L"...\r\n";
        many += line;
        if (i < 14 || i >= 23) {
            expected += line;
        }
        if (i == 13) {
            expected += L"[... 9 lines left out]\r\n";
        }
    }
    EXPECT_EQ(shortenForLog(many, 1000, 200), expected);
    EXPECT_EQ(shortenForLog(many, 1000, 240), many);
}

}  // namespace
