// ECDH against the Wycheproof ecdh_* files: the peer's SubjectPublicKeyInfo is decoded by
// python's cryptography package (which refuses points off their curve and keys it does not
// know); every decoded point on the file's curve goes through sharedSecret with the test's
// private scalar. Valid cases must give the expected secret (an X coordinate of zero
// included), acceptable ones either refuse or give it, invalid ones must not succeed.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/ec/zvEccKey.h"
#include "support/Wycheproof.h"

using zvtest::Bytes;

namespace {

struct PyPoint {
    std::string curve;
    Bytes x, y;
};

// tcId -> the decoded point (absent when python refused the key).
std::map<int, PyPoint> decodePeers(const std::string& path) {
    const std::string program =
        "import json\n"
        "from cryptography.hazmat.primitives.serialization import load_der_public_key\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "d = json.load(open('" + path + "'))\n"
        "for g in d['testGroups']:\n"
        "    for t in g['tests']:\n"
        "        try:\n"
        "            k = load_der_public_key(bytes.fromhex(t['public']))\n"
        "            n = k.public_numbers()\n"
        "            size = (k.curve.key_size + 7) // 8\n"
        "            print(t['tcId'], k.curve.name, n.x.to_bytes(size, 'big').hex(),\n"
        "                  n.y.to_bytes(size, 'big').hex())\n"
        "        except Exception:\n"
        "            pass\n";
    bool ok = false;
    const std::string out = zvtest::runPython(program, &ok);
    EXPECT_TRUE(ok);
    std::map<int, PyPoint> peers;
    for (const std::string& line : zvtest::splitLines(out)) {
        std::istringstream in(line);
        int id = 0;
        std::string curve, x, y;
        if (in >> id >> curve >> x >> y) {
            peers[id] = PyPoint{curve, zvtest::fromHex(x), zvtest::fromHex(y)};
        }
    }
    return peers;
}

void runFile(const char* file, const char* curve) {
    const std::string path = zvtest::wycheproofPath(file);
    zvtest::WycheproofFile wf;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(path, wf, &error)) << error;
    const std::map<int, PyPoint> peers = decodePeers(path);
    size_t computed = 0;
    size_t failures = 0;
    for (const zvtest::WycheproofGroup& g : wf.groups) {
        ASSERT_EQ(g.str("curve"), curve);
        for (const zvtest::WycheproofTest& t : g.tests) {
            const auto it = peers.find(t.tcId);
            if (it == peers.end() || it->second.curve != curve) {
                // Refused while decoding: only valid cases must decode.
                if (t.isValid()) {
                    ++failures;
                    ADD_FAILURE() << "valid key not decoded: " << t.describe();
                }
                continue;
            }
            zavora::_zvEccKey mine, peer;
            ectest::setPrivateKey(mine, curve, t.hex("private"));
            ectest::setPublicKey(peer, curve, it->second.x, it->second.y);
            zavora::DataBuffer secret;
            zavora::LogNull log;
            const bool ok = mine.sharedSecret(peer, secret, log);
            ++computed;
            const bool equal =
                ok && zvtest::toHex(secret.getData(), secret.getSize()) == zvtest::toHex(t.hex("shared"));
            const bool pass = t.isValid() ? equal : t.isInvalid() ? !ok : (!ok || equal);
            if (!pass) {
                ++failures;
                ADD_FAILURE() << file << " " << t.describe();
            }
        }
    }
    EXPECT_GT(computed, wf.testCount() / 2);
    EXPECT_EQ(failures, 0u);
}

}  // namespace

TEST(EcdhWycheproof, Secp256r1) { runFile("ecdh_secp256r1_test.json", "secp256r1"); }
TEST(EcdhWycheproof, Secp384r1) { runFile("ecdh_secp384r1_test.json", "secp384r1"); }
TEST(EcdhWycheproof, Secp521r1) { runFile("ecdh_secp521r1_test.json", "secp521r1"); }
TEST(EcdhWycheproof, Secp256k1) { runFile("ecdh_secp256k1_test.json", "secp256k1"); }
TEST(EcdhWycheproof, BrainpoolP256r1) {
    runFile("ecdh_brainpoolP256r1_test.json", "brainpoolP256r1");
}
