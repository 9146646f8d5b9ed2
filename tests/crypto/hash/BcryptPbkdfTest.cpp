// bcrypt_pbkdf against python3-bcrypt (its wrapper and the C function under
// it), its refusals, the spreading of blocks over the key, and the key of an
// OpenSSH private-key file made by ssh-keygen.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/hash/zvBcrypt.h"
#include "crypto/pk/SshKeyTestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

struct KdfCase {
    Bytes pass;
    Bytes salt;
    uint32_t rounds;
    uint32_t keyLen;
};

Bytes derive(const KdfCase& c, bool* ok = nullptr) {
    _zvBcrypt b;
    DataBuffer out;
    LogNull log;
    bool r = b.bcryptPbkdf(c.pass.data(), static_cast<uint32_t>(c.pass.size()), c.salt.data(),
                           static_cast<uint32_t>(c.salt.size()), c.rounds, c.keyLen, out, log);
    if (ok != nullptr) {
        *ok = r;
    }
    return Bytes(out.getData(), out.getData() + out.getSize());
}

// Python's key for each case, one hex line each: bcrypt.kdf (which allows at
// most 512 bytes) or, with `raw`, the C function under it through cffi.
std::vector<std::string> pythonKeys(const std::vector<KdfCase>& cases, bool raw) {
    std::ostringstream prog;
    prog << "import bcrypt\nfrom bcrypt import _bcrypt\ncases = [\n";
    for (const KdfCase& c : cases) {
        prog << "  ('" << toHex(c.pass) << "', '" << toHex(c.salt) << "', " << c.rounds << ", "
             << c.keyLen << "),\n";
    }
    prog << "]\nraw = " << (raw ? "True" : "False") << R"(
for p, s, r, n in cases:
    p, s = bytes.fromhex(p), bytes.fromhex(s)
    if raw:
        key = _bcrypt.ffi.new("uint8_t[]", n)
        assert _bcrypt.lib.bcrypt_pbkdf(p, len(p), s, len(s), key, n, r) == 0
        print(_bcrypt.ffi.buffer(key, n)[:].hex())
    else:
        print(bcrypt.kdf(p, s, n, r, ignore_few_rounds=True).hex())
)";
    bool ok = false;
    std::string out = runPython(prog.str(), &ok);
    EXPECT_TRUE(ok) << out;
    return splitLines(out);
}

void compareWithPython(const std::vector<KdfCase>& cases, bool raw) {
    std::vector<std::string> expect = pythonKeys(cases, raw);
    ASSERT_EQ(expect.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const KdfCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": rounds " + std::to_string(c.rounds) + ", " +
                     std::to_string(c.keyLen) + " bytes");
        bool ok = false;
        EXPECT_EQ(toHex(derive(c, &ok)), expect[i]);
        EXPECT_TRUE(ok);
    }
}

// Twenty random cases: password and salt of 1 to 64 bytes, 1 to 32 rounds,
// keys of 1 to 512 bytes. A derivation costs rounds hashes for each of its
// ceil(keyLen / 32) blocks; the rounds are drawn so that no case costs more
// than 32 hashes, which keeps the test quick under the sanitizers.
TEST(BcryptPbkdfTest, RandomCasesMatchPython) {
    std::vector<KdfCase> cases;
    for (uint64_t i = 0; i < 20; ++i) {
        Bytes r = randomBytes(8, 7000 + i);
        KdfCase c;
        c.pass = randomBytes(1 + r[0] % 64, 7100 + i);
        c.salt = randomBytes(1 + r[1] % 64, 7200 + i);
        c.keyLen = 1 + ((r[3] << 8) | r[4]) % 512;
        uint32_t blocks = (c.keyLen + 31) / 32;
        c.rounds = 1 + r[2] % (32 / blocks);
        cases.push_back(c);
    }
    // The boundaries of each range among them.
    cases[0].keyLen = 1;
    cases[0].rounds = 32;
    cases[1].keyLen = 512;
    cases[1].rounds = 2;
    cases[2].pass = randomBytes(64, 7300);
    cases[2].salt = randomBytes(1, 7301);
    cases[3].rounds = 1;
    compareWithPython(cases, false);
}

