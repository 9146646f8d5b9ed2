// RSA against openssl: v1.5 signatures byte-identical to openssl dgst, PSS
// and encryption both ways with openssl pkeyutl, the raw primitive against
// rsa_padding_mode:none, on a 2048-bit key and on a 2049-bit key (whose PSS
// block is one byte shorter than the modulus); the SSH fingerprint against
// ssh-keygen.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "support/Hex.h"
#include "support/RunFiles.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::HashAlgorithmId;
using zavora::rsa_key;
using zvtest::Bytes;

namespace {

// Generates RSA key pairs with the openssl command line and checks that this library and the
// external tools agree on signatures, ciphertexts, raw results and fingerprints. The fixture makes
// both key pairs once for the suite and keeps them, with a temporary directory, in static members
// shared by the tests. Data crosses between the two sides as files: a test writes its input there,
// runs the tool, reads the result back and compares it as hex, or hands the library's output to
// the tool for checking. The file names are reused on every pass of a loop, so each result has to
// be read before the next pass overwrites it.
std::string bytesStr(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes strBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes dbBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

Bytes digestOf(const Bytes& msg, HashAlgorithmId id) {
    DataBuffer out;
    zavora::hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), id, out);
    return dbBytes(out);
}

// Ids other than 1, 2 and 3 come out as sha256. The tests here pass 1, 2, 3 and 7, so a new id
// needs its own case first, or openssl would be run with a different hash than the library.
const char* opensslName(HashAlgorithmId id) {
    switch (id) {
        case 1: return "sha1";
        case 2: return "sha384";
        case 3: return "sha512";
        default: return "sha256";
    }
}

// Builds a private key of exactly 2049 bits from a 1025-bit and a 1024-bit
// prime made by openssl (two 1025-bit openssl primes always give 2050 bits:
// openssl sets the top two bits of its primes).
const char* kMake2049 = R"PY(
import subprocess, sys
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
def prime(bits):
    return int(subprocess.run(["timeout", "60", "openssl", "prime", "-generate", "-bits", str(bits),
                               "-hex"], capture_output=True, check=True).stdout, 16)
