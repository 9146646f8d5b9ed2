#pragma once
// Helpers shared by the MIME header tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/text/StringBuffer.h"
#include "http/mime/MimeHeader.h"
#include "support/Hex.h"

namespace zvtest {

inline std::string str(const zavora::StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}

// (name, value) of every field in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

inline Fields fieldsOf(const zavora::MimeHeader& h) {
    Fields out;
    for (int32_t i = 0; i < h.getNumFields(); ++i) {
        zavora::StringBuffer n;
        zavora::StringBuffer v;
        EXPECT_TRUE(h.getFieldName(i, n));
        EXPECT_TRUE(h.getFieldValue(i, v));
        out.emplace_back(str(n), str(v));
    }
    return out;
}

// Seeded choices for the generated cases, the same on every run.
class SeededPicker {
public:
    explicit SeededPicker(uint64_t seed) : m_rand(randomBytes(400000, seed)) {}

    // A number below n.
    uint32_t next(uint32_t n) {
        uint32_t v = m_rand[m_pos % m_rand.size()] | (m_rand[(m_pos + 1) % m_rand.size()] << 8);
        m_pos += 2;
        return v % n;
    }

private:
    Bytes m_rand;
    size_t m_pos = 0;
};

}  // namespace zvtest
