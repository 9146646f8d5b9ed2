// One RSA key used by several threads at once: the operations read its numbers
// and share its blinding values (under their own lock), so every thread gets the
// signatures and plaintexts one thread gets, across several renewals of the
// blinding values (every RsaPrivateCache::kBlindingUses private operations).

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/RsaPrivateCache.h"
#include "crypto/pk/rsa_key.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::DataBuffer;
using zavora::LogNull;
using zavora::rsa_key;

TEST(RsaThreads, SharedKeySignsVerifiesAndDecryptsAlike) {
    const std::string der =
        zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/rsakey/rsa2048.pkcs8.der");
    ASSERT_FALSE(der.empty());
    rsa_key key;
    DataBuffer db;
    LogNull quiet;
    ASSERT_TRUE(db.append(der.data(), static_cast<uint32_t>(der.size())));
    ASSERT_TRUE(key.loadRsaDer(db, quiet));
    constexpr int kThreads = 4;
    // Two private operations a round: the blinding values are renewed about three times.
    constexpr int kRounds = 3 * zavora::RsaPrivateCache::kBlindingUses / (2 * kThreads);
    uint8_t hash[32];
    zavora::hashBytesRaw("shared key", 10, 7, hash);
    DataBuffer expected;
    ASSERT_TRUE(zavora::padAndSignHash(hash, 32, 1, 7, -1, key, 1, false, expected, quiet));
    const std::string want = zvtest::toHex(expected.getData(), expected.getSize());
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            LogNull log;
            for (int i = 0; i < kRounds; ++i) {
                DataBuffer sig;
                bool verified = false;
                if (!zavora::padAndSignHash(hash, 32, 1, 7, -1, key, 1, false, sig, log) ||
                    zvtest::toHex(sig.getData(), sig.getSize()) != want ||
                    !zavora::verifyHash(sig.getData(), sig.getSize(), hash, 32, 7, 1, 7, verified,
                                        key, 0, log) ||
                    !verified) {
                    failures[t] += "v1.5 ";
                }
                DataBuffer ct;
                DataBuffer plain;
                if (!zavora::padAndEncrypt(hash, 32, nullptr, 0, 7, 7, 2, key, 0, true, ct, log) ||
                    !zavora::decryptAndUnpad(ct.getData(), ct.getSize(), nullptr, 0, 7, 7, 2, false,
                                             key, 1, true, plain, log) ||
                    !plain.equalsBytes(hash, 32)) {
                    failures[t] += "OAEP ";
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}
