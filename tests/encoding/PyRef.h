#pragma once
// Python as a reference for the encoding tests: evaluates one expression per
// input buffer in a single python run.

#include <sstream>
#include <string>
#include <vector>

#include "support/Hex.h"

namespace zvtest {

// Seeded random buffers of 0 to 300 bytes (all the lengths 0 to 8, then
// random lengths), the same on every run.
inline std::vector<Bytes> seededBuffers(uint64_t seed, size_t count = 60) {
    std::vector<Bytes> out;
    for (size_t n = 0; n <= 8; ++n) {
        out.push_back(randomBytes(n, seed + n));
    }
    Bytes lengths = randomBytes(count * 2, seed ^ 0x5eed);
    for (size_t i = 0; out.size() < count; ++i) {
        size_t n = (lengths[2 * i] | (lengths[2 * i + 1] << 8)) % 301;
        out.push_back(randomBytes(n, seed * 31 + i));
    }
    return out;
}

// For each input, binds `b` to its bytes, evaluates `expr` (bytes or str, a
// str taken as latin-1) after `prelude`, and returns the results as lower-case
// hex, one per input. `ok` is false when python is missing or failed.
inline std::vector<std::string> pyEach(const std::vector<Bytes>& inputs, const std::string& prelude,
                                       const std::string& expr, bool* ok) {
    std::ostringstream prog;
    prog << "import sys\n" << prelude << "\ndata = [\n";
    for (const Bytes& b : inputs) {
        prog << "'" << toHex(b) << "',\n";
    }
    prog << "]\nfor h in data:\n    b = bytes.fromhex(h)\n    r = " << expr << "\n"
         << "    if isinstance(r, str):\n        r = r.encode('latin-1')\n"
         << "    print(r.hex())\n";
    bool ran = false;
    std::string out = runPython(prog.str(), &ran);
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    *ok = ran && lines.size() == inputs.size();
    return lines;
}

}  // namespace zvtest
