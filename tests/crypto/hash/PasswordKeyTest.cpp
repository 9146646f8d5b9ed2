// The 32-byte key derived from a password and the password-based AES of a
// buffer, against python's hashlib/base64 and openssl.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/AesUtil.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/hash/PasswordKey.h"

using namespace zavora;
using namespace zvtest;

namespace {

Bytes toBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

// md5(p) || md5(base64(p)) for each password, as hex, computed by python.
std::vector<std::string> pythonKeys(const std::vector<Bytes>& passwords, bool* ok) {
    std::ostringstream prog;
    prog << "import hashlib, base64\n";
    for (const Bytes& p : passwords) {
        prog << "p = bytes.fromhex('" << toHex(p) << "')\n"
             << "print((hashlib.md5(p).digest() + "
                "hashlib.md5(base64.b64encode(p)).digest()).hex())\n";
    }
    bool ran = false;
    std::istringstream in(runPython(prog.str(), &ran));
    std::vector<std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        keys.push_back(line);
    }
    *ok = ran && keys.size() == passwords.size();
    return keys;
}

TEST(PasswordKeyTest, MatchesPythonMd5OfPasswordAndOfItsBase64) {
    // Base64 lengths with 0, 1 and 2 padding characters, UTF-8 text, a long
    // password (one line of base64, no line breaks) and bytes with a zero.
    std::vector<Bytes> passwords = {
        bytesOf(""),
        bytesOf("a"),
        bytesOf("ab"),
        bytesOf("abc"),
        bytesOf("secret"),
        bytesOf("p\xc3\xa4sswo\xcc\x88rd"),
        bytesOf(std::string(100, 'x') + "!"),
        fromHex("00ff0010"),
    };
    bool ok = false;
    std::vector<std::string> want = pythonKeys(passwords, &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < passwords.size(); ++i) {
        DataBuffer pw;
        ASSERT_TRUE(pw.append(passwords[i].data(), static_cast<uint32_t>(passwords[i].size())));
        DataBuffer key;
        ASSERT_TRUE(key.append("old", 3));  // the output is replaced, not extended
        ASSERT_TRUE(passwordBytesToKey32(pw, key));
        EXPECT_EQ(toHex(toBytes(key)), want[i]) << "password " << toHex(passwords[i]);
        EXPECT_TRUE(key.m_secure);

        // The text form agrees wherever the bytes hold no zero.
        std::string text(passwords[i].begin(), passwords[i].end());
        if (text.find('\0') == std::string::npos) {
            DataBuffer key2;
            ASSERT_TRUE(passwordToKey32(text.c_str(), key2));
            EXPECT_EQ(toHex(toBytes(key2)), want[i]);
        }
    }
    // A null text is the empty password.
    DataBuffer nullKey;
    ASSERT_TRUE(passwordToKey32(nullptr, nullKey));
    EXPECT_EQ(toHex(toBytes(nullKey)), want[0]);
}

TEST(PasswordKeyTest, SettingsKeyFromPasswordReplacesTheKey) {
    _zvSymSettings settings;
    ASSERT_TRUE(settings.secretKey.append("0123456789abcdef", 16));
    ASSERT_TRUE(settings.setKeyFromPassword("secret"));
    DataBuffer want;
    ASSERT_TRUE(passwordToKey32("secret", want));
    EXPECT_EQ(toHex(toBytes(settings.secretKey)), toHex(toBytes(want)));
}

// The password's key replaces the key buffer; the result is AES-CBC with a
// zero IV and PKCS#7 padding under that key, as `openssl enc -K <key>
// -iv 00..00` produces it, and decrypts back with the same password.
TEST(PasswordKeyTest, PasswordAesBufferMatchesOpenssl) {
    struct Case {
        int32_t bits;
        const char* cipher;
        uint32_t keyBytes;  // leading key bytes the cipher uses
        size_t length;
    };
    const Case cases[] = {
        {256, "aes-256-cbc", 32, 5},
        {256, "aes-256-cbc", 32, 32},
        {256, "aes-256-cbc", 32, 1000},
        {128, "aes-128-cbc", 16, 17},
    };
    const char* password = "correct horse battery staple";
    // python: md5(p).digest() + md5(base64.b64encode(p)).digest()
    const Bytes key = fromHex("9cc2ae8a1ba7a93da39b46fc1019c481b323d812ff48bb5be430def1d8d68223");
    DataBuffer ignoredKey;
    ASSERT_TRUE(ignoredKey.append("this key buffer is not used at all", 32));
    LogNull log;
    for (const Case& c : cases) {
        Bytes data = randomBytes(c.length, 40 + c.length);
        DataBuffer enc;
        ASSERT_TRUE(aesEncryptBuffer(c.bits, password, ignoredKey, data.data(),
                                     static_cast<uint32_t>(data.size()), enc, log));
        Bytes padded = data;
        size_t pad = 16 - data.size() % 16;
        padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
        bool ok = false;
        Bytes ref = opensslEnc(c.cipher, true, Bytes(key.begin(), key.begin() + c.keyBytes),
                               Bytes(16, 0), padded, &ok);
        ASSERT_TRUE(ok) << "openssl failed";
        EXPECT_EQ(toHex(toBytes(enc)), toHex(ref)) << c.cipher << " " << c.length;

        DataBuffer dec;
        ASSERT_TRUE(
            aesDecryptBuffer(c.bits, password, ignoredKey, enc.getData(), enc.getSize(), dec, log));
        EXPECT_EQ(toHex(toBytes(dec)), toHex(data));
    }
}

}  // namespace
