#pragma once
// A bounded wait for a condition that another thread brings about: what a
// test does instead of sleeping for a guessed time and then asserting.

#include <chrono>
#include <cstdint>
#include <thread>

namespace zvtest {

// Milliseconds of a steady clock (for measuring the tests themselves).
inline int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls `pred` every millisecond until it holds or `limit` passed; the result
// is pred's last answer.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zvtest
