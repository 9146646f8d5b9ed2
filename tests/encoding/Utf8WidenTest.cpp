// The UTF-8 to UTF-16LE block kernel beside the per-character conversion:
// the same units, the same error actions and the same imperfect flag on
// random and hostile input, every ill-formed class at every offset of a
// block and every truncation; the kernel's own contract (character
// boundaries, no read past the input); and the units against python's codecs
// where its rules and ours agree (well-formed text without surrogates).
#include "encoding/charset/Utf8WidenCore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/os/CpuFeatures.h"
#include "core/log/LogNull.h"
#include "encoding/charset/EncodingConvert.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::Bytes;

struct Output {
    std::string units;  // the UTF-16LE output bytes
    bool ok;
    bool imperfect;
    bool operator==(const Output& o) const {
        return units == o.units && ok == o.ok && imperfect == o.imperfect;
    }
};

std::string hex(const std::string& b) { return zvtest::toHex(b.data(), b.size()); }

// The conversion of `in` to UTF-16LE with the given kernel (null: the
// per-character path alone) and error action.
Output convert(const Bytes& in, utf8widen::WidenFn kernel, uint32_t action) {
    utf8widen::setChosenForTesting(kernel);
    EncodingConvert ec;
    ec.setErrorAction(action);
    DataBuffer out;
    LogNull log;
    const bool ok = ec.EncConvert(65001, 1200, in.empty() ? nullptr : in.data(),
                                  static_cast<uint32_t>(in.size()), out, log);
    return {std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), ok,
            ec.wasImperfect()};
}

class EncodingConvertUtf16Kernel : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__x86_64__)
        if (!utf8widen::avx2Available()) {
            GTEST_SKIP() << "no AVX2 on this processor";
        }
        saved_ = utf8widen::chosen();
#else
        GTEST_SKIP() << "no vector kernel on this processor";
#endif
    }
    void TearDown() override { utf8widen::setChosenForTesting(saved_); }

    // Both paths give the same result when bad bytes are dropped and when
    // they are written out as hex references (which shows exactly which
    // bytes each bad sequence took).
    void expectSameAsPerCharacter(const Bytes& in, const std::string& what) {
#if defined(__x86_64__)
        for (uint32_t action :
             {EncodingConvert::kActionDrop, EncodingConvert::kActionHexReference}) {
            const Output vec = convert(in, utf8widen::widenAvx2, action);
            const Output per = convert(in, nullptr, action);
            ASSERT_TRUE(vec == per) << what << " action " << action << "\n input "
                                    << zvtest::toHex(in.data(), in.size()) << "\n kernel "
                                    << hex(vec.units) << "\n per-character " << hex(per.units);
        }
#else
        (void)in;
        (void)what;
#endif
    }

    utf8widen::WidenFn saved_ = nullptr;
};

// Well-formed characters of every length, as UTF-8.
const std::vector<std::string> kCharacters = {
    "a", " ", "\n", "Z", "~", "\x7f",
    "\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xce\xa9",                     // two bytes
    "\xe0\xa0\x80", "\xe3\x81\x82", "\xe6\x97\xa5", "\xef\xbf\xbd",     // three bytes
    "\xef\xbb\xbf", "\xed\x9f\xbf", "\xee\x80\x80",                     // BOM char, edges
    "\xed\xa0\x80", "\xed\xbf\xbf",                                     // surrogate code points
    "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",         // four bytes
};

