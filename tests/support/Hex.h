#pragma once
// Hex helpers and small utilities shared by the tests.

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

using Bytes = std::vector<uint8_t>;

// Lower-case hex of the bytes.
std::string toHex(const void* data, size_t n);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
// Parses hex (upper or lower case, blanks ignored); aborts the test on bad input.
Bytes fromHex(const std::string& hex);
// Bytes of a string, without its terminating NUL.
Bytes bytesOf(const std::string& s);
// Appends the UTF-8 form of a code point (up to U+1FFFFF, no checks).
void appendUtf8(std::string& out, uint32_t cp);
// Deterministic pseudo-random bytes (xorshift), for seeded random tests.
Bytes randomBytes(size_t n, uint64_t seed);

// Runs a shell command and returns its standard output; `ok` says whether it
// exited with status 0.
std::string runCommand(const std::string& cmd, bool* ok = nullptr);
// Runs python3 (the Debian interpreter) with the given program text on
// standard input and returns what it printed; empty `ok` false when python is missing.
std::string runPython(const std::string& program, bool* ok = nullptr);
// True when the command is on PATH.
bool haveCommand(const std::string& name);
// The lines of a command's output, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace zvtest
