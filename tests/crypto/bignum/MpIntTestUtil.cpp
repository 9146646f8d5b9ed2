/*
 * Moves numbers between hex text and the 28-bit digits of an mp_int, draws repeatable test
 * numbers, and checks result lines against python. A differential test draws operands from
 * NumberSource, passes the lists to pythonEval, which puts them into one python program, and gives
 * both sets of lines to expectSame. Cases and lines are matched by index, so their order must stay
 * the same throughout. The generator's state moves on with each draw, so adding or reordering
 * draws changes the numbers that follow.
 */
#include "crypto/bignum/MpIntTestUtil.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/Hex.h"

using zavora::mp_int;

namespace zvtest {

namespace {

int nibbleValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Walks the text from its last character, placing each nibble at bit position 0, 4, 8 and so on.
// Empty text gives zero.
void setHex(mp_int& a, const std::string& hex) {
    size_t start = 0;
    bool negative = false;
    if (!hex.empty() && hex[0] == '-') {
        negative = true;
        start = 1;
    }
    size_t nibbles = hex.size() - start;
    // Rounds the bits up to whole digits and adds one: 8 nibbles are 32 bits, (32 + 27) / 28 = 2,
    // so 3 digits. clamp() below takes the unused top digits off again.
    int digitsNeeded = static_cast<int>((nibbles * 4 + 27) / 28) + 1;
    // The loop ORs nibbles in, so it relies on the digits being zero here.
    a.setZero();
    ASSERT_TRUE(a.growTo(digitsNeeded));
    int bit = 0;
    for (size_t i = hex.size(); i > start; --i, bit += 4) {
        int v = nibbleValue(hex[i - 1]);
        // A failed assertion returns from setHex alone; the caller carries on unless it checks for
        // the failure.
        ASSERT_GE(v, 0) << "bad hex " << hex;
        int d = bit / 28;
        int shift = bit % 28;
        a.digits[d] |= (static_cast<uint32_t>(v) << shift) & mp_int::DigitMask;
        if (shift > 24) {
            a.digits[d + 1] |= static_cast<uint32_t>(v) >> (28 - shift);
        }
    }
    a.used = digitsNeeded;
    a.clamp();
    // Tested after clamp(), so that "-0" does not become a negative zero.
    if (a.used > 0 && negative) {
        a.sign = 1;
    }
}

std::string hexOf(const mp_int& a) {
    if (a.used == 0) {
        return "0";
    }
    static const char* kHex = "0123456789abcdef";
    std::string out;
    int bits = a.bitCount();
    // Rounding the bit count up to nibbles means no leading zero is printed: 29 bits give 8
    // nibbles, the top one taken from digit 1 at shift 0.
    int nibbles = (bits + 3) / 4;
    for (int n = nibbles - 1; n >= 0; --n) {
        int bit = n * 4;
        int d = bit / 28;
        int shift = bit % 28;
        uint32_t v = a.digitAt(d) >> shift;
        if (shift > 24) {
            v |= a.digitAt(d + 1) << (28 - shift);
        }
        out += kHex[v & 15];
    }
    return (a.sign == 1 ? "-" : "") + out;
}

// A state of zero would stay zero, as each step XORs the state with a shift of itself; the
// constructor's + 1 turns seed 0 into state 1.
uint64_t NumberSource::next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
}

std::string NumberSource::hexDigits(int digitCount, bool signed_) {
    mp_int a;
    if (digitCount <= 0) {
        return "0";
    }
    EXPECT_TRUE(a.growTo(digitCount));
    // Drawn once per number: style 0 fills it with ones, style 1 swaps about half the digits for
    // full or empty ones, and 2 to 7 leave them random.
    int style = static_cast<int>(next() % 8);
    for (int i = 0; i < digitCount; ++i) {
        uint32_t d = static_cast<uint32_t>(next()) & mp_int::DigitMask;
        if (style == 0) {
            d = mp_int::DigitMask;  // all ones
        } else if (style == 1 && (next() & 1) != 0) {
            d = (next() & 1) != 0 ? mp_int::DigitMask : 0;  // mixed runs
        }
        a.digits[i] = d;
    }
    // A zero top digit would make the number shorter than asked. The replacement lies between 1
    // and DigitMask, so it still fits a digit.
    if (a.digits[digitCount - 1] == 0) {
        a.digits[digitCount - 1] = 1 + static_cast<uint32_t>(next() % mp_int::DigitMask);
    }
    a.used = digitCount;
    // The sign costs a draw only when signed_ is set, so the flag also shifts the later numbers.
    if (signed_ && (next() & 1) != 0) {
        a.sign = 1;
    }
    return hexOf(a);
}

std::string NumberSource::hexBits(int bits) {
    if (bits <= 0) {
        return "0";
    }
    int nibbles = (bits + 3) / 4;
    std::string s;
    for (int i = 0; i < nibbles; ++i) {
        s += "0123456789abcdef"[next() & 15];
    }
    // The top nibble holds 1 to 4 bits, its highest one forced on. For 10 bits there are 3 nibbles
    // and topBits is 2, so top is 2 or 3 and the value lies in 0x200 to 0x3ff.
    int topBits = bits - (nibbles - 1) * 4;
    int top = (1 << (topBits - 1)) | static_cast<int>(next() & ((1u << (topBits - 1)) - 1));
    s[0] = "0123456789abcdef"[top];
    return s;
}

void expectSame(const std::vector<std::vector<std::string>>& cases,
                const std::vector<std::string>& ours, const std::vector<std::string>& python,
                const char* what) {
    // The loop indexes all three vectors by case, so unequal sizes must stop here.
    ASSERT_EQ(ours.size(), cases.size());
    ASSERT_EQ(python.size(), cases.size());
    int bad = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (ours[i] != python[i]) {
            // Differences past the third are still counted for the final message, just not
            // printed.
            if (++bad <= 3) {
                std::string ops;
                for (const auto& h : cases[i]) {
                    ops += (ops.empty() ? "" : ", ") + h.substr(0, 80);
                }
                ADD_FAILURE() << what << " case " << i << " (" << ops
                              << ")\n  ours:   " << ours[i].substr(0, 200)
                              << "\n  python: " << python[i].substr(0, 200);
            }
        }
    }
    EXPECT_EQ(bad, 0) << what << ": " << bad << " of " << cases.size() << " differ";
}

std::vector<std::string> pythonEval(const std::vector<std::vector<std::string>>& cases,
                                    const std::string& expr, const std::string& prelude) {
    std::ostringstream prog;
    prog << "import sys\n"
            "def X(v):\n"
            "    return ('-' if v < 0 else '') + format(abs(v), 'x')\n"
         << prelude << "\nC = [\n";
    for (const auto& c : cases) {
        prog << "(";
        for (const auto& h : c) {
            // The comma after each operand makes a one-operand case a tuple; without it python
            // would see a plain string and loop over its characters. Operands go in unescaped, so
            // they must be plain hex.
            prog << "'" << h << "',";
        }
        prog << "),\n";
    }
    prog << "]\nout = []\nfor c in C:\n    a = [int(s, 16) for s in c]\n    out.append(str(" << expr
         << "))\nsys.stdout.write('\\n'.join(out) + '\\n')\n";
    bool ok = false;
    std::string text = runPython(prog.str(), &ok);
    EXPECT_TRUE(ok) << "python failed";
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), cases.size());
    // Callers index by case, so missing lines become empty strings and show up as differences.
    lines.resize(cases.size());
    return lines;
}

}  // namespace zvtest