// Ill-formed sequences of each class.
const std::vector<std::string> kIllFormed = {
    "\x80", "\xbf",                      // stray continuation
    "\xc0\x80", "\xc1\xbf",              // over-long two bytes
    "\xe0\x80\x80", "\xe0\x9f\xbf",      // over-long three bytes
    "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf",  // over-long four bytes
    "\xf4\x90\x80\x80", "\xf7\xbf\xbf\xbf",  // above U+10FFFF
    "\xf8\x88\x80\x80\x80", "\xfe", "\xff",  // never a lead
    "\xc3", "\xe3\x81", "\xf0\x9f\x98",  // lead without all of its continuations
    "\xc3\x41", "\xe3\x41\x82", "\xe3\x81\x41", "\xf0\x9f\x41\x80",
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A run of well-formed characters of about n bytes, mixing all lengths but
// four (which the kernel leaves to the per-character path), from the seed.
std::string wellFormed(size_t n, uint32_t seed, bool withFourByte) {
    std::string s;
    uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const std::string& c = kCharacters[x % kCharacters.size()];
        if (!withFourByte && c.size() == 4) {
            continue;
        }
        s += c;
    }
    return s;
}

TEST_F(EncodingConvertUtf16Kernel, MatchesPerCharacterPathOnEveryIllFormedClassAtEveryOffset) {
    const std::string before = wellFormed(80, 1, false);
    const std::string after = wellFormed(80, 2, false);
    for (const std::string& bad : kIllFormed) {
        for (size_t at = 0; at < 64; ++at) {
            // `at` leading ASCII bytes put the sequence at every offset modulo 32
            // of the kernel's blocks; the mixed text around it keeps the
            // kernel busy up to it and after it.
            std::string in = std::string(at, 'x') + bad + after;
            expectSameAsPerCharacter(bytes(in), "ascii prefix " + std::to_string(at));
            in = before.substr(0, at) + bad + after;
            expectSameAsPerCharacter(bytes(in), "mixed prefix " + std::to_string(at));
        }
    }
}

TEST_F(EncodingConvertUtf16Kernel, MatchesPerCharacterPathAtEveryTruncation) {
    const std::string text = "ab\xc3\xa9" + wellFormed(90, 3, true) + "\xe6\x97\xa5" +
                             wellFormed(40, 4, false) + "\xf0\x9f\x98\x80";
    for (size_t n = 0; n <= text.size(); ++n) {
        expectSameAsPerCharacter(bytes(text.substr(0, n)), "first " + std::to_string(n));
    }
}

TEST_F(EncodingConvertUtf16Kernel, MatchesPerCharacterPathOnRandomText) {
    // Mostly well-formed text with now and then an ill-formed sequence or a
    // random byte; and fully random bytes.
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        std::string in;
        uint32_t x = seed;
        while (in.size() < 300) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (x % 23 == 0) {
                in += kIllFormed[(x >> 8) % kIllFormed.size()];
            } else if (x % 29 == 0) {
                in += static_cast<char>(x >> 16);
            } else {
                in += wellFormed(1 + (x >> 12) % 70, x, (x & 0x100) != 0);
            }
        }
        expectSameAsPerCharacter(bytes(in), "seed " + std::to_string(seed));
    }
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        expectSameAsPerCharacter(zvtest::randomBytes(200, seed), "random " + std::to_string(seed));
    }
}

TEST_F(EncodingConvertUtf16Kernel, MatchesPerCharacterPathOverTwoKernelCalls) {
    // The converter hands the kernel at most 64 KiB at a time: inputs of
    // two such calls, with a character split by the end of the first call's
    // input, or an ill-formed or four-byte sequence before or on it.
    const size_t kCall = 65536;
    const std::string tail = wellFormed(kCall / 2, 5, false);
    const std::vector<std::string> atBoundary = {"\xe6\x97\xa5", "\xf0\x9f\x98\x80",
                                                 "\xe0\x80\x80", "\xc3"};
    for (const std::string& c : atBoundary) {
        for (size_t before : {34u, 2u, 0u}) {
            // "A" first: a leading U+FEFF would be taken as a byte-order mark.
            std::string in = "A";
            in += wellFormed(kCall - 200, 6, false);
            in.resize(kCall - before, 'x');
            in += c + tail;
            expectSameAsPerCharacter(bytes(in), "sequence " + std::to_string(c.size()) +
                                                    " bytes, " + std::to_string(before) +
                                                    " before the end of the first call");
        }
    }
}

