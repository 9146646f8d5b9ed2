#pragma once
// Helpers of the big-integer tests: hex text in and out built straight on the digit array (so
// that they do not depend on the conversions under test), seeded random numbers of a chosen
// digit count, and a batch evaluator that asks python for the expected results.

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/bignum/mp_int.h"

namespace zvtest {

// Sets a from lower- or upper-case hex with an optional leading '-'.
void setHex(zavora::mp_int& a, const std::string& hex);
// Lower-case hex of a with a leading '-' when negative, "0" for zero (python's format).
std::string hexOf(const zavora::mp_int& a);

// Seeded xorshift generator of test numbers.
class NumberSource {
public:
    explicit NumberSource(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next();
    // Hex of a number with exactly `digitCount` 28-bit digits (top digit non-zero); negative
    // with probability 1/2 when `signed_` is true. Every few numbers has runs of all-one or
    // all-zero digits, which exercise carries and the division estimate's corner cases.
    std::string hexDigits(int digitCount, bool signed_);
    // Hex of a number with exactly `bits` bits (non-negative).
    std::string hexBits(int bits);

private:
    uint64_t state_;
};

// Evaluates `expr` in python for each case (a list of hex operands bound to a[0], a[1], ...)
// and returns one line per case. Helpers available to expr: X(v) gives hex like hexOf.
std::vector<std::string> pythonEval(const std::vector<std::vector<std::string>>& cases,
                                    const std::string& expr, const std::string& prelude = "");

// Compares our result lines with python's, one per case, reporting the first few differences
// with their operands.
void expectSame(const std::vector<std::vector<std::string>>& cases,
                const std::vector<std::string>& ours, const std::vector<std::string>& python,
                const char* what);

}  // namespace zvtest
