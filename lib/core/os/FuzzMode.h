#pragma once
// Deterministic fuzz mode.
//
// Only a build configured with ZV_FUZZ_DETERMINISTIC (the fuzz preset, which
// builds no tests and ships nothing) compiles this in. There every random
// byte of the library comes from one fixed stream instead of the kernel and
// the generator, and the wall clock stands still, so that an input replays to
// the same handshake bytes and the same certificate-validity decisions every
// time. No other build has these declarations, and none of it must ever reach
// a program that protects anything.
//
// fuzzCapWork is declared in every build: the key derivations pass the
// iteration or round counts they read from a file through it. Only the fuzz
// build caps them (so that a hostile count of two billion does not stall one
// input); elsewhere it returns the count unchanged.

#include <cstdint>

namespace zavora::os {

#ifdef ZV_FUZZ_DETERMINISTIC
// The largest iteration or round count the fuzz build runs.
constexpr int64_t kFuzzMaxWork = 16;
#endif

template <typename T>
constexpr T fuzzCapWork(T count) {
#ifdef ZV_FUZZ_DETERMINISTIC
    return count > static_cast<T>(kFuzzMaxWork) ? static_cast<T>(kFuzzMaxWork) : count;
#else
    return count;
#endif
}

}  // namespace zavora::os

#ifdef ZV_FUZZ_DETERMINISTIC

namespace zavora::os {

// The wall-clock time of the fuzz build: 2026-06-01 00:00:00 UTC.
constexpr int64_t kFuzzFixedUnixSeconds = 1780272000;

// Restarts the fixed random stream; a fuzz target calls it before each input.
void fuzzResetDeterminism();

}  // namespace zavora::os

#endif  // ZV_FUZZ_DETERMINISTIC
