// Modular exponentiation speed of mp_int against OpenSSL on the same operands: powerModulo
// beside BN_mod_exp, powerModuloConstantTime beside BN_mod_exp_mont_consttime. Runs five
// interleaved repetitions unless the command line asks otherwise, and prints after the
// benchmark table the median times and the speed ratio for each size, OpenSSL's time over ours
// (above 1: ours is faster).

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/mp_int.h"

namespace {

// Deterministic operands: an odd modulus of exactly `bits` bits, a base below it and a
// full-size exponent, as big-endian bytes.
struct Operands {
    std::vector<uint8_t> base;
    std::vector<uint8_t> exponent;
    std::vector<uint8_t> modulus;
};

// The generator is a 64-bit xorshift seeded from the size alone, so calls with equal bits return
// identical operands. That is why resultsAgree checks the very numbers that both benchmarks later
// time. The size must be a positive multiple of 8, since it is divided into whole bytes and the
// first and last bytes are then patched.
Operands makeOperands(int bits) {
    uint64_t s = 0x243F6A8885A308D3ull ^ static_cast<uint64_t>(bits);
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // Each step yields one byte, bits 24 to 31 of the new state.
        return static_cast<uint8_t>(s >> 24);
    };
    size_t n = static_cast<size_t>(bits) / 8;
    Operands o;
    o.base.resize(n);
    o.exponent.resize(n);
    o.modulus.resize(n);
    for (size_t i = 0; i < n; ++i) {
        o.base[i] = next();
        o.exponent[i] = next();
        o.modulus[i] = next();
    }
    // Setting the top bit gives the modulus its exact length: 2048 bits make n = 256 bytes, the
    // first at least 0x80. The low bit set below makes it odd, which Montgomery reduction needs
    // and BN_mod_exp_mont_consttime insists on.
    o.modulus[0] |= 0x80;
    o.modulus[n - 1] |= 1;
    // With its top bit clear, the base is below the modulus, whose top bit is set, so no
    // comparison or reduction is needed here.
    o.base[0] &= 0x7F;
    // A set top bit keeps the exponent at full length, so both libraries work through the same
    // number of exponent bits.
    o.exponent[0] |= 0x80;
    return o;
}

// Operands are built and loaded before the loop, so only the exponentiation is timed. The template
// flag is fixed at compile time and picks the method, which gives each variant its own benchmark
// name.
template <bool ConstantTime>
void ourModExp(benchmark::State& state) {
    Operands o = makeOperands(static_cast<int>(state.range(0)));
    zavora::mp_int g, x, p, y;
    if (!g.loadUnsignedBytes(o.base.data(), static_cast<int>(o.base.size())) ||
        !x.loadUnsignedBytes(o.exponent.data(), static_cast<int>(o.exponent.size())) ||
        !p.loadUnsignedBytes(o.modulus.data(), static_cast<int>(o.modulus.size()))) {
        state.SkipWithError("load failed");
        return;
    }
    // kernelName takes the size in 64-bit words: 2048 bits give 32. The table in main asks with
    // the same value.
    state.SetLabel(zavora::Montgomery64::kernelName(static_cast<int>(state.range(0)) / 64));
    for (auto _ : state) {
        int res = ConstantTime ? g.powerModuloConstantTime(x, p, y) : g.powerModulo(x, p, y);
        if (res != 0) {
            state.SkipWithError("powerModulo failed");
            return;
        }
        benchmark::DoNotOptimize(y.digits);
    }
}

// One BN_CTX and one result serve all iterations, so their creation stays out of the timing. The
// null last argument of the constant-time call passes no prepared Montgomery context, so OpenSSL
// sets one up in each call and that cost is counted.
template <bool ConstantTime>
void opensslModExp(benchmark::State& state) {
    Operands o = makeOperands(static_cast<int>(state.range(0)));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* g = BN_bin2bn(o.base.data(), static_cast<int>(o.base.size()), nullptr);
    BIGNUM* x = BN_bin2bn(o.exponent.data(), static_cast<int>(o.exponent.size()), nullptr);
    BIGNUM* p = BN_bin2bn(o.modulus.data(), static_cast<int>(o.modulus.size()), nullptr);
    BIGNUM* y = BN_new();
    for (auto _ : state) {
        int ok = ConstantTime ? BN_mod_exp_mont_consttime(y, g, x, p, ctx, nullptr)
                              : BN_mod_exp(y, g, x, p, ctx);
        if (ok != 1) {
            state.SkipWithError("BN_mod_exp failed");
            // Leaving the loop instead of returning lets the frees below run after a failure too.
            break;
        }
        benchmark::DoNotOptimize(y);
    }
    BN_free(g);
    BN_free(x);
    BN_free(p);
    BN_free(y);
    BN_CTX_free(ctx);
}

