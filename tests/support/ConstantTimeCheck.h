#pragma once
// What the constant-time check programs share (they run under valgrind's memcheck, see
// zv_add_consttime_test in cmake/ZvHelpers.cmake): the count of their failed value checks and
// a fixed stream of test values. Header only: those programs link no test library.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace zvtest {

// The value checks of one program: each failed one is printed ("FAILED: " and the message on
// stderr) and counted.
class CheckCount {
public:
    __attribute__((format(printf, 3, 4))) void expect(bool cond, const char* format, ...) {
        if (cond) {
            return;
        }
        std::va_list args;
        va_start(args, format);
        std::fputs("FAILED: ", stderr);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        va_end(args);
        ++failures_;
    }

    bool allPassed() const { return failures_ == 0; }

    // Prints "<what> ok" or "<what> wrong" and gives the exit status (0 or 1).
    int finish(const char* what = "values") const {
        std::printf("%s %s\n", what, allPassed() ? "ok" : "wrong");
        return allPassed() ? 0 : 1;
    }

private:
    int failures_ = 0;
};

// One xorshift64 step (shifts 13, 7, 17) of state, which must not be 0: test values, the same
// on every run.
inline uint64_t xorshift64(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace zvtest
