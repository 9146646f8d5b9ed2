// CRC-32 and Adler-32 against python's zlib over random data and chunkings.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/io/Adler32Core.h"
#include "core/io/ZipCRC.h"
#include "core/io/zvOutput.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::Bytes;

// Feeds the bytes in random pieces (some empty, some from a null pointer),
// starting at random alignments, to both running checksums.
void checksumInPieces(const Bytes& data, uint64_t seed, uint32_t& crc, uint32_t& adler) {
    std::mt19937_64 rng(seed);
    ZipCRC z;
    uint32_t a = 1;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t piece = 0;
        switch (rng() % 4) {
            case 0:
                piece = rng() % 4;
                break;  // tiny, possibly empty
            case 1:
                piece = rng() % 40;
                break;  // around the 8/16-byte steps
            case 2:
                piece = rng() % 7000;
                break;  // the wide paths, 5552-byte runs
            default:
                piece = rng() % (data.size() + 1);
                break;
        }
        if (piece > data.size() - pos) {
            piece = data.size() - pos;
        }
        const uint8_t* p = piece == 0 && (rng() & 1) ? nullptr : data.data() + pos;
        z.updateCrc(p, static_cast<uint32_t>(piece));
        a = adler32Update(a, p, static_cast<uint32_t>(piece));
        pos += piece;
    }
    crc = z.getCrc();
    adler = a;
}

TEST(Checksums, RandomBuffersInRandomPiecesMatchPythonZlib) {
    if (!zvtest::haveCommand("/usr/bin/python3")) {
        GTEST_SKIP() << "python3 not available";
    }
    // Around the 8-byte steps, the 256-byte start of the wide path with each
    // remainder of 16, the 512-byte start of the wider one with remainders of
    // 128 and 16, and the 5552-byte runs of the Adler sums.
    const std::vector<size_t> sizes = {0,    1,    3,    7,     8,     15,    16,      17,
                                       63,   255,  256,  257,   271,   319,   335,     1000,
                                       5551, 5552, 5553, 11104, 65536, 65543, 1000003, 4194304 + 5,
                                       511,  512,  513,  527,   639,   655,   767,     4096 + 143};
    zvtest::TempDir tmp;
    std::vector<Bytes> buffers;
    std::ostringstream prog;
    prog << "import zlib\n";
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes b = zvtest::randomBytes(sizes[i], 1000 + i);
        if (i % 3 == 0) {
            // Long runs of 0xFF push the sums to their largest values.
            for (size_t k = 0; k < b.size() / 2; ++k) {
                b[k] = 0xFF;
            }
        }
        const std::string path = tmp.file("b" + std::to_string(i));
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!b.empty()) {
            ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        }
        std::fclose(f);
        prog << "d=open('" << path << "','rb').read()\n"
             << "print(zlib.crc32(d), zlib.adler32(d))\n";
        buffers.push_back(std::move(b));
    }
    bool ok = false;
    std::istringstream answers(zvtest::runPython(prog.str(), &ok));
    ASSERT_TRUE(ok);
    for (size_t i = 0; i < buffers.size(); ++i) {
        uint64_t wantCrc = 0;
        uint64_t wantAdler = 0;
        ASSERT_TRUE(answers >> wantCrc >> wantAdler) << "buffer " << i;
        // One piece, then several random chunkings.
        ZipCRC whole;
        whole.updateCrc(buffers[i].data(), static_cast<uint32_t>(buffers[i].size()));
        EXPECT_EQ(whole.getCrc(), wantCrc) << "size " << sizes[i];
        EXPECT_EQ(adler32Update(1, buffers[i].data(), static_cast<uint32_t>(buffers[i].size())),
                  wantAdler)
            << "size " << sizes[i];
        EXPECT_EQ(
            ZipCRC::crc32Continue(0, buffers[i].data(), static_cast<uint32_t>(buffers[i].size())),
            wantCrc);
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            uint32_t crc = 0;
            uint32_t adler = 0;
            checksumInPieces(buffers[i], seed * 7919 + i, crc, adler);
            EXPECT_EQ(crc, wantCrc) << "size " << sizes[i] << " seed " << seed;
            EXPECT_EQ(adler, wantAdler) << "size " << sizes[i] << " seed " << seed;
        }
    }
}