// Checks once that both libraries agree before timing them.
bool resultsAgree(int bits) {
    Operands o = makeOperands(bits);
    zavora::mp_int g, x, p, y;
    if (!g.loadUnsignedBytes(o.base.data(), static_cast<int>(o.base.size())) ||
        !x.loadUnsignedBytes(o.exponent.data(), static_cast<int>(o.exponent.size())) ||
        !p.loadUnsignedBytes(o.modulus.data(), static_cast<int>(o.modulus.size())) ||
        g.powerModulo(x, p, y) != 0) {
        return false;
    }
    zavora::mp_int yc;
    // Comparing the two mp_int results with each other first means that only one of them has to be
    // checked against OpenSSL.
    if (g.powerModuloConstantTime(x, p, yc) != 0 || yc.compareSigned(y) != 0) {
        return false;
    }
    std::vector<uint8_t> ours(static_cast<size_t>(y.unsignedByteCount()));
    if (y.storeUnsignedBytes(ours.data(), static_cast<uint32_t>(ours.size())) != 0) {
        return false;
    }
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bg = BN_bin2bn(o.base.data(), static_cast<int>(o.base.size()), nullptr);
    BIGNUM* bx = BN_bin2bn(o.exponent.data(), static_cast<int>(o.exponent.size()), nullptr);
    BIGNUM* bp = BN_bin2bn(o.modulus.data(), static_cast<int>(o.modulus.size()), nullptr);
    BIGNUM* by = BN_new();
    bool ok = BN_mod_exp(by, bg, bx, bp, ctx) == 1;
    // BN_num_bytes counts no leading zero bytes and BN_bn2bin writes big-endian, so the final
    // vector comparison holds only if our bytes have the same order and the same minimal length.
    std::vector<uint8_t> theirs(static_cast<size_t>(BN_num_bytes(by)));
    BN_bn2bin(by, theirs.data());
    BN_free(bg);
    BN_free(bx);
    BN_free(bp);
    BN_free(by);
    BN_CTX_free(ctx);
    return ok && ours == theirs;
}

}  // namespace

// The template argument and the size become part of the registered name, for example
// ourModExp<false>/1024. The prefixes in main must match these names.
BENCHMARK_TEMPLATE(ourModExp, false)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(opensslModExp, false)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ourModExp, true)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(opensslModExp, true)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // A mismatch at any size ends the program with status 1 before any benchmark runs, so no speed
    // is reported for differing results.
    for (int bits : {1024, 2048, 4096}) {
        if (!resultsAgree(bits)) {
            std::fprintf(stderr, "mp_int and BN_mod_exp disagree at %d bits\n", bits);
            return 1;
        }
    }
    benchutil::initialize(argc, argv, 5, true);
    benchutil::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    using Table = benchutil::CompareTable;
    Table table(std::string("Modular exponentiation, time per operation, against ") +
                    OpenSSL_version(OPENSSL_VERSION),
                "OpenSSL", Table::Unit::kMilliseconds, 40, true);
    struct Pair {
        const char* label;
        const char* ours;
        const char* theirs;
    };
    // Each prefix gets the size appended to form a full benchmark name: "ourModExp<true>/" and
    // 4096 give ourModExp<true>/4096. Renaming a benchmark function means changing its prefix
    // here.
    const Pair pairs[] = {
        {"powerModulo / BN_mod_exp", "ourModExp<false>/", "opensslModExp<false>/"},
        {"constant time / _mont_consttime", "ourModExp<true>/", "opensslModExp<true>/"},
    };
    for (const Pair& pr : pairs) {
        for (int bits : {1024, 2048, 4096}) {
            const std::string n = std::to_string(bits);
            table.row(reporter, std::string(pr.label) + " " + n + " bits", pr.ours + n,
                      pr.theirs + n, zavora::Montgomery64::kernelName(bits / 64));
        }
    }
    table.print();
    benchmark::Shutdown();
    return 0;
}