e = 65537
for _ in range(20):
    p, q = prime(1025), prime(1024)
    n = p * q
    try:
        d = pow(e, -1, (p - 1) * (q - 1))
    except ValueError:
        continue
    if n.bit_length() != 2049:
        continue
    key = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                rsa.RSAPublicNumbers(e, n)).private_key()
    open(sys.argv[1], "wb").write(key.private_bytes(serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    print("ok")
    break
)PY";

// pem and pubPem hold file paths, not PEM text, and they point into the fixture's temporary
// directory, so they are of use only while that directory exists. bits stays 0 until prepare() has
// loaded the key.
struct KeyFiles {
    std::string pem;     // private key, PEM
    std::string pubPem;  // public key, PEM
    rsa_key key;         // loaded from the private key's DER
    uint32_t bits = 0;
};

// The static members are set up once for the suite and then read by the tests; SetUp() decides for
// each test whether they can be used.
class RsaOpenSsl : public ::testing::Test {
protected:
    // Without openssl this returns with the pointers still null; SetUp() then skips each test
    // before its body can touch them.
    static void SetUpTestSuite() {
        if (!zvtest::haveCommand("openssl")) {
            return;
        }
        // The directory has to exist before the key files are copied into it and before prepare()
        // builds paths from it.
        s_tmp = new zvtest::TempDir();
        s_keys[0] = new KeyFiles();
        s_keys[1] = new KeyFiles();
        // The keys and their DER and public forms are made once per test run.
        const bool made =
            zvtest::copyRunFiles("rsa-openssl-keys", *s_tmp, [](const std::string& d) {
                // The commands below write to d, the directory handed to this callback, and not to
                // s_tmp by name.
                bool ok = false;
                zvtest::runCommand(
                    "timeout 120 openssl genpkey -algorithm RSA -pkeyopt "
                    "rsa_keygen_bits:2048 -out " +
                        d + "/k2048.pem 2>&1",
                    &ok);
                // The second key is tried only after the first succeeded, because the next command
                // reports through the same flag and could replace a failure with a success.
                if (ok) {
                    std::ofstream(d + "/make2049.py") << kMake2049;
                    const std::string res = zvtest::runCommand(
                        "timeout 120 /usr/bin/python3 " + d + "/make2049.py " + d + "/k2049.pem",
                        &ok);
                    // The exit status is not enough: the script also ends normally when none of
                    // its 20 attempts gave a usable key, and then it prints nothing. With the top
                    // two bits of each prime set, p is at least 1.5 * 2^1024 and q at least 1.5 *
                    // 2^1023, so n is at least 2.25 * 2^2047, which is above 2^2048 and gives 2049
                    // bits.
                    ok = ok && res.find("ok") != std::string::npos;
                }
                for (const std::string name : {"k2048", "k2049"}) {
                    const std::string f = d + "/" + name;
                    // Each command gets a flag of its own, so the second cannot hide a failure of
                    // the first. The combined result can only go from true to false here.
                    bool ok1 = false;
                    bool ok2 = false;
                    zvtest::runCommand(
                        "openssl pkey -in " + f + ".pem -outform DER -out " + f + ".der", &ok1);
                    zvtest::runCommand(
                        "openssl pkey -in " + f + ".pem -pubout -out " + f + ".pub.pem", &ok2);
                    ok = ok && ok1 && ok2;
                }
                return ok;
            });
        // The order matters: prepare() reads files that exist only if making them worked, and &&
        // stops at the first failure. s_ready therefore means that both keys are loaded and
        // private.
        s_ready = made && prepare(*s_keys[0], "k2048") && prepare(*s_keys[1], "k2049");
    }
    // Deleting null pointers does nothing, so this also works when setup returned early. The
    // pointers are cleared because statics outlive the suite, which googletest can set up again
    // when tests are repeated.
    static void TearDownTestSuite() {
        delete s_keys[0];
        delete s_keys[1];
        delete s_tmp;
        s_keys[0] = s_keys[1] = nullptr;
        s_tmp = nullptr;
    }
    // A missing tool skips the test, while a tool that is present but gave no usable keys fails
    // it. Either way googletest does not run the test body.
    void SetUp() override {
        if (!zvtest::haveCommand("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(s_ready) << "could not make the test keys with openssl";
    }

    // Fills k from the files called name in the temporary directory. The library parses the DER
    // form, while the PEM paths are kept for the openssl commands, so both sides work on the same
    // key. Returns false if the DER does not load or holds no private key, and bits is then left
    // at 0.
    static bool prepare(KeyFiles& k, const std::string& name) {
        k.pem = s_tmp->file(name + ".pem");
        k.pubPem = s_tmp->file(name + ".pub.pem");
        const std::string bytes = zvtest::TempDir::read(s_tmp->file(name + ".der"));
        DataBuffer db;
        zavora::LogNull quiet;
        if (!db.append(bytes.data(), static_cast<uint32_t>(bytes.size())) ||
            !k.key.loadRsaDer(db, quiet) || !k.key.isPrivate()) {
            return false;
        }
        k.bits = k.key.getModulusBitLen();
        return true;
    }

    // Runs an openssl command; the test fails when it does.
    static std::string openssl(const std::string& args) {
        bool ok = false;
        // Error output is merged in so that the failure message shows it, and the timeout ends a
        // command that hangs. A failure is recorded without stopping the test, so a following
        // get() may read a file left by an earlier pass; the test fails all the same.
        const std::string out = zvtest::runCommand("timeout 60 openssl " + args + " 2>&1", &ok);
        EXPECT_TRUE(ok) << "openssl " << args << "\n" << out;
        return out;
    }
    // For commands whose exit status is the answer, such as a signature check. It records no test
    // failure itself, so the caller must test the result.
    static bool opensslOk(const std::string& args) {
        bool ok = false;
        (void)zvtest::runCommand("timeout 60 openssl " + args + " >/dev/null 2>&1", &ok);
        return ok;
    }
    static std::string file(const std::string& name) { return s_tmp->file(name); }
    // Returns the full path for use in a command line. get() likewise takes a full path, not a
    // bare name, so it is paired with file().
    static std::string put(const std::string& name, const Bytes& b) {
        return s_tmp->write(name, bytesStr(b));
    }
    static Bytes get(const std::string& path) { return strBytes(zvtest::TempDir::read(path)); }

    static zvtest::TempDir* s_tmp;
    // Index 0 is the 2048-bit key and index 1 the 2049-bit key.
    static KeyFiles* s_keys[2];
    static bool s_ready;
};

zvtest::TempDir* RsaOpenSsl::s_tmp = nullptr;
KeyFiles* RsaOpenSsl::s_keys[2] = {nullptr, nullptr};
bool RsaOpenSsl::s_ready = false;

}  // namespace

// The other tests rely on these exact sizes. A PSS block has one bit less than the modulus: 2047
// bits still fill 256 bytes, as many as the modulus, but 2048 bits fill 256 bytes under a 257-byte
// modulus.
TEST_F(RsaOpenSsl, KeysHave2048And2049Bits) {
    EXPECT_EQ(s_keys[0]->bits, 2048u);
    EXPECT_EQ(s_keys[1]->bits, 2049u);
}

// PKCS #1 v1.5 signatures are deterministic: ours equal openssl dgst -sign's.
TEST_F(RsaOpenSsl, V15SignatureEqualsOpensslDgst) {
    // The 7 is the seed of the random bytes and has nothing to do with hash id 7.
    const Bytes msg = zvtest::randomBytes(1000, 7);
    const std::string msgFile = put("msg.bin", msg);
    for (KeyFiles* k : s_keys) {
        for (HashAlgorithmId id : {1, 7, 2, 3}) {
            SCOPED_TRACE(std::to_string(k->bits) + " " + opensslName(id));
            // openssl receives the whole message and hashes it itself, while the library receives
            // a finished digest, so equal signatures also show that digestOf() agrees with
            // openssl.
            openssl(std::string("dgst -") + opensslName(id) + " -sign " + k->pem + " -out " +
                    file("sig.bin") + " " + msgFile);
            const Bytes theirs = get(file("sig.bin"));
            const Bytes hash = digestOf(msg, id);
            DataBuffer ours;
            zavora::LogNull quiet;
            ASSERT_TRUE(zavora::padAndSignHash(hash.data(), static_cast<uint32_t>(hash.size()), 1,
                                               id, -1, k->key, 1, false, ours, quiet));
            EXPECT_EQ(zvtest::toHex(dbBytes(ours)), zvtest::toHex(theirs));
            bool verified = false;
            // The return value and the flag are separate results: verifyHash can return true for a
            // check that ran and still leave verified false on a mismatch. Both have to be tested.
            EXPECT_TRUE(zavora::verifyHash(theirs.data(), static_cast<uint32_t>(theirs.size()),
                                           hash.data(), static_cast<uint32_t>(hash.size()), id, 1,
                                           id, verified, k->key, 0, quiet));
            EXPECT_TRUE(verified);
        }
    }
}

// PSS both ways: openssl's signatures verify here, ours verify in openssl, for
// salt lengths 0, 20, 32 and the maximum, with MGF1 over SHA-1 and SHA-256.
TEST_F(RsaOpenSsl, PssBothWaysWithPkeyutl) {
    struct Case {
        HashAlgorithmId hash;
        HashAlgorithmId mgf;
        bool weSign;  // our signer always takes MGF1 over the signature's hash
    };
    // The middle case uses different hashes for the digest and for MGF1, which would expose a
    // verifier that mixes up the two arguments.
    const Case cases[] = {{7, 7, true}, {7, 1, false}, {1, 1, true}};
    const Bytes msg = zvtest::bytesOf("message signed with PSS");
    for (KeyFiles* k : s_keys) {
        for (const Case& c : cases) {
            const Bytes hash = digestOf(msg, c.hash);
            const std::string hashFile = put("hash.bin", hash);
            // The maximum is block length - hash length - 2. The block has 256 bytes for both
            // keys, so it is 222 for SHA-256 and 234 for SHA-1.
            for (const char* salt : {"0", "20", "32", "max"}) {
                SCOPED_TRACE(std::to_string(k->bits) + " " + opensslName(c.hash) + " mgf1 " +
                             opensslName(c.mgf) + " salt " + salt);
                // The string ends in an open "rsa_pss_saltlen:", so the salt has to be appended
                // directly after it and nothing may be added in between.
                const std::string opts = std::string(" -pkeyopt digest:") + opensslName(c.hash) +
                                         " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_mgf1_md:" +
                                         opensslName(c.mgf) + " -pkeyopt rsa_pss_saltlen:";
                openssl("pkeyutl -sign -inkey " + k->pem + " -in " + hashFile + " -out " +
                        file("pss.sig") + opts + salt);
                const Bytes theirs = get(file("pss.sig"));
                zavora::LogNull quiet;
                // No salt length is passed here, so the verifier has to work it out from the
                // signature's own block for all four salts.
                EXPECT_TRUE(zavora::verifyRsaPss(theirs.data(),
                                                 static_cast<uint32_t>(theirs.size()), hash.data(),
                                                 static_cast<uint32_t>(hash.size()), c.hash, c.mgf,
                                                 k->key, quiet));
                bool verified = false;
                EXPECT_TRUE(zavora::verifyHash(theirs.data(), static_cast<uint32_t>(theirs.size()),
                                               hash.data(), static_cast<uint32_t>(hash.size()),
                                               c.hash, 3, c.mgf, verified, k->key, 0, quiet));
                EXPECT_TRUE(verified);
                if (!c.weSign) {
                    continue;
                }
                // 100000 is far more than fits, and the signer has to cut it down to the maximum,
                // 222 bytes for SHA-256. openssl then checks the result with saltlen:max and would
                // refuse another length.
                const int32_t saltLen = std::string(salt) == "max" ? 100000 : std::stoi(salt);
                DataBuffer ours;
                ASSERT_TRUE(zavora::padAndSignHash(hash.data(), static_cast<uint32_t>(hash.size()),
                                                   3, c.hash, saltLen, k->key, 1, false, ours,
                                                   quiet));
                put("ours.sig", dbBytes(ours));
                // A salted signature differs from run to run, so it cannot be compared with
                // openssl's bytes; openssl has to verify it instead.
                EXPECT_TRUE(opensslOk("pkeyutl -verify -pubin -inkey " + k->pubPem + " -in " +
                                      hashFile + " -sigfile " + file("ours.sig") + opts + salt));
            }
        }
    }
}

// Encryption both ways: OAEP (SHA-256 and SHA-1, with and without a label) and
// v1.5 type 2.
TEST_F(RsaOpenSsl, EncryptionBothWaysWithPkeyutl) {
    // padding 1 is v1.5 and 2 is OAEP. The openssl options use the hashes and the label only for
    // OAEP.
    struct Case {
        int32_t padding;
        HashAlgorithmId hash;
        HashAlgorithmId mgf;
        const char* labelHex;
    };
    const Case cases[] = {{1, 1, 1, ""}, {2, 7, 7, ""}, {2, 1, 1, ""}, {2, 7, 1, "0102abcdef"}};
    // 48 bytes fit every case: with a 256-byte modulus, OAEP with SHA-256 leaves 256 - 2 * 32 - 2
    // = 190 bytes and v1.5 leaves 256 - 11 = 245.
    const Bytes secret = zvtest::randomBytes(48, 11);
    const std::string secretFile = put("secret.bin", secret);
    for (KeyFiles* k : s_keys) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(k->bits) + " padding " + std::to_string(c.padding) + " " +
                         opensslName(c.hash) + " label " + c.labelHex);
            std::string opts = " -pkeyopt rsa_padding_mode:pkcs1";
            if (c.padding == 2) {
                opts = std::string(" -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:") +
                       opensslName(c.hash) + " -pkeyopt rsa_mgf1_md:" + opensslName(c.mgf);
                // openssl takes the label as hex digits, while the library gets the decoded bytes,
                // five of them for "0102abcdef". With no label the option is left out altogether.
                if (*c.labelHex != 0) {
                    opts += std::string(" -pkeyopt rsa_oaep_label:") + c.labelHex;
                }
            }
            const Bytes label = zvtest::fromHex(c.labelHex);
            // data() of an empty vector need not be null, so the absent label is passed explicitly
            // as null with length 0.
            const uint8_t* lp = label.empty() ? nullptr : label.data();
            const uint32_t ll = static_cast<uint32_t>(label.size());
            zavora::LogNull quiet;
            // openssl encrypts, we decrypt.
            openssl("pkeyutl -encrypt -pubin -inkey " + k->pubPem + " -in " + secretFile +
                    " -out " + file("ct.bin") + opts);
            const Bytes ct = get(file("ct.bin"));
            DataBuffer plain;
            ASSERT_TRUE(zavora::decryptAndUnpad(ct.data(), static_cast<uint32_t>(ct.size()), lp,
                                                ll, c.hash, c.mgf, c.padding, false, k->key, 1,
                                                true, plain, quiet));
            EXPECT_EQ(zvtest::toHex(dbBytes(plain)), zvtest::toHex(secret));
            // We encrypt, openssl decrypts.
            DataBuffer ours;
            ASSERT_TRUE(zavora::padAndEncrypt(secret.data(), static_cast<uint32_t>(secret.size()),
                                              lp, ll, c.hash, c.mgf, c.padding, k->key, 0, true,
                                              ours, quiet));
            // Leading zeros have to be kept: 256 bytes for the first key, 257 for the second. The
            // 2049-bit modulus has a top byte of 1, so at least half of the values below it start
            // with a zero byte, and a dropped zero would soon show.
            EXPECT_EQ(ours.getSize(), static_cast<uint32_t>(k->key.n.unsignedByteCount()));
            put("ours.ct", dbBytes(ours));
            openssl("pkeyutl -decrypt -inkey " + k->pem + " -in " + file("ours.ct") + " -out " +
                    file("back.bin") + opts);
            EXPECT_EQ(zvtest::toHex(get(file("back.bin"))), zvtest::toHex(secret));
        }
    }
}