// Past the wrapper's 512-byte limit: the C function itself for 513 and 1024
// bytes (every one of the 32 block positions and strides of 17 and 32).
TEST(BcryptPbkdfTest, LongKeysMatchTheCFunction) {
    std::vector<KdfCase> cases = {
        {bytesOf("password"), bytesOf("salt"), 2, 513},
        {randomBytes(20, 7400), randomBytes(16, 7401), 1, 1024},
    };
    compareWithPython(cases, true);
}

// Key length 48 (an AES-256 key and IV) has stride 2: block 1 fills the even
// positions, block 2 the odd ones. Block 1 is the same whatever the key
// length, so the even bytes are the 24 bytes of a 24-byte key (stride 1,
// block 1 only), and the odd ones are the odd bytes of a 64-byte key (also
// stride 2).
TEST(BcryptPbkdfTest, FortyEightBytesTakeEveryOtherPosition) {
    Bytes pass = bytesOf("pw");
    Bytes salt = randomBytes(16, 7500);
    Bytes k48 = derive({pass, salt, 3, 48});
    Bytes k24 = derive({pass, salt, 3, 24});
    Bytes k64 = derive({pass, salt, 3, 64});
    ASSERT_EQ(k48.size(), 48u);
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(k48[2 * i], k24[i]) << i;
        EXPECT_EQ(k48[2 * i + 1], k64[2 * i + 1]) << i;
    }
}

// Refusals: no message, result false, output empty even when it held bytes.
TEST(BcryptPbkdfTest, RefusalsLeaveTheOutputEmpty) {
    Bytes pass = bytesOf("password");
    Bytes salt = bytesOf("salt");
    Bytes bigSalt(1048577, 0x5a);
    struct {
        const char* what;
        const uint8_t* pass;
        uint32_t passLen;
        const uint8_t* salt;
        uint32_t saltLen;
        uint32_t rounds;
        uint32_t keyLen;
    } cases[] = {
        {"key length 0", pass.data(), 8, salt.data(), 4, 4, 0},
        {"key length 1025", pass.data(), 8, salt.data(), 4, 4, 1025},
        {"empty password", pass.data(), 0, salt.data(), 4, 4, 32},
        {"null password", nullptr, 8, salt.data(), 4, 4, 32},
        {"empty salt", pass.data(), 8, salt.data(), 0, 4, 32},
        {"null salt", pass.data(), 8, nullptr, 4, 4, 32},
        {"zero rounds", pass.data(), 8, salt.data(), 4, 0, 32},
        {"salt of 1,048,577 bytes", pass.data(), 8, bigSalt.data(), 1048577, 1, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _zvBcrypt b;
        DataBuffer out;
        (void)out.append("junk", 4);
        RecordingLog log;
        EXPECT_FALSE(
            b.bcryptPbkdf(c.pass, c.passLen, c.salt, c.saltLen, c.rounds, c.keyLen, out, log));
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_EQ(log.text(), "enter: bcryptPbkdf\nleave");
    }
    // The largest salt is accepted, and the output replaces what was there.
    std::vector<KdfCase> edge = {{pass, Bytes(1048576, 0x5a), 1, 5}};
    std::vector<std::string> expect = pythonKeys(edge, false);
    ASSERT_EQ(expect.size(), 1u);
    _zvBcrypt b;
    DataBuffer out;
    (void)out.append("junk", 4);
    LogNull log;
    ASSERT_TRUE(b.bcryptPbkdf(pass.data(), 8, edge[0].salt.data(), 1048576, 1, 5, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), expect[0]);
}

// One object serves several derivations in turn.
TEST(BcryptPbkdfTest, ObjectIsReusable) {
    KdfCase a{bytesOf("one"), bytesOf("salt-one"), 2, 40};
    KdfCase c{bytesOf("two"), bytesOf("salt-two"), 3, 17};
    _zvBcrypt b;
    LogNull log;
    for (const KdfCase* k : {&a, &c, &a}) {
        DataBuffer out;
        ASSERT_TRUE(b.bcryptPbkdf(k->pass.data(), static_cast<uint32_t>(k->pass.size()),
                                  k->salt.data(), static_cast<uint32_t>(k->salt.size()), k->rounds,
                                  k->keyLen, out, log));
        EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(derive(*k)));
    }
}