// The converter takes the kernel on a processor with AVX2 and not under
// ZAVORA_CPU=portable.
TEST(EncodingConvertUtf16Dispatch, KernelFollowsTheProcessorAndTheEnvironment) {
#if defined(__x86_64__)
    const bool avx2 = os::readCpuFeatures(std::getenv("ZAVORA_CPU")).avx2;
    EXPECT_EQ(utf8widen::chosen(), avx2 ? utf8widen::widenAvx2 : nullptr);
#else
    EXPECT_EQ(utf8widen::chosen(), nullptr);
#endif
}

#if defined(__x86_64__)
TEST_F(EncodingConvertUtf16Kernel, KernelStopsOnCharacterBoundariesAndReadsOnlyItsInput) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        // Not led by U+FEFF, which the whole conversion takes as a byte-order mark.
        const std::string text = "A" + wellFormed(40 + seed * 7, seed, seed % 3 == 0);
        // An allocation of exactly the input: a read past it trips the
        // address sanitizer.
        std::unique_ptr<uint8_t[]> in(new uint8_t[text.size()]);
        std::copy(text.begin(), text.end(), in.get());
        std::vector<uint8_t> out(2 * text.size() + utf8widen::kOverwrite);
        uint32_t written = 0;
        const uint32_t took = utf8widen::widenAvx2(in.get(), static_cast<uint32_t>(text.size()),
                                                   out.data(), &written);
        ASSERT_LE(took, text.size());
        if (seed % 3 != 0) {
            // Without four-byte characters it stops only for want of input.
            EXPECT_LT(text.size() - took, utf8widen::kSlack) << "seed " << seed;
        }
        ASSERT_TRUE(took == text.size() || (in[took] & 0xC0) != 0x80) << "seed " << seed;
        const Output per = convert(bytes(text.substr(0, took)), nullptr, 0);
        EXPECT_EQ(zvtest::toHex(out.data(), written), hex(per.units)) << "seed " << seed;
    }
}

TEST_F(EncodingConvertUtf16Kernel, UnitsMatchPythonCodecs) {
    // Well-formed texts without surrogate code points, where python's
    // decoder and ours agree; long enough for many kernel blocks.
    std::vector<std::string> texts;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        // A leading U+FEFF would be taken as a byte-order mark by us only.
        const std::string t = "A" + wellFormed(200 + seed * 13, seed, seed % 2 == 0);
        std::string clean;
        for (size_t i = 0; i < t.size();) {
            const size_t len = (static_cast<uint8_t>(t[i]) < 0x80)   ? 1
                               : (static_cast<uint8_t>(t[i]) < 0xE0) ? 2
                               : (static_cast<uint8_t>(t[i]) < 0xF0) ? 3
                                                                    : 4;
            if (!(len == 3 && static_cast<uint8_t>(t[i]) == 0xED &&
                  static_cast<uint8_t>(t[i + 1]) >= 0xA0)) {
                clean += t.substr(i, len);
            }
            i += len;
        }
        texts.push_back(clean);
    }
    std::ostringstream prog;
    for (const std::string& t : texts) {
        prog << "print(bytes.fromhex('" << zvtest::toHex(t.data(), t.size())
             << "').decode('utf-8').encode('utf-16-le').hex())\n";
    }
    bool ran = false;
    const std::vector<std::string> want = zvtest::splitLines(zvtest::runPython(prog.str(), &ran));
    if (!ran || want.size() != texts.size()) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        for (utf8widen::WidenFn k : {utf8widen::widenAvx2, static_cast<utf8widen::WidenFn>(nullptr)}) {
            const Output got = convert(bytes(texts[i]), k, 0);
            EXPECT_TRUE(got.ok);
            EXPECT_FALSE(got.imperfect);
            EXPECT_EQ(hex(got.units), want[i]) << "text " << i;
        }
    }
}
#endif

}  // namespace
}  // namespace zavora
