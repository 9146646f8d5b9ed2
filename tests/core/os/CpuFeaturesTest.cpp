// The processor features against the flags the kernel reports in
// /proc/cpuinfo, and the ZAVORA_CPU=portable and avx2 levels.
#include "core/os/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zavora::os {
namespace {

// The "flags" line of the first processor, or empty when there is none.
std::set<std::string> kernelFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            std::string w;
            while (words >> w) {
                flags.insert(w);
            }
            return flags;
        }
    }
    return {};
}

bool allFalse(const CpuFeatures& f) {
    return !(f.sse2 || f.aes || f.pclmulqdq || f.vpclmulqdq || f.vaes || f.sha || f.avx2 || f.avx512 ||
             f.avx512ifma || f.bmi2 || f.adx);
}

TEST(CpuFeatures, AgreeWithTheKernelFlags) {
#if !defined(__x86_64__)
    EXPECT_TRUE(allFalse(readCpuFeatures(nullptr)));
#else
    const std::set<std::string> k = kernelFlags();
    if (k.empty()) {
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    }
    auto has = [&](const char* name) { return k.count(name) != 0; };
    const CpuFeatures f = readCpuFeatures(nullptr);
    EXPECT_EQ(f.sse2, has("sse2"));
    EXPECT_EQ(f.aes, has("aes"));
    EXPECT_EQ(f.pclmulqdq, has("pclmulqdq"));
    EXPECT_EQ(f.vpclmulqdq, has("vpclmulqdq"));
    EXPECT_EQ(f.vaes, has("vaes"));
    EXPECT_EQ(f.sha, has("sha_ni"));
    EXPECT_EQ(f.avx2, has("avx2"));
    EXPECT_EQ(f.avx512, has("avx512f") && has("avx512bw") && has("avx512vl"));
    EXPECT_EQ(f.avx512ifma, f.avx512 && has("avx512ifma"));
    EXPECT_EQ(f.bmi2, has("bmi2"));
    EXPECT_EQ(f.adx, has("adx"));
#endif
}

TEST(CpuFeatures, PortableTurnsEveryFeatureOff) {
    EXPECT_TRUE(allFalse(readCpuFeatures("portable")));
    // Any other value changes nothing.
    const CpuFeatures a = readCpuFeatures(nullptr);
    const CpuFeatures b = readCpuFeatures("fast");
    EXPECT_EQ(a.aes, b.aes);
    EXPECT_EQ(a.pclmulqdq, b.pclmulqdq);
    EXPECT_EQ(a.avx2, b.avx2);
    EXPECT_EQ(a.avx512, b.avx512);
}

// The avx2 level turns off what only AVX-512 processors have and leaves every
// other feature as detected; under ZAVORA_CPU=avx2 the process sees no AVX-512.
TEST(CpuFeatures, Avx2LevelTurnsOffOnlyAvx512) {
    const CpuFeatures all = readCpuFeatures(nullptr);
    const CpuFeatures f = readCpuFeatures("avx2");
    EXPECT_FALSE(f.avx512);
    EXPECT_FALSE(f.avx512ifma);
    EXPECT_EQ(f.sse2, all.sse2);
    EXPECT_EQ(f.ssse3, all.ssse3);
    EXPECT_EQ(f.aes, all.aes);
    EXPECT_EQ(f.pclmulqdq, all.pclmulqdq);
    EXPECT_EQ(f.vpclmulqdq, all.vpclmulqdq);
    EXPECT_EQ(f.vaes, all.vaes);
    EXPECT_EQ(f.sha, all.sha);
    EXPECT_EQ(f.avx2, all.avx2);
    EXPECT_EQ(f.bmi2, all.bmi2);
    EXPECT_EQ(f.adx, all.adx);
    const char* env = std::getenv("ZAVORA_CPU");
    if (env != nullptr && std::string(env) == "avx2") {
        EXPECT_FALSE(cpuFeatures().avx512);
        EXPECT_FALSE(cpuFeatures().avx512ifma);
        EXPECT_EQ(cpuFeatures().avx2, all.avx2);
    }
}

// The cached answer is the one for this process's environment, so a run
// under ZAVORA_CPU=portable takes the portable paths everywhere.
TEST(CpuFeatures, CachedAnswerFollowsTheEnvironment) {
    const CpuFeatures& f = cpuFeatures();
    EXPECT_EQ(&f, &cpuFeatures());
    const CpuFeatures now = readCpuFeatures(std::getenv("ZAVORA_CPU"));
    EXPECT_EQ(f.sse2, now.sse2);
    EXPECT_EQ(f.aes, now.aes);
    EXPECT_EQ(f.pclmulqdq, now.pclmulqdq);
    EXPECT_EQ(f.vpclmulqdq, now.vpclmulqdq);
    EXPECT_EQ(f.vaes, now.vaes);
    EXPECT_EQ(f.sha, now.sha);
    EXPECT_EQ(f.avx2, now.avx2);
    EXPECT_EQ(f.avx512, now.avx512);
    EXPECT_EQ(f.avx512ifma, now.avx512ifma);
    EXPECT_EQ(f.bmi2, now.bmi2);
    EXPECT_EQ(f.adx, now.adx);
}

}  // namespace
}  // namespace zavora::os
