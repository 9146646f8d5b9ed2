// Private keys out of the key providers: PVK files (openssl's, encrypted with
// RC4 or not) and private-key blobs become the PKCS #1 DER that openssl
// writes, and the RSA key object loads it; the export refusals and the
// provider contexts.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/pk/rsa_key.h"
#include "pki/winsys/CryptoSP.h"
#include "pki/winsys/KeyBlobs.h"
#include "pki/winsys/SoftProvider.h"
#include "pki/winsys/SysServices.h"
#include "pki/winsys/WinsysTestUtil.h"
#include "pki/x509/X509TestUtil.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zavora::winsys;
using namespace zvtest;

namespace {

// Checks the key import and export functions against openssl, and the provider lookup against
// fixed tables. KeyFiles runs openssl on first use and keeps each key as DER, two PVK files and a
// blob; tests convert one of the last three and compare the result with the DER byte for byte.
// Failures are judged by the exact lines a RecordingLog collected, as well as by return values and
// output flags. The tests that hold provider handles or objects give them back themselves, a key
// before its provider.
const char* const kLegacy = "-provider legacy -provider default";
const char* const kPassword = "Pvk pass\xc3\xa8";  // "è" reaches the provider as one byte

// Compares whole lines, level prefix included, so a message that merely contains the expected text
// does not count.
bool has(const RecordingLog& log, const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// Keys made once by openssl, in every form the tests read.
class KeyFiles {
public:
    // The DER is the expected output; the other three are inputs that must convert to it.
    struct Forms {
        std::string der;        // -traditional -outform DER
        std::string pvkStrong;  // RC4 under the password
        std::string pvkNone;
        std::string msblob;
    };

    // The function-local static is built on the first call and lives until the process ends, so
    // the slow key generation happens once for all tests and the temporary directory outlasts
    // them.
    static KeyFiles& get() {
        static KeyFiles files;
        return files;
    }
    // operator[] adds an empty entry for an unknown label instead of failing, so pass just the
    // labels the constructor fills.
    const Forms& forms(int bits) { return m_forms[bits]; }
    const std::string& dir() const { return m_dir.path(); }

private:
    KeyFiles() {
        // The password in the ANSI code page, as the provider hashes it.
        std::string pass = "Pvk pass\xe8";
        (void)m_dir.write("pass.txt", pass + "\n");
        // Each label names a set of files, such as k2048.pem and k2048.none.pvk. The label is the
        // key size except for 4096, where genrsa gets 1024 bits and -3.
        for (int bits : {1024, 2048, 3072, 4096}) {
            std::string k = "k" + std::to_string(bits);
            std::string gen = bits == 4096
                                  ? "openssl genrsa -3 -out " + k + ".pem 1024"
                                  : "openssl genrsa -out " + k + ".pem " + std::to_string(bits);
            runIn(dir(), gen + " 2>/dev/null");
            // Without -traditional newer openssl versions write PKCS #8, which wraps the key in
            // another structure and would not equal the converters' output.
            runIn(dir(), "openssl rsa -in " + k + ".pem -traditional -outform DER -out " + k +
                             ".der 2>/dev/null");
            // RC4 lives in openssl's legacy provider, hence kLegacy; naming the default provider
            // too keeps the other algorithms available. The password comes from pass.txt, found
            // because the command runs in that directory, so the single byte 0xe8 needs no shell
            // quoting. openssl takes the first line without its newline.
            runIn(dir(), "openssl rsa -in " + k +
                             ".pem -outform PVK -pvk-strong -passout "
                             "file:pass.txt " +
                             std::string(kLegacy) + " -out " + k + ".pvk 2>/dev/null");
            runIn(dir(), "openssl rsa -in " + k + ".pem -outform PVK -pvk-none " +
                             std::string(kLegacy) + " -out " + k + ".none.pvk 2>/dev/null");
            runIn(dir(),
                  "openssl rsa -in " + k + ".pem -outform MSBLOB -out " + k + ".blob 2>/dev/null");
            Forms& f = m_forms[bits];
            f.der = TempDir::read(dir() + "/" + k + ".der");
            f.pvkStrong = TempDir::read(dir() + "/" + k + ".pvk");
            f.pvkNone = TempDir::read(dir() + "/" + k + ".none.pvk");
            f.msblob = TempDir::read(dir() + "/" + k + ".blob");
        }
    }
    TempDir m_dir;
    std::map<int, Forms> m_forms;
};

// 4096 stands for the 1024-bit key with the public exponent 3.
const int kSizes[] = {1024, 2048, 3072, 4096};

// Returns the converted bytes and stores the result in *ok, which must not be null. A caller that
// wants to check messages passes its own log; otherwise they go to a local one.
std::string importedDer(const std::string& pvk, const char* password, bool* ok,
                        RecordingLog* log = nullptr) {
    DataBuffer der;
    XString pw;
    (void)pw.appendUtf8(password);
    // Starts as true so that the check below proves importPvk clears the flag, on failure as well
    // as on success.
    bool notExportable = true;
    RecordingLog local;
    *ok = importPvk(TextBuffer(pvk), pw, der, notExportable, log ? *log : local);
    EXPECT_FALSE(notExportable);
    return std::string(reinterpret_cast<const char*>(der.getData()), der.getSize());
}

TEST(ImportPvk, EqualsOpensslTraditionalDer) {
    for (int bits : kSizes) {
        const KeyFiles::Forms& f = KeyFiles::get().forms(bits);
        ASSERT_FALSE(f.der.empty());
        // The encrypted and the plain file of one key must give the same DER, so both are compared
        // with the same expected bytes.
        for (const std::string* pvk : {&f.pvkStrong, &f.pvkNone}) {
            bool ok = false;
            std::string der = importedDer(*pvk, kPassword, &ok);
            EXPECT_TRUE(ok) << bits;
            EXPECT_EQ(toHex(der.data(), der.size()), toHex(f.der.data(), f.der.size())) << bits;
            // The RSA key object takes the DER as it is.
            rsa_key* key = rsa_key::createNewObject();
            ASSERT_NE(key, nullptr);
            LogNull log;
            EXPECT_TRUE(key->loadRsaDer(TextBuffer(der), log));
            EXPECT_TRUE(key->isPrivate());
            ZavoraObject::deleteObject(key);
        }
        // An unencrypted file ignores the password.
        bool ok = false;
        EXPECT_EQ(importedDer(f.pvkNone, "anything", &ok), f.der);
        EXPECT_TRUE(ok);
    }
}

TEST(ImportPvk, WrongPasswordFails) {
    const KeyFiles::Forms& f = KeyFiles::get().forms(2048);
    // One password lacks the last character, one is empty, and one ends in a different accented
    // letter. The last shows that the non-ASCII character really takes part in the key.
    for (const char* wrong : {"Pvk pass", "", "Pvk pass\xc3\xa9"}) {
        RecordingLog log;
        // Starts as true, so a false afterwards must come from the call.
        bool ok = true;
        EXPECT_EQ(importedDer(f.pvkStrong, wrong, &ok, &log), "");
        EXPECT_FALSE(ok);
        EXPECT_TRUE(has(log, "error: Failed to import private key.")) << log.text();
        EXPECT_TRUE(has(log, "data: errorCode = 0x80090005")) << log.text();
    }
}

// Writes six 32-bit values, least significant byte first, 24 bytes in all: 0xb0b5f11e becomes 1e
// f1 b5 b0. The lengths are written as given, whatever data follows, which lets a test claim more
// salt or key than it supplies.
std::string pvkHeader(uint32_t encrypted, uint32_t saltLen, uint32_t keyLen) {
    std::string h;
    for (uint32_t v : {0xb0b5f11eu, 0u, 2u, encrypted, saltLen, keyLen}) {
        for (int i = 0; i < 4; ++i) {
            h += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    }
    return h;
}

TEST(ImportPvk, LengthChecks) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    // The first case is one byte under the 28-byte minimum. Then 24 header bytes plus 10 of salt
    // exceed the 28 present, and 24 + 2 leaves 8 bytes where 100 are claimed. The huge lengths
    // guard against wrapping: in 32 bits 24 + 0xFFFFFFFF is 23 and 24 + 0xFFFFFFF0 is 8, so a
    // check that adds first would let them pass.
    const Case cases[] = {
        {std::string(27, '\0'), "Not enough bytes to be a PVK"},
        {pvkHeader(0, 10, 0) + std::string(4, 'x'), "Not enough bytes for PVK salt"},
        {pvkHeader(1, 0xFFFFFFFF, 0) + std::string(4, 'x'), "Not enough bytes for PVK salt"},
        {pvkHeader(0, 2, 100) + std::string(10, 'x'), "Not enough bytes for PVK key"},
        {pvkHeader(0, 0, 0xFFFFFFF0) + std::string(10, 'x'), "Not enough bytes for PVK key"},
        // Exactly 28 bytes with no salt and no key pass the checks and fail at
        // the import.
        {pvkHeader(0, 0, 0) + std::string(4, 'x'), "Failed to import private key."},
        {pvkHeader(1, 0, 0) + std::string(4, 'x'), "Failed to import private key."},
    };
    for (const Case& k : cases) {
        RecordingLog log;
        DataBuffer der;
        XString pw;
        bool notExportable = false;
        EXPECT_FALSE(importPvk(TextBuffer(k.bytes), pw, der, notExportable, log));
        // The message tells which check refused the input; the return value alone would be the
        // same for all cases.
        EXPECT_TRUE(has(log, std::string("error: ") + k.message)) << log.text();
        EXPECT_EQ(der.getSize(), 0u);
    }
}

TEST(LegacyKeyBlobToDer, EqualsOpensslForMsBlobs) {
    for (int bits : kSizes) {
        const KeyFiles::Forms& f = KeyFiles::get().forms(bits);
        DataBuffer der;
        RecordingLog log;
        EXPECT_TRUE(legacyKeyBlobToDer(TextBuffer(f.msblob), der, log)) << log.text();
        EXPECT_EQ(toHex(bytesOf(der)), toHex(f.der.data(), f.der.size())) << bits;
    }
}

// The content of INTEGER number `index` of the DER sequence.
Bytes integerAt(const std::string& der, int index) {
    LogNull log;
    uint32_t consumed = 0;
    // The decoded tree is reference counted: the content is copied out before decRefCount gives
    // the tree back.
    Asn1* top = DecodeToAsn(reinterpret_cast<const uint8_t*>(der.data()),
                            static_cast<uint32_t>(der.size()), consumed, log);
    Bytes out;
    if (top != nullptr) {
        DataBuffer b;
        // A missing part or unreadable content leaves the result empty, which then fails the
        // caller's comparison. In a PKCS #1 key index 0 is the version, 1 the modulus, 2 the
        // public and 3 the private exponent, and 4 to 8 the primes, their exponents and the
        // coefficient.
        if (top->getPart(index) != nullptr && top->getPart(index)->getContentBytes(b)) {
            out = bytesOf(b);
        }
        (void)top->decRefCount();
    }
    return out;
}

TEST(LegacyKeyBlobToDer, NumberSizesAndExponents) {
    DataBuffer der;
    LogNull log;
    ASSERT_TRUE(legacyKeyBlobToDer(TextBuffer(KeyFiles::get().forms(2048).msblob), der, log));
    std::string d(reinterpret_cast<const char*>(der.getData()), der.getSize());
    Bytes modulus = integerAt(d, 1);
    ASSERT_EQ(modulus.size(), 257u);  // the top bit is set: a zero byte in front
    EXPECT_EQ(modulus[0], 0);
    EXPECT_GE(modulus[1], 0x80);
    // 65537 takes three bytes, and its top byte 01 needs no zero in front.
    EXPECT_EQ(toHex(integerAt(d, 2)), "010001");
    // p, q, dp, dq and qinv: each the number of its 128-byte blob field (little-endian, after
    // the 20 bytes of headers and the 256-byte modulus), without leading zero bytes and with a
    // zero byte in front of a set top bit. How long that is depends on the key: about one such
    // number in 2^24 has the top 25 bits of its field clear and takes fewer than 126 bytes.
    const std::string& blob = KeyFiles::get().forms(2048).msblob;
    // The sum is 1172 bytes. Checking it first keeps the field offsets below inside the blob; the
    // final 256 bytes are the private exponent.
    ASSERT_EQ(blob.size(), 20u + 256 + 5 * 128 + 256);
    for (int i = 4; i <= 8; ++i) {
        // DER index 4 maps to offset 276 and index 8 to offset 788, which ends at 916 where the
        // private exponent begins.
        const auto field = blob.begin() + 20 + 256 + 128 * (i - 4);
        // Reading the field backwards turns it into the big-endian order of DER: the first byte
        // taken is field[127], the most significant.
        Bytes minimal(std::make_reverse_iterator(field + 128), std::make_reverse_iterator(field));
        // One byte is kept even if it is zero, because an INTEGER needs at least one content byte.
        while (minimal.size() > 1 && minimal[0] == 0) {
            minimal.erase(minimal.begin());
        }
        // DER integers are signed, so without the extra zero a set top bit would make the number
        // negative. This must follow the stripping, which would remove the zero again.
        if (minimal[0] >= 0x80) {
            minimal.insert(minimal.begin(), 0);
        }
        EXPECT_EQ(toHex(integerAt(d, i)), toHex(minimal)) << i;
    }

    // The same der is used again on purpose of the check below: were the new key appended to the
    // old one, the first sequence would still show the exponent 010001.
    ASSERT_TRUE(legacyKeyBlobToDer(TextBuffer(KeyFiles::get().forms(4096).msblob), der, log));
    std::string d3(reinterpret_cast<const char*>(der.getData()), der.getSize());
    EXPECT_EQ(toHex(integerAt(d3, 2)), "03");
}

TEST(LegacyKeyBlobToDer, NumbersShorterThanTheirFieldsAreMinimal) {
    // A 64-bit blob whose numbers all have zero bytes at the top of their
    // fields (the last bytes, least significant first), one of them zero.
    std::string blob = std::string("\x07\x02\x00\x00\x00\xa4\x00\x00RSA2", 12);
    // The bit length 0x40 and the public exponent 3, both little-endian. 64 bits make the modulus
    // and private exponent 8 bytes long and the other five fields 4 bytes. The explicit lengths
    // are needed because the literals contain zero bytes, where a plain C string would end.
    blob += std::string("\x40\x00\x00\x00\x03\x00\x00\x00", 8);
    // In blob order, where the private exponent comes last; in the DER it stands at index 3, right
    // after the public exponent.
    const std::string fields[] = {
        std::string("\x11\x22\x33\x00\x00\x00\x00\x00", 8),  // modulus
        std::string("\x81\x00\x00\x00", 4),                  // prime 1: 0x81
        std::string("\x05\x00\x00\x00", 4),                  // prime 2
        std::string("\x00\x00\x00\x00", 4),                  // exponent 1: zero
        std::string("\x07\x01\x00\x00", 4),                  // exponent 2
        std::string("\x09\x00\x00\x00", 4),                  // coefficient
        std::string("\x0b\x0c\x0d\x0e\x0f\x00\x00\x00", 8),  // private exponent
    };
    for (const std::string& f : fields) {
        blob += f;
    }
    DataBuffer der;
    LogNull log;
    ASSERT_TRUE(legacyKeyBlobToDer(TextBuffer(blob), der, log));
    std::string d(reinterpret_cast<const char*>(der.getData()), der.getSize());
    // In DER order, starting with the version. The modulus bytes 11 22 33 reverse to 332211, the
    // prime 81 gains a zero in front because its top bit is set, the zero exponent keeps a single
    // 00, and 07 01 becomes 0107.
    const char* expected[] = {"00", "332211", "03", "0f0e0d0c0b", "0081", "05", "00", "0107", "09"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(toHex(integerAt(d, i)), expected[i]) << i;
    }
}

TEST(LegacyKeyBlobToDer, ShortBlobsFail) {
    const std::string blob = KeyFiles::get().forms(1024).msblob;
    // The lengths sit at the edges: nothing, one byte under the 20 header bytes, the headers with
    // no numbers, and a blob that lacks just the last byte of its private exponent.
    for (size_t n : {size_t{0}, size_t{19}, size_t{20}, blob.size() - 1}) {
        RecordingLog log;
        DataBuffer der;
        EXPECT_FALSE(legacyKeyBlobToDer(TextBuffer(blob.substr(0, n)), der, log)) << n;
        EXPECT_TRUE(has(log, "error: Key blob is too short.")) << n;
        EXPECT_EQ(der.getSize(), 0u);
    }
}

TEST(CryptoKeyExport, KeyImportedWithoutTheExportableFlag) {
    const std::string blob = KeyFiles::get().forms(1024).msblob;
    SysProv prov = 0;
    // A verify context needs no named container, so the test leaves no stored key set behind.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, kProvRsaFull, kCryptVerifyContext));
    // The same blob is imported twice and differs just in the flag, so the flag alone decides
    // whether the export is allowed.
    for (uint32_t flags : {0u, kCryptExportable}) {
        SysKey key = 0;
        ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const uint8_t*>(blob.data()),
                                   static_cast<uint32_t>(blob.size()), 0, flags, &key));
        RecordingLog log;
        DataBuffer der;
        bool notExportable = false;
        bool ok = cryptoKeyExport(key, der, notExportable, log);
        if (flags == 0) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(notExportable);
            // The error code must survive the logging inside cryptoKeyExport. It is read before
            // CryptDestroyKey, since a later system call may replace it.
            EXPECT_EQ(sysGetLastError(), kNteBadKeyState);
            EXPECT_TRUE(has(log,
                            "error: (warning) Cannot access private key because when installed, "
                            "it was not marked as exportable."))
                << log.text();
            EXPECT_TRUE(has(log,
                            "error: (optional) Re-install the certificate and private key from a "
                            "PFX."));
            EXPECT_TRUE(has(log, "error: (optional) Make sure to mark the key as exportable."));
        } else {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(notExportable);
            EXPECT_EQ(toHex(bytesOf(der)),
                      toHex(bytesOf(TextBuffer(KeyFiles::get().forms(1024).der))));
        }
        // The key belongs to the provider context, so it is destroyed in each round, before the
        // context is released.
        EXPECT_TRUE(CryptDestroyKey(key));
    }
    RecordingLog log;
    DataBuffer der;
    // Starts as true: a zero handle is an error of its own and must not be reported as a key that
    // cannot be exported.
    bool notExportable = true;
    EXPECT_FALSE(cryptoKeyExport(0, der, notExportable, log));
    EXPECT_FALSE(notExportable);
    EXPECT_TRUE(has(log, "error: No key"));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST(CspProviderType, TableAndFallbacks) {
    struct Case {
        const char* name;
        int32_t type;
    };
    // The table mixes names matched in any case, names matched exactly, and names judged by the
    // words in them. Where two words compete the order counts: the name with both FORTEZZA and
    // Schannel gives 4, not 12. An empty or null name, or one without a known word, gives 1.
    const Case cases[] = {
        {"Microsoft Base Cryptographic Provider v1.0", 1},
        {"microsoft enhanced cryptographic provider v1.0", 1},
        {"Microsoft RSA SChannel Cryptographic Provider", 12},
        {"microsoft strong cryptographic provider", 1},
        {"Microsoft RSA Signature Cryptographic Provider", 2},
        {"Microsoft Base DSS Cryptographic Provider", 3},
        {"MICROSOFT ENHANCED RSA AND AES CRYPTOGRAPHIC PROVIDER", 24},
        {"Microsoft DH SChannel Cryptographic Provider", 18},
        {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13},
        {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
        {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
        {"crypto-pro cryptographic service provider", 2},
        {"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71},
        {"Gemplus GemSAFE Card CSP v1.0", 1},
        {"Infineon SICRYPT Base Smart Card CSP", 1},
        {"Schlumberger Cryptographic Service Provider", 1},
        {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", 24},
        {"Microsoft Exchange Cryptographic Provider v1.0", 5},
        // The exact rows do not match in another case; the name's words decide.
        {"microsoft exchange cryptographic provider v1.0", 1},
        {"gemplus gemsafe card csp v1.0", 1},
        {"Some FORTEZZA Card Schannel", 4},
        {"Vendor SChannel Provider", 12},
        {"Vendor AES Provider", 24},
        {"Vendor Provider", 1},
        {"", 1},
        {nullptr, 1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(cspProviderType(k.name), k.type) << (k.name ? k.name : "(null)");
    }
}

// The "machineKeyset" values the log recorded, in order.
std::string machineKeysetTrail(const RecordingLog& log) {
    std::string out;
    for (const std::string& line : log.lines) {
        // rfind with position 0 looks at the start of the line alone, so it works as a prefix
        // test; 22 is the length of that prefix.
        if (line.rfind("data: machineKeyset = ", 0) == 0) {
            out += line.substr(22) + ";";
        }
    }
    return out;
}

TEST(CryptoSP, AcquireByNameTriesTheUserKeySetFirst) {
    {
        RecordingLog log;
        // The spaces around the container name must be trimmed, as the stored name below shows.
        CryptoSP* sp = CryptoSP::acquireCSPByName(kEnhancedProviderName, " box ", false, log);
        ASSERT_NE(sp, nullptr) << log.text();
        EXPECT_STREQ(sp->m_containerName.getString(), "box");
        EXPECT_STREQ(sp->m_providerName.getString(), kEnhancedProviderName);
        EXPECT_EQ(sp->m_providerType, 1);
        EXPECT_EQ(sp->m_implType, 2u);
        EXPECT_EQ(sp->m_version, 0x200u);
        // One value means the machine key set was not tried: the retry with a new keyset succeeded
        // for the user.
        EXPECT_EQ(machineKeysetTrail(log), "False;") << log.text();
        EXPECT_TRUE(has(log, "info: Retry with new keyset..."));
        EXPECT_TRUE(has(log, "info: Success"));
        EXPECT_TRUE(has(log, "data: providerType = 0x1"));
        ZavoraObject::deleteObject(sp);
    }
    {
        RecordingLog log;
        // With the third argument true the container name is dropped and no new keyset is made; a
        // null provider name is accepted.
        CryptoSP* sp = CryptoSP::acquireCSPByName(nullptr, "ignored", true, log);
        ASSERT_NE(sp, nullptr);
        EXPECT_STREQ(sp->m_containerName.getString(), "");
        EXPECT_FALSE(has(log, "info: Retry with new keyset..."));
        ZavoraObject::deleteObject(sp);
    }
    {
        RecordingLog log;
        // The word SChannel gives type 12, logged as 0xc, but no such provider can be acquired.
        // Both key sets are tried, user then machine, before null comes back, so there is nothing
        // to delete.
        EXPECT_EQ(CryptoSP::acquireCSPByName("Vendor SChannel Provider", "box", false, log),
                  nullptr);
        EXPECT_EQ(machineKeysetTrail(log), "False;True;") << log.text();
        EXPECT_TRUE(has(log, "data: providerType = 0xc"));
        EXPECT_TRUE(has(log, "data: WindowsErrorCode = 0x80090019"));
    }
    EXPECT_EQ(CryptoSP::createForHandle(0), nullptr);
}

TEST(CryptoSP, HashAlgorithmsAreLogged) {
    RecordingLog log;
    CryptoSP* sp = CryptoSP::acquireCSPByName(nullptr, nullptr, true, log);
    ASSERT_NE(sp, nullptr);
    // Drops the lines written while acquiring, so just the output of cspHashAlgorithms is
    // examined.
    log.reset();
    sp->cspHashAlgorithms(log);
    std::string hashes;
    for (const std::string& line : log.lines) {
        if (line.rfind("data: hashAlgorithm = ", 0) == 0) {
            hashes += line.substr(22) + ";";
        }
    }
    // The joined string fixes the order and the exact set of names, so an added, missing or
    // repeated algorithm fails the test.
    EXPECT_EQ(hashes, "SHA-1;MD5;SSL3 SHAMD5;SHA-256;SHA-384;SHA-512;");
    ZavoraObject::deleteObject(sp);
}

}  // namespace