// The raw primitive, both keys, both directions, equals openssl with
// rsa_padding_mode:none (which writes the full modulus length).
TEST_F(RsaOpenSsl, RawPrimitiveEqualsPaddingModeNone) {
    for (KeyFiles* k : s_keys) {
        const uint32_t nLen = static_cast<uint32_t>(k->key.n.unsignedByteCount());
        for (uint64_t seed : {1u, 2u, 3u}) {
            Bytes x = zvtest::randomBytes(nLen, seed);
            // The top byte of n is not zero, so a number of the same length with a zero top byte
            // is smaller than n. The length itself stays nLen, since openssl without padding
            // expects input as long as the modulus.
            x[0] = 0;  // below n
            if (seed == 3) {
                x[1] = 0;  // a value two bytes short
            }
            SCOPED_TRACE(std::to_string(k->bits) + " seed " + std::to_string(seed));
            const std::string in = put("x.bin", x);
            zavora::LogNull quiet;
            DataBuffer priv;
            // Key choice 1 is the private operation, matched by pkeyutl -decrypt; the call further
            // down passes 0 for the public one, matched by -encrypt. The true after the key asks
            // for output at full modulus length, as openssl writes it.
            ASSERT_TRUE(zavora::rsaKeyOperation(x.data(), nLen, 1, k->key, true, priv, quiet));
            openssl("pkeyutl -decrypt -inkey " + k->pem + " -in " + in + " -out " +
                    file("y.bin") + " -pkeyopt rsa_padding_mode:none");
            const Bytes theirs = get(file("y.bin"));
            EXPECT_EQ(zvtest::toHex(dbBytes(priv)), zvtest::toHex(theirs));
            DataBuffer raw;
            // The true before the key returns the block without removing padding; random input
            // would not have any valid padding to remove.
            ASSERT_TRUE(zavora::decryptAndUnpad(x.data(), nLen, nullptr, 0, 1, 1, 1, true, k->key,
                                                1, true, raw, quiet));
            DataBuffer rawExtended;
            // This result may come back without its leading zeros, so they are put in front before
            // the comparison: 255 bytes under a 256-byte modulus get one. The subtraction is
            // unsigned and relies on raw being no longer than the modulus.
            ASSERT_TRUE(rawExtended.appendByteN(0, nLen - raw.getSize()) &&
                        rawExtended.appendDb(raw));
            EXPECT_EQ(zvtest::toHex(dbBytes(rawExtended)), zvtest::toHex(theirs));
            DataBuffer pub;
            ASSERT_TRUE(zavora::rsaKeyOperation(x.data(), nLen, 0, k->key, true, pub, quiet));
            openssl("pkeyutl -encrypt -pubin -inkey " + k->pubPem + " -in " + in + " -out " +
                    file("z.bin") + " -pkeyopt rsa_padding_mode:none");
            EXPECT_EQ(zvtest::toHex(dbBytes(pub)), zvtest::toHex(get(file("z.bin"))));
        }
    }
}

