// The bzip2 container: streams packed by the bzip2 command, and the rules for
// short, empty, mislabelled and damaged containers.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "encoding/compress/ZavoraBzip2.h"
#include "support/Hex.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::Bytes;

namespace {

Bytes header(uint32_t length) {
    Bytes h = {0xE1, 0xA7, 0x94, 0xB3};
    for (int i = 0; i < 4; ++i) {
        h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    return h;
}

// Packs `data` with the bzip2 command at the given level; empty when the
// command is missing or fails.
std::string bzip2Pack(const zvtest::TempDir& tmp, const Bytes& data, int level) {
    std::string in = tmp.write("in.bin", std::string(data.begin(), data.end()));
    bool ok = false;
    std::string out =
        zvtest::runCommand("bzip2 -" + std::to_string(level) + " -c < '" + in + "'", &ok);
    return ok ? out : std::string();
}

Bytes container(uint32_t length, const std::string& stream) {
    Bytes c = header(length);
    c.insert(c.end(), stream.begin(), stream.end());
    return c;
}

bool unpack(const Bytes& c, DataBuffer& out) {
    DataBuffer in;
    EXPECT_TRUE(in.append(c.data(), static_cast<uint32_t>(c.size())));
    ZavoraBzip2 bz;
    return bz.decompressContainer(in, out);
}

Bytes bytesOf(const DataBuffer& b) { return Bytes(b.getData(), b.getData() + b.getSize()); }

// Text-like data that compresses (repeated words) mixed with random runs.
Bytes sample(size_t n, uint64_t seed) {
    Bytes r = zvtest::randomBytes(n, seed);
    static const char kWords[] = "the quick brown fox jumps over the lazy dog ";
    for (size_t i = 0; i < n; ++i) {
        if ((i / 64) % 3 != 0) {
            r[i] = static_cast<uint8_t>(kWords[i % (sizeof(kWords) - 1)]);
        }
    }
    return r;
}

class ZavoraBzip2Test : public zvtest::TempDirTest {
protected:
    void SetUp() override {
        if (!zvtest::haveCommand("bzip2")) {
            GTEST_SKIP() << "bzip2 command not installed";
        }
    }
};

}  // namespace

TEST_F(ZavoraBzip2Test, ReproducesStreamsOfTheBzip2Command) {
    const size_t sizes[] = {0, 1, 2, 100, 4095, 100000, 900001, 1048576};
    for (int level : {1, 9}) {
        for (size_t n : sizes) {
            Bytes data = sample(n, n * 7 + static_cast<size_t>(level));
            std::string stream = bzip2Pack(tmp, data, level);
            ASSERT_FALSE(stream.empty()) << "level " << level << " size " << n;
            DataBuffer out;
            ASSERT_TRUE(unpack(container(static_cast<uint32_t>(n), stream), out))
                << "level " << level << " size " << n;
            EXPECT_TRUE(bytesOf(out) == data) << "level " << level << " size " << n;
            if (n != 0) {
                // Sized once: no regrowth beyond length + 20.
                EXPECT_EQ(out.getCapacity(), n + 20);
            }
        }
    }
}

TEST_F(ZavoraBzip2Test, StoredLengthOnlySizesTheOutput) {
    Bytes data = sample(5000, 42);
    std::string stream = bzip2Pack(tmp, data, 9);
    ASSERT_FALSE(stream.empty());
    struct Case {
        uint32_t length;
        bool ok;
    };
    const Case cases[] = {
        {5000, true},   // exact
        {4980, true},   // data fills exactly length + 20
        {4979, false},  // data is length + 21: too long
        {100, false},   // far too short
        {9000, true},   // data shorter than the length is accepted
    };
    for (const Case& c : cases) {
        DataBuffer out;
        ASSERT_TRUE(out.appendStr("old"));
        bool ok = unpack(container(c.length, stream), out);
        EXPECT_EQ(ok, c.ok) << "length " << c.length;
        if (c.ok) {
            EXPECT_TRUE(bytesOf(out) == data);
        } else {
            EXPECT_EQ(out.getSize(), 0u) << "length " << c.length;
        }
    }
}

TEST_F(ZavoraBzip2Test, RejectsDamagedStreams) {
    Bytes data = sample(20000, 7);
    std::string stream = bzip2Pack(tmp, data, 9);
    ASSERT_GT(stream.size(), 40u);
    // "BZh9", the block magic 31 41 59 26 53 59, then the block CRC at 10-13.
    ASSERT_EQ(zvtest::toHex(stream.data() + 4, 6), "314159265359");
    for (size_t pos : {size_t(10), size_t(13), stream.size() / 2, stream.size() - 5}) {
        std::string bad = stream;
        bad[pos] = static_cast<char>(bad[pos] ^ 0x10);
        DataBuffer out;
        EXPECT_FALSE(unpack(container(20000, bad), out)) << "flip at " << pos;
        EXPECT_EQ(out.getSize(), 0u);
    }
    // A stream cut short never reaches its end-of-stream marker.
    DataBuffer out;
    EXPECT_FALSE(unpack(container(20000, stream.substr(0, stream.size() - 6)), out));
    EXPECT_EQ(out.getSize(), 0u);
    // Bytes after the end of the stream are ignored.
    EXPECT_TRUE(unpack(container(20000, stream + "trailing"), out));
    EXPECT_TRUE(bytesOf(out) == data);
}

TEST(ZavoraBzip2Container, HeaderRules) {
    DataBuffer out;
    ASSERT_TRUE(out.appendStr("keep"));
    // Length 0: empty output, true.
    EXPECT_TRUE(unpack(header(0), out));
    EXPECT_EQ(out.getSize(), 0u);
    // Seven bytes: empty output, true.
    ASSERT_TRUE(out.appendStr("keep"));
    EXPECT_TRUE(unpack(Bytes{0xE1, 0xA7, 0x94, 0xB3, 1, 0, 0}, out));
    EXPECT_EQ(out.getSize(), 0u);
    // Wrong magic: false, output untouched.
    ASSERT_TRUE(out.appendStr("keep"));
    Bytes wrong = header(10);
    wrong[3] = 0xB4;
    wrong.insert(wrong.end(), {'B', 'Z', 'h', '9'});
    EXPECT_FALSE(unpack(wrong, out));
    EXPECT_EQ(bytesOf(out), zvtest::bytesOf("keep"));
    // A header announcing data but carrying no stream.
    EXPECT_FALSE(unpack(header(10), out));
    EXPECT_EQ(out.getSize(), 0u);
    // A stated length above 16 MiB sizes no buffer: false before the stream
    // is read.
    for (uint32_t length : {(16u << 20) + 1, 0xF0F0F0F0u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(out.appendStr("keep"));
        Bytes big = header(length);
        big.insert(big.end(), {'B', 'Z', 'h', '9'});
        EXPECT_FALSE(unpack(big, out)) << length;
        EXPECT_EQ(out.getSize(), 0u);
    }
}

TEST_F(ZavoraBzip2Test, MutatedContainersFailCleanly) {
    Bytes data = sample(3000, 3);
    std::string stream = bzip2Pack(tmp, data, 1);
    ASSERT_FALSE(stream.empty());
    Bytes good = container(3000, stream);
    for (size_t bit = 0; bit < good.size() * 8; bit += 7) {
        Bytes bad = good;
        bad[bit / 8] = static_cast<uint8_t>(bad[bit / 8] ^ (1u << (bit % 8)));
        DataBuffer out;
        if (unpack(bad, out)) {
            EXPECT_LE(out.getSize(), 3020u);
        }
    }
    for (size_t n = 0; n < good.size(); n += 13) {
        DataBuffer out;
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        if (unpack(cut, out)) {
            EXPECT_LT(n, 8u);  // only a header shorter than 8 bytes succeeds
        }
    }
}
