// Block padding schemes and the TLS padding check of DataBuffer.

#include <gtest/gtest.h>

#include <vector>

#include "core/buffer/DataBuffer.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

void fill(DataBuffer& db, const std::string& hex) {
    db.clear();
    Bytes b = fromHex(hex);
    (void)db.append(b.data(), static_cast<uint32_t>(b.size()));
}

struct AppendCase {
    int scheme;
    uint32_t block;  // argument: 8 means 8, anything else 16
    uint32_t size;
    uint32_t expectedCount;
    const char* tailHex;  // expected appended bytes for the fixed schemes
};

TEST(PaddingTest, AppendPaddingSchemes) {
    const AppendCase cases[] = {
        {0, 16, 16, 16, "10101010101010101010101010101010"},
        {0, 16, 15, 1, "01"},
        {0, 7, 3, 13, "0d0d0d0d0d0d0d0d0d0d0d0d0d"},
        {0, 8, 5, 3, "030303"},
        {0, 8, 0, 8, "0808080808080808"},
        {3, 8, 8, 0, ""},
        {3, 8, 5, 3, "000000"},
        {4, 16, 10, 6, "202020202020"},
        {4, 16, 32, 0, ""},
        {9, 16, 5, 0, ""},
        {-1, 16, 5, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.scheme) + "/" + std::to_string(c.size));
        DataBuffer db;
        (void)db.appendByteN(0xEE, c.size);
        EXPECT_EQ(db.appendPadding(c.scheme, c.block), c.expectedCount);
        EXPECT_EQ(db.getSize(), c.size + c.expectedCount);
        EXPECT_EQ(toHex(db.getData() + c.size, c.expectedCount), c.tailHex);
    }
}

TEST(PaddingTest, RandomSchemesEndWithTheirCount) {
    for (uint32_t size : {0u, 1u, 15u, 16u, 17u}) {
        DataBuffer one;
        (void)one.appendByteN(1, size);
        uint32_t n = one.appendPadding(1, 16);
        EXPECT_EQ(n, 16 - size % 16);
        EXPECT_EQ(one.lastByte(), n);
        EXPECT_TRUE(one.unpad(1, 16));
        EXPECT_EQ(one.getSize(), size);

        DataBuffer two;
        (void)two.appendByteN(1, size);
        uint32_t m = two.appendPadding(2, 16);
        EXPECT_EQ(m, size % 16 == 0 ? 0 : 16 - size % 16);
        EXPECT_EQ(two.getSize() % 16, 0u);
    }
    // Random bytes are random: two long paddings differ.
    DataBuffer a, b;
    (void)a.appendByte(0);
    (void)b.appendByte(0);
    a.appendPadding(2, 16);
    b.appendPadding(2, 16);
    EXPECT_NE(hexOf(a), hexOf(b));
}

struct UnpadCase {
    int scheme;
    uint32_t block;
    const char* before;
    const char* after;
};

TEST(PaddingTest, UnpadRemovesOnlyWellFormedPadding) {
    const UnpadCase cases[] = {
        {0, 16, "aabb0203", "aabb0203"},  // 02 03: the count's bytes differ
        {0, 16, "aabb030303", "aabb"},    // removed
        {0, 16, "aa01", "aa"},
        {0, 16, "aabb11", "aabb11"},  // 17 > block
        {0, 16, "aa00", "aa00"},      // 0 is no padding
        {0, 16, "0505", "0505"},      // longer than the buffer
        {0, 8, "aa0909090909090909", "aa0909090909090909"},
        {1, 16, "aabbcc03", "aa"},    // scheme 1 checks only the count
        {1, 16, "aa05", ""},          // at most the whole length
        {3, 16, "aa0000", "aa0000"},  // schemes 2-4 remove nothing
        {2, 16, "aa01", "aa01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        DataBuffer db;
        fill(db, c.before);
        EXPECT_TRUE(db.unpad(c.scheme, c.block));
        EXPECT_EQ(hexOf(db), c.after);
    }
}

struct TlsCase {
    const char* hex;
    bool ok;
    const char* message;
};

TEST(PaddingTest, CheckTlsPadding) {
    const TlsCase cases[] = {
        {"aa0101", true, ""},
        {"aa0201", false, "error: incorrect padding byte value."},
        {"00", true, ""},
        {"030303", false, "error: data buffer not large enough for indicated padding."},
        {"ff030303", false, "error: incorrect padding byte value."},
        {"03030303", true, ""},
        {"", false, "error: size is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        DataBuffer db;
        fill(db, c.hex);
        RecordingLog log;
        EXPECT_EQ(db.checkTlsPadding(log), c.ok);
        EXPECT_EQ(log.text(), c.message);
        EXPECT_EQ(hexOf(db), toHex(fromHex(c.hex)));
    }
}

// The verdicts and messages of the straightforward check (stop at the first
// wrong byte), kept here as the reference for the constant-time one.
std::string referenceTlsPadding(const std::vector<uint8_t>& rec) {
    const uint32_t pad = rec.back();
    if (pad == 0) {
        return "";
    }
    if (rec.size() < pad + 1) {
        return "error: data buffer not large enough for indicated padding.";
    }
    for (size_t i = rec.size() - 1 - pad; i < rec.size() - 1; ++i) {
        if (rec[i] != pad) {
            return "error: incorrect padding byte value.";
        }
    }
    return "";
}

// Records of many lengths, padding lengths and positions of one wrong byte
// (inside the padding, just before it, or none): the same verdict and message
// as the reference, and the record unchanged.
TEST(PaddingTest, CheckTlsPaddingAgreesWithTheEarlyExitCheck) {
    size_t checked = 0;
    for (uint32_t size : {1u, 2u, 3u, 16u, 17u, 64u, 255u, 256u, 257u, 300u}) {
        for (uint32_t pad : {0u, 1u, 2u, 3u, 15u, 16u, 63u, 127u, 128u, 254u, 255u}) {
            for (uint32_t wrongAt = 0; wrongAt <= pad + 1 && wrongAt < size; ++wrongAt) {
                // wrongAt 0: no wrong byte; k: the k-th byte before the last.
                std::vector<uint8_t> rec(size, 0xA5);
                for (uint32_t k = 1; k <= pad && k < size; ++k) {
                    rec[size - 1 - k] = static_cast<uint8_t>(pad);
                }
                rec[size - 1] = static_cast<uint8_t>(pad);
                if (wrongAt != 0) {
                    rec[size - 1 - wrongAt] ^= 0x40;
                }
                DataBuffer db;
                ASSERT_TRUE(db.append(rec.data(), size));
                RecordingLog log;
                const std::string want = referenceTlsPadding(rec);
                EXPECT_EQ(db.checkTlsPadding(log), want.empty())
                    << size << " " << pad << " " << wrongAt;
                EXPECT_EQ(log.text(), want) << size << " " << pad << " " << wrongAt;
                EXPECT_EQ(db.getSize(), size);
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 4000u);
}

}  // namespace
