/*
 * Converts test data between bytes, hex, UTF-8 and PEM, makes repeatable random bytes, and runs
 * external commands. runPython and haveCommand both go through runCommand, which captures standard
 * output and reports success by exit status. Bad hex input is recorded as a gtest failure where it
 * is found.
 */
#include "support/Hex.h"
#include "support/Pem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zvtest {

std::string toHex(const void* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// The lead byte carries the length mark and the top bits, and later bytes carry six bits each:
// U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. For "4f" it is 4, then 4 * 16 + 15
    // gives 79. Separators leave it alone, so they may even split a pair.
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':') continue;
        int v = hexVal(c);
        if (v < 0) {
            ADD_FAILURE() << "bad hex digit in " << hex;
            return out;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit left without a partner adds no byte to the result.
    if (hi >= 0) ADD_FAILURE() << "odd hex length: " << hex;
    return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes randomBytes(size_t n, uint64_t seed) {
    // An xorshift state of 0 would stay 0 for good; the added constant keeps seed 0 from producing
    // it.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

std::string runCommand(const std::string& cmd, bool* ok) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        if (ok) *ok = false;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    // A nonzero exit, death by a signal and a failed pclose all give false.
    if (ok) *ok = (rc == 0);
    return out;
}

bool haveCommand(const std::string& name) {
    bool ok = false;
    runCommand("command -v " + name + " >/dev/null 2>&1", &ok);
    return ok;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string runPython(const std::string& program, bool* ok) {
    const char* py = "/usr/bin/python3";
    std::ifstream probe(py);
    if (!probe) {
        if (ok) *ok = false;
        return {};
    }
    // mkstemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/zvpyXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        if (ok) *ok = false;
        return {};
    }
    FILE* f = fdopen(fd, "w");
    fwrite(program.data(), 1, program.size(), f);
    // Closing flushes the program text to disk before python opens the file. Using a file also
    // spares the text any shell quoting.
    fclose(f);
    std::string out = runCommand(std::string(py) + " " + tmpl, ok);
    std::remove(tmpl);
    return out;
}

std::string pemOf(const std::string& label, const Bytes& der) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (size_t i = 0; i < der.size(); i += 3) {
        // The last group may have one or two bytes; missing ones count as zero bits, and "=" fills
        // the places past n. The single byte 0x4D gives indexes 19 and 16, so "TQ==".
        const size_t n = der.size() - i < 3 ? der.size() - i : 3;
        uint32_t v = static_cast<uint32_t>(der[i]) << 16;
        v |= n > 1 ? static_cast<uint32_t>(der[i + 1]) << 8 : 0;
        v |= n > 2 ? der[i + 2] : 0;
        for (size_t k = 0; k < 4; ++k) {
            body += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
    }
    std::string out = "-----BEGIN " + label + "-----\n";
    // PEM bodies are broken into lines of 64 characters; the last may be shorter.
    for (size_t i = 0; i < body.size(); i += 64) {
        out += body.substr(i, 64) + "\n";
    }
    return out + "-----END " + label + "-----\n";
}

}  // namespace zvtest
