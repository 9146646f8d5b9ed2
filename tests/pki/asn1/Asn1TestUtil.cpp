/*
 * Wraps library calls so that a test gets plain strings, nodes and bytes to compare. Failures come
 * back as ordinary values instead of stopping the test.
 */
#include "pki/asn1/Asn1TestUtil.h"

#include <fstream>
#include <iterator>

#include "core/log/LogNull.h"
#include "support/TestPaths.h"

namespace zvtest {

std::string derHex(zavora::Asn1* node, bool keepIndefinite) {
    zavora::DataBuffer out;
    zavora::LogNull log;
    // A null node is accepted, so a failed decode can be passed straight in and shows up as a
    // mismatch.
    if (node == nullptr || !node->encodeToDer(out, keepIndefinite, log)) {
        return "ERROR";
    }
    return hexOfDb(out);
}

zavora::Asn1* decodeHex(const std::string& hex, uint32_t* consumed) {
    Bytes b = fromHex(hex);
    zavora::LogNull log;
    uint32_t n = 0;
    zavora::Asn1* node = zavora::DecodeToAsn(b.data(), static_cast<uint32_t>(b.size()), n, log);
    if (consumed != nullptr) {
        *consumed = n;
    }
    return node;
}

std::vector<std::string> errorLines(const RecordingLog& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines) {
        if (l.rfind("error: ", 0) == 0) {
            out.push_back(l.substr(7));
        }
    }
    return out;
}

Bytes fixture(const std::string& name) {
    std::ifstream f(zvtest::testDataDir() + "/pki/asn1/" + name, std::ios::binary);
    // A file that cannot be opened gives an empty vector, so callers check for that.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace zvtest
