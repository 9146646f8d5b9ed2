// The global random source and the Fortuna generator.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/Entropy.h"
#include "core/text/StringBuffer.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrngFortuna.h"
#include "crypto/random/zvPrngR250.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

Bytes draw(uint32_t n) {
    DataBuffer out;
    EXPECT_TRUE(genRandomBytes(n, out));
    return Bytes(out.getData(), out.getData() + out.getSize());
}

TEST(RandomSourceTest, EntryPointsAppendTheirCounts) {
    DataBuffer out;
    (void)out.append("ab", 2);
    ASSERT_TRUE(genRandomBytes(5, out));
    EXPECT_EQ(out.getSize(), 7u);
    EXPECT_TRUE(out.beginsWith("ab", 2));
    ASSERT_TRUE(genRandomBytes(0, out));
    EXPECT_EQ(out.getSize(), 7u);
    RecordingLog log;
    ASSERT_TRUE(genRandomBytesLogged(100, out, log));
    EXPECT_EQ(out.getSize(), 107u);
    EXPECT_EQ(log.text(), "");

    uint8_t buf[3] = {0, 0, 0};
    EXPECT_FALSE(genRandomFill(3, nullptr));
    EXPECT_TRUE(genRandomFill(0, buf));
    EXPECT_TRUE(genRandomFill(3, buf));

    DataBuffer nz;
    (void)nz.append("x", 1);
    ASSERT_TRUE(genRandomNonZeroBytes(3001, nz, log));
    ASSERT_EQ(nz.getSize(), 3002u);
    for (uint32_t i = 0; i < nz.getSize(); ++i) {
        ASSERT_NE(nz.getData()[i], 0) << i;
    }
}

TEST(RandomSourceTest, OutputsDoNotRepeatAndLookUniform) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(seen.insert(toHex(draw(16))).second);
    }
    // Bit balance over 64 KiB: far inside any bound a broken generator
    // (constant, counter, zero) would break.
    Bytes big = draw(65536);
    uint64_t ones = 0;
    for (uint8_t b : big) {
        ones += static_cast<uint64_t>(__builtin_popcount(b));
    }
    EXPECT_NEAR(static_cast<double>(ones) / (65536.0 * 8), 0.5, 0.01);
}

TEST(RandomSourceTest, IntegersInRange) {
    EXPECT_EQ(randomIntInRange(7, 7), 7u);
    EXPECT_EQ(randomIntInRange(9, 3), 3u);
    std::set<uint32_t> values;
    for (int i = 0; i < 2000; ++i) {
        uint32_t v = randomIntInRange(10, 15);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 15u);
        values.insert(v);
    }
    EXPECT_EQ(values.size(), 6u);
    uint32_t a = randomUint32();
    uint32_t b = randomUint32();
    uint32_t c = randomUint32();
    EXPECT_FALSE(a == b && b == c);
}

TEST(RandomSourceTest, UniqueIdsCountAndWrapPastZero) {
    uint32_t first = nextUniqueId();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(nextUniqueId(), first + 1);
    EXPECT_EQ(nextUniqueId(), first + 2);
    randomSourceSetNextUniqueIdForTest(0xFFFFFFFFu);
    EXPECT_EQ(nextUniqueId(), 0xFFFFFFFFu);
    EXPECT_EQ(nextUniqueId(), 1u);
    EXPECT_EQ(nextUniqueId(), 2u);
}