// A private-key file made by ssh-keygen with a passphrase: the salt and
// rounds of its bcrypt options give 48 bytes (AES-256 key, then CTR IV) that
// decrypt its private section with `openssl enc -aes-256-ctr`, whose two
// check integers then match; a wrong passphrase does not get them to match.
TEST(BcryptPbkdfTest, DecryptsAnSshKeygenFile) {
    if (!haveCommand("ssh-keygen")) {
        GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
    }
    TempDir dir;
    std::string keyPath = dir.file("id_ed25519");
    bool ok = false;
    std::string msg = runCommand(
        "ssh-keygen -q -t ed25519 -N pw -a 16 -C test -f " + keyPath + " 2>&1 </dev/null", &ok);
    ASSERT_TRUE(ok) << msg;
    // The file's fields, read with python's base64 and struct.
    std::string fields =
        runPython(std::string(sshkeytest::kPythonOpenSshFields) +
                      "cipher, kdf, salt, rounds, private = openssh_fields('" + keyPath +
                      "')\nprint(cipher.decode(), kdf.decode(), salt.hex(), "
                      "rounds, private.hex())\n",
                  &ok);
    ASSERT_TRUE(ok) << fields;
    std::istringstream in(fields);
    std::string cipherName, kdfName, saltHex, privateHex;
    uint32_t rounds = 0;
    in >> cipherName >> kdfName >> saltHex >> rounds >> privateHex;
    ASSERT_EQ(cipherName, "aes256-ctr");
    ASSERT_EQ(kdfName, "bcrypt");
    ASSERT_EQ(rounds, 16u);
    Bytes salt = fromHex(saltHex);
    Bytes enc = fromHex(privateHex);
    ASSERT_GE(enc.size(), 16u);

    for (const char* pw : {"pw", "wrong"}) {
        SCOPED_TRACE(pw);
        Bytes kiv = derive({bytesOf(pw), salt, rounds, 48}, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(kiv.size(), 48u);
        Bytes key(kiv.begin(), kiv.begin() + 32);
        Bytes iv(kiv.begin() + 32, kiv.end());
        Bytes plain = opensslEnc("aes-256-ctr", false, key, iv, enc, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(plain.size(), enc.size());
        bool match = std::equal(plain.begin(), plain.begin() + 4, plain.begin() + 4);
        if (std::string(pw) == "pw") {
            EXPECT_TRUE(match) << toHex(Bytes(plain.begin(), plain.begin() + 8));
            // Then the first key's type name.
            EXPECT_EQ(std::string(plain.begin() + 12, plain.begin() + 23), "ssh-ed25519");
        } else {
            EXPECT_FALSE(match);
        }
    }
}

// The cost of the derivation an OpenSSH key file with aes256-ctr needs (48
// bytes, 16 rounds), printed beside python3-bcrypt's in the same run. Both
// must give the same key.
TEST(BcryptPbkdfTest, DerivationTimeBesidePython) {
    KdfCase c{bytesOf("correct horse"), randomBytes(16, 7600), 16, 48};
    auto start = std::chrono::steady_clock::now();
    Bytes ours = derive(c);
    double oursMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string prog =
        "import bcrypt, time\n"
        "p, s = bytes.fromhex('" +
        toHex(c.pass) + "'), bytes.fromhex('" + toHex(c.salt) + R"(')
t = time.perf_counter()
k = bcrypt.kdf(p, s, 48, 16, ignore_few_rounds=True)
print(k.hex(), "%.1f" % ((time.perf_counter() - t) * 1000))
)";
    bool ok = false;
    std::string out = runPython(prog, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    std::string key;
    std::string pyMs;
    in >> key >> pyMs;
    EXPECT_EQ(toHex(ours), key);
    std::cout << "bcrypt_pbkdf 48 bytes, 16 rounds: ours " << oursMs << " ms, python3-bcrypt "
              << pyMs << " ms\n";
    RecordProperty("oursMs", std::to_string(oursMs));
    RecordProperty("pythonMs", pyMs);
}

}  // namespace