// The fingerprint text against ssh-keygen -l -E md5 of the same public key.
TEST_F(RsaOpenSsl, SshFingerprintEqualsSshKeygen) {
    // ssh-keygen is a separate program from openssl, so its absence skips this test alone.
    if (!zvtest::haveCommand("ssh-keygen")) {
        GTEST_SKIP() << "ssh-keygen is not installed";
    }
    for (KeyFiles* k : s_keys) {
        bool ok = false;
        // The first command converts the PEM public key to the OpenSSH format and the second
        // prints its fingerprint. The && keeps the second from running on an incomplete file.
        const std::string line = zvtest::runCommand(
            "timeout 30 ssh-keygen -i -m PKCS8 -f " + k->pubPem + " > " + file("id.pub") +
                " && timeout 30 ssh-keygen -l -E md5 -f " + file("id.pub"),
            &ok);
        ASSERT_TRUE(ok) << line;
        // "<bits> MD5:aa:bb:... <comment> (RSA)"
        const size_t md5 = line.find(" MD5:");
        ASSERT_NE(md5, std::string::npos) << line;
        // The text before " MD5:" is the bit count. Skipping those 5 characters leads to the
        // digest, which takes 47: 16 bytes as 32 hex digits with 15 colons between them. The
        // result has the form "ssh-rsa 2048 aa:bb:...", without the comment and key type that
        // ssh-keygen adds.
        const std::string expected =
            "ssh-rsa " + line.substr(0, md5) + " " + line.substr(md5 + 5, 47);
        zavora::StringBuffer ours;
        ASSERT_TRUE(zavora::sshRsaFingerprint(k->key, ours));
        EXPECT_EQ(std::string(ours.getString()), expected);
    }
}