TEST(RandomSourceTest, ReseedAndImportAddEntropyWithoutReplacingTheState) {
    // The same seed twice must not bring the generator back to the same
    // state: seeds are mixed in, never substituted.
    DataBuffer seed;
    (void)seed.appendByteN(0x42, 32);
    ASSERT_TRUE(randomSourceReseed(seed));
    Bytes a = draw(32);
    ASSERT_TRUE(randomSourceReseed(seed));
    Bytes b = draw(32);
    EXPECT_NE(toHex(a), toHex(b));

    StringBuffer exported;
    ASSERT_TRUE(randomSourceExportEntropy(exported));
    EXPECT_EQ(exported.getSize(), 44u);
    RecordingLog log;
    ASSERT_TRUE(randomSourceImportEntropy(exported, log));
    EXPECT_EQ(log.text(), "");
    // An empty seed draws system entropy.
    DataBuffer empty;
    EXPECT_TRUE(randomSourceReseed(empty));

    // A generator object without a state of its own feeds the same source.
    _zvPrngR250 r;
    LogNull quiet;
    EXPECT_TRUE(r.prngInitialize(quiet));
    EXPECT_TRUE(r.prngAddEntropy(seed.getData(), 32, quiet));
    EXPECT_TRUE(r.prngReseed(quiet));
    DataBuffer out;
    EXPECT_TRUE(r.genRandom(20, out, quiet));
    EXPECT_EQ(out.getSize(), 20u);
}

TEST(RandomSourceTest, ForkedChildDrawsOtherBytesThanItsParent) {
    // The child writes what it draws to a file; the parent then draws from
    // the state the child inherited: without a reseed in the child the two
    // would be equal.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    std::string path = dir.file("child.hex");
    (void)draw(16);
    EXPECT_EXIT(
        {
            std::ofstream f(path);
            f << toHex(draw(32));
            f.close();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string childHex = TempDir::read(path);
    ASSERT_EQ(childHex.size(), 64u);
    EXPECT_NE(childHex, toHex(draw(32)));
}

// At 64 consecutive fork points (one more parent draw before each), three
// children forked from the same state and the parent's next draw give four
// different 64-byte outputs: a child never draws from what it inherited.
TEST(RandomSourceForkTest, ChildrenAndParentNeverShareOutput) {
    auto child = [] { return toHex(draw(64)); };
    for (int point = 1; point <= 64; ++point) {
        SCOPED_TRACE(point);
        (void)draw(static_cast<uint32_t>(point));
        ChildProcess a(child, 20000);
        ChildProcess b(child, 20000);
        ChildProcess c(child, 20000);
        std::set<std::string> outputs = {toHex(draw(64))};
        for (ChildProcess* p : {&a, &b, &c}) {
            ChildResult r = p->collect();
            ASSERT_TRUE(r.started && r.finished && r.exitCode == 0);
            ASSERT_EQ(r.output.size(), 128u);
            outputs.insert(r.output);
        }
        EXPECT_EQ(outputs.size(), 4u);
    }
}

// A grandchild is a child too: the rule holds at every generation.
TEST(RandomSourceForkTest, GrandchildrenDrawFreshBytes) {
    ChildResult r = runInChild(
        [] {
            std::string mine = toHex(draw(32));
            ChildResult g = runInChild([] { return toHex(draw(32)); }, 20000);
            std::string next = toHex(draw(32));
            bool ok = g.finished && g.output.size() == 64 && g.output != mine && g.output != next;
            return std::string(ok ? "ok" : "same");
        },
        30000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.output, "ok");
}

// Fake system entropy for the finalisation tests: a recognisable pattern,
// counted.
int g_entropyCalls = 0;
long patternEntropy(void* buf, size_t n) {
    ++g_entropyCalls;
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(0xA0 + i % 16);
    }
    return static_cast<long>(n);
}
long failingEntropy(void*, size_t) {
    errno = EIO;
    return -1;
}

// Runs the checks in a child process (finalisation cannot be undone) and
// exits with the number of the first failed check, 0 when all pass.
int finalisedChecks() {
    (void)draw(8);
    randomSourceFinalize();
    os::setEntropySourceForTest(&patternEntropy);
    int calls = g_entropyCalls;
    DataBuffer out;
    if (!genRandomBytes(20, out) || out.getSize() != 20) {
        return 1;
    }
    for (uint32_t i = 0; i < 20; ++i) {
        if (out.getData()[i] != 0xA0 + i % 16) {
            return 2;  // came from somewhere other than system entropy
        }
    }
    if (g_entropyCalls == calls) {
        return 3;
    }
    if (randomUint32() != 0xA3A2A1A0u) {
        return 4;
    }
    RecordingLog log;
    DataBuffer nz;
    if (genRandomNonZeroBytes(4, nz, log) || log.lines.empty() ||
        log.lines[0] != "error: Already finalized.") {
        return 5;
    }
    if (nextUniqueId() != 0) {
        return 6;
    }
    DataBuffer seed;
    (void)seed.appendByteN(1, 32);
    StringBuffer sb;
    if (randomSourceReseed(seed) || randomSourceExportEntropy(sb)) {
        return 7;
    }
    log.reset();
    if (randomSourceInit(log) ||
        log.lines.at(0) != "error: Random number generator already finalized.") {
        return 8;
    }
    os::setEntropySourceForTest(&failingEntropy);
    log.reset();
    DataBuffer none;
    if (genRandomBytesLogged(16, none, log) || none.getSize() != 0 ||
        log.text() != "error: Failed to generate random bytes.") {
        return 9;
    }
    uint8_t b[4];
    if (genRandomFill(4, b)) {
        return 10;
    }
    return 0;
}

TEST(RandomSourceTest, AfterFinalisationOnlySystemEntropyIsUsed) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(std::exit(finalisedChecks()), ::testing::ExitedWithCode(0), "");
}