// The check values of the catalogue of CRC algorithms and RFC 1950's example.
TEST(Checksums, KnownValues) {
    struct Case {
        const char* text;
        uint32_t crc;
        uint32_t adler;
    };
    const Case cases[] = {
        {"", 0x00000000u, 0x00000001u},
        {"a", 0xE8B7BE43u, 0x00620062u},
        {"123456789", 0xCBF43926u, 0x091E01DEu},
        {"Wikipedia", 0xADAAC02Eu, 0x11E60398u},
    };
    for (const Case& c : cases) {
        const uint32_t n = static_cast<uint32_t>(std::string(c.text).size());
        ZipCRC z;
        z.updateCrc(c.text, n);
        EXPECT_EQ(z.getCrc(), c.crc) << c.text;
        EXPECT_EQ(adler32Update(1, c.text, n), c.adler) << c.text;
    }
}

TEST(ZipCRC, FreshResetAndContinuedUse) {
    ZipCRC z;
    EXPECT_EQ(z.getCrc(), 0u);
    const Bytes data = zvtest::randomBytes(17, 3);
    z.updateCrc(data.data(), 16);
    const uint32_t after16 = z.getCrc();
    z.updateCrc(data.data() + 16, 1);  // getCrc left the register as it was
    ZipCRC at17;
    at17.updateCrc(data.data(), 17);
    EXPECT_EQ(z.getCrc(), at17.getCrc());
    EXPECT_NE(after16, at17.getCrc());
    z.updateCrc(nullptr, 5);
    z.updateCrc(data.data(), 0);
    EXPECT_EQ(z.getCrc(), at17.getCrc());
    z.resetCrc();
    EXPECT_EQ(z.getCrc(), ZipCRC().getCrc());
    // The table entry points stay harmless at any time.
    ZipCRC::freeCrcTable();
    ZipCRC::ensureCrcTable();
    z.updateCrc(data.data(), 17);
    EXPECT_EQ(z.getCrc(), at17.getCrc());
}

TEST(Adler32, EmptyInputKeepsAnyValue) {
    const uint8_t b = 1;
    EXPECT_EQ(adler32Update(0x12345678u, nullptr, 10), 0x12345678u);
    EXPECT_EQ(adler32Update(0x12345678u, &b, 0), 0x12345678u);
}

TEST(Adler32, EveryKernelGivesThePortableSums) {
    // Lengths around the 64-byte steps and the 5504-byte runs of the vector
    // kernel, unaligned starts, unreduced start values, and all-0xff bytes
    // (the largest sums) over many runs.
    size_t count = 0;
    const adler::Kernel* all = adler::allKernels(&count);
    ASSERT_STREQ(all[0].name, "portable");
    Bytes ff(1u << 20, 0xff);
    const Bytes random = zvtest::randomBytes((1u << 20) + 64, 9);
    const size_t lengths[] = {0, 1, 63, 64, 65, 127, 128, 5503, 5504, 5505, 5552, 11009, 1u << 20};
    const uint32_t starts[] = {1, 0, 0xFFF0FFF0u, 0xFFFFFFFFu, 0x12345678u};
    for (size_t k = 1; k < count; ++k) {
        if (!all[k].available) {
            continue;
        }
        for (size_t len : lengths) {
            for (uint32_t start : starts) {
                for (size_t offset : {0u, 1u, 33u}) {
                    SCOPED_TRACE(std::string(all[k].name) + " length " + std::to_string(len) +
                                 " offset " + std::to_string(offset));
                    const uint8_t* p = random.data() + offset;
                    EXPECT_EQ(all[k].update(start, p, len), all[0].update(start, p, len));
                }
                EXPECT_EQ(all[k].update(start, ff.data(), len),
                          all[0].update(start, ff.data(), len));
            }
        }
    }
}

}  // namespace
}  // namespace zavora
