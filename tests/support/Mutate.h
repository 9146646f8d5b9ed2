#pragma once
// Deterministic mutations of a text, for the robustness tests of parsers.

#include <cstddef>
#include <string>

namespace zvtest {

// Calls fn with each text made from base by flipping one bit of one byte:
// every bit of every byte, in order.
template <typename Fn>
void forEachBitFlip(const std::string& base, Fn fn) {
    for (size_t i = 0; i < base.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string m = base;
            m[i] = static_cast<char>(m[i] ^ (1 << bit));
            fn(m);
        }
    }
}

// Calls fn with every prefix of base, from the empty text to base itself.
template <typename Fn>
void forEachTruncation(const std::string& base, Fn fn) {
    for (size_t n = 0; n <= base.size(); ++n) {
        fn(base.substr(0, n));
    }
}

}  // namespace zvtest