TEST(RandomSourceTest, RandomUint32StopsWhenNoEntropyIsLeft) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            randomSourceFinalize();
            os::setEntropySourceForTest(&failingEntropy);
            (void)randomUint32();
        },
        "");
}

TEST(FortunaTest, ReseedsOnTheTenthRequestAndWhenPoolZeroFills) {
    _zvPrngFortuna f;
    LogNull log;
    ASSERT_TRUE(f.prngInitialize(log));
    uint8_t seed[32] = {1, 2, 3};
    ASSERT_TRUE(f.prngAddEntropy(seed, 32, log));
    ASSERT_TRUE(f.prngReseed(log));
    EXPECT_EQ(f.reseedCount(), 1u);
    DataBuffer out;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(f.genRandom(17, out, log));
    }
    EXPECT_EQ(f.reseedCount(), 1u);
    ASSERT_TRUE(f.genRandom(1, out, log));
    EXPECT_EQ(f.reseedCount(), 2u);
    EXPECT_EQ(out.getSize(), 9u * 17 + 1);
    // 64 bytes into pool 0 (every 32nd addition lands there).
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(f.prngAddEntropy(seed, 32, log));
    }
    ASSERT_TRUE(f.genRandom(16, out, log));
    EXPECT_EQ(f.reseedCount(), 3u);
}

TEST(FortunaTest, FirstBlockIsAesOfTheCounterUnderTheReseededKey) {
    // After initialise, one addition of S and a reseed, the key is
    // SHA-256(0^32 || SHA-256(00 len || S)) and the counter is 1: python
    // computes the first output block independently.
    _zvPrngFortuna f;
    LogNull log;
    ASSERT_TRUE(f.prngInitialize(log));
    Bytes s = randomBytes(32, 5);
    ASSERT_TRUE(f.prngAddEntropy(s.data(), 32, log));
    ASSERT_TRUE(f.prngReseed(log));
    DataBuffer out;
    ASSERT_TRUE(f.genRandom(16, out, log));
    std::string prog =
        "import hashlib\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "s=bytes.fromhex('" +
        toHex(s) +
        "')\n"
        "pool=hashlib.sha256(bytes([0,32])+s).digest()\n"
        "key=hashlib.sha256(bytes(32)+pool).digest()\n"
        "ctr=(1).to_bytes(16,'little')\n"
        "e=Cipher(algorithms.AES(key),modes.ECB()).encryptor()\n"
        "print(e.update(ctr).hex())\n";
    bool ok = false;
    std::string ref = runPython(prog, &ok);
    ASSERT_TRUE(ok) << ref;
    EXPECT_EQ(toHex(out.getData(), 16) + "\n", ref);
}

}  // namespace
