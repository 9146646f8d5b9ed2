// The software key provider: contexts and their containers, hashes against
// python's hashlib, RC4 session keys that wrap an exported key, and the calls
// that have no key to work with.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/text/StringBuffer.h"
#include "pki/winsys/SoftProvider.h"
#include "pki/winsys/SysServices.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zavora::winsys;
using namespace zvtest;

namespace {

// Drives the CryptoAPI-style calls of the software provider: a context is acquired, hashes and
// keys are made under it, and they are destroyed before the context is released. Digests are
// compared with hashlib. A session key derived from a hash encrypts a private-key blob on export
// and decrypts it on import. Failures are read from the last error straight after the call that
// set it, and the final test covers that per-thread value and its log lines.
TEST(SoftProvider, ContextsAndContainers) {
    struct Case {
        const char* container;
        const char* provider;
        uint32_t type;
        uint32_t flags;
        uint32_t error;  // 0: acquired
    };
    // A named container can be opened or deleted only once it exists, so those rows fail, while
    // kCryptNewKeyset acquires one under the given name. A verify context needs no container and
    // reports an empty name. The upper-case row shows that provider names match without regard to
    // case.
    const Case cases[] = {
        {nullptr, kEnhancedProviderName, 1, 0, kNteBadKeyset},
        {"box", nullptr, 1, kCryptMachineKeyset, kNteBadKeyset},
        {"box", nullptr, 1, kCryptDeleteKeyset, kNteBadKeyset},
        {"box", nullptr, 1, kCryptNewKeyset, 0},
        {nullptr, "MICROSOFT ENHANCED CRYPTOGRAPHIC PROVIDER V1.0", 1, kCryptVerifyContext, 0},
        {nullptr, "Microsoft Strong Cryptographic Provider", 1, kCryptVerifyContext,
         kNteKeysetNotDef},
        {nullptr, nullptr, 24, kCryptVerifyContext, kNteKeysetNotDef},
    };
    for (const Case& k : cases) {
        // A non-zero start makes the 0 expected after a failure a value that the call must have
        // written.
        SysProv prov = 7;
        sysSetLastError(0);
        bool ok = CryptAcquireContextA(&prov, k.container, k.provider, k.type, k.flags);
        EXPECT_EQ(ok, k.error == 0) << k.flags;
        EXPECT_EQ(sysGetLastError(), k.error);
        if (ok) {
            // The null buffer asks for the size only; the second call fills a string of exactly
            // that size.
            uint32_t size = 0;
            ASSERT_TRUE(CryptGetProvParam(prov, kPpContainer, nullptr, &size, 0));
            std::string name(size, '\0');
            ASSERT_TRUE(CryptGetProvParam(prov, kPpContainer,
                                          reinterpret_cast<uint8_t*>(name.data()), &size, 0));
            EXPECT_STREQ(name.c_str(), k.container != nullptr ? k.container : "");
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        } else {
            EXPECT_EQ(prov, 0u);
        }
    }
    char name[100];
    uint32_t size = sizeof(name);
    uint32_t type = 0;
    EXPECT_TRUE(CryptEnumProvidersA(0, nullptr, 0, &type, name, &size));
    EXPECT_STREQ(name, kEnhancedProviderName);
    EXPECT_EQ(type, 1u);
    // Ten bytes cannot hold the name, so the call fails and writes the needed size back: 46
    // characters and a terminator make 47.
    size = 10;
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, &type, name, &size));
    EXPECT_EQ(sysGetLastError(), kErrMoreData);
    EXPECT_EQ(size, 47u);
    // Index 1 is already past the end, so the provider at index 0 is the whole list.
    EXPECT_FALSE(CryptEnumProvidersA(1, nullptr, 0, &type, name, &size));
    EXPECT_EQ(sysGetLastError(), kErrNoMoreItems);
}

// Returns the digest as hex, asking for its size first so that one helper serves every algorithm.
// It uses EXPECT because the ASSERT macros do not compile in a function that returns a value.
std::string digest(SysProv prov, uint32_t alg, const std::string& data) {
    SysHash h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<uint32_t>(data.size()), 0));
    uint32_t size = 0;
    EXPECT_TRUE(CryptGetHashParam(h, kHpHashVal, nullptr, &size, 0));
    std::string out(size, '\0');
    EXPECT_TRUE(CryptGetHashParam(h, kHpHashVal, reinterpret_cast<uint8_t*>(out.data()), &size, 0));
    EXPECT_TRUE(CryptDestroyHash(h));
    return toHex(out.data(), out.size());
}

TEST(SoftProvider, HashesEqualHashlib) {
    SysProv prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, 1, kCryptVerifyContext));
    const std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
    std::string ref = runPython(
        "import hashlib\n"
        "d = b'" +
        data +
        "'\n"
        "for n in ('md5', 'sha1', 'sha256', 'sha384', 'sha512'):\n"
        "    print(hashlib.new(n, d).hexdigest())\n"
        "print(hashlib.md5(d).hexdigest() + hashlib.sha1(d).hexdigest())\n");
    std::vector<std::string> lines = splitLines(ref);
    // Asserted because the loop and the later lines[5] index into this list.
    ASSERT_EQ(lines.size(), 6u);
    // The order must follow the names in the script. The last entry pairs with the line that joins
    // the MD5 and SHA-1 digests.
    const uint32_t algs[] = {kCalgMd5,    kCalgSha1,   kCalgSha256,
                             kCalgSha384, kCalgSha512, kCalgSsl3ShaMd5};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(digest(prov, algs[i], data), lines[i]) << std::hex << algs[i];
    }
    // A value set directly replaces the data's digest.
    SysHash h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, kCalgSsl3ShaMd5, 0, 0, &h));
    Bytes value = fromHex(lines[5]);
    EXPECT_TRUE(CryptSetHashParam(h, kHpHashVal, value.data(), 0));
    // 16 bytes of MD5 and 20 of SHA-1 make 36.
    uint8_t out[36];
    uint32_t size = sizeof(out);
    EXPECT_TRUE(CryptGetHashParam(h, kHpHashVal, out, &size, 0));
    EXPECT_EQ(toHex(out, size), lines[5]);
    // The hash is complete, but the verify context has no user key, so signing fails for that
    // reason alone.
    EXPECT_FALSE(CryptSignHashA(h, 2, nullptr, 0, out, &size));
    EXPECT_EQ(sysGetLastError(), kNteNoKey);
    EXPECT_TRUE(CryptDestroyHash(h));

    // RC4 is a cipher and not a hash, so no hash is created, and the old handle value in h is
    // overwritten with 0.
    EXPECT_FALSE(CryptCreateHash(prov, kCalgRc4, 0, 0, &h));
    EXPECT_EQ(h, 0u);
    SysKey key = 5;
    EXPECT_FALSE(CryptGetUserKey(prov, 1, &key));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(sysGetLastError(), kNteNoKey);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptReleaseContext(0, 0));
    EXPECT_EQ(sysGetLastError(), kErrInvalidParameter);
}

// A private-key blob of a tiny (not meaningful) 32-bit key: only its layout
// matters to the provider.
std::string tinyBlob() {
    // The explicit lengths keep the zero bytes, which would otherwise end the literals. Eight
    // header bytes, the magic, a little-endian bit length of 32 and the exponent 65537 make 20
    // bytes.
    std::string b = std::string("\x07\x02\x00\x00\x00\xa4\x00\x00", 8) + "RSA2";
    b += std::string("\x20\x00\x00\x00\x01\x00\x01\x00", 8);
    // For 32 bits the numbers take 4 bytes of modulus, five halves of 2 bytes and 4 bytes of
    // private exponent: 18 more, 38 in all.
    for (int i = 0; i < 4 + 2 * 5 + 4; ++i) {
        // The bytes run 0x11, 0x22 up to 0xFF and then wrap to 0x10, 0x21 and 0x32, so all 18
        // differ and a shifted copy would show.
        b += static_cast<char>(0x11 * (i + 1));
    }
    return b;
}

TEST(SoftProvider, SessionKeysWrapAndUnwrapPrivateBlobs) {
    SysProv prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, 1, kCryptVerifyContext));
    SysHash h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, kCalgSha1, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const uint8_t*>("pw"), 2, 0));
    SysKey session = 0;
    ASSERT_TRUE(CryptDeriveKey(prov, kCalgRc4, h, kCryptExportable, &session));
    SysKey other = 0;
    // A hash algorithm cannot serve as the kind of key to derive.
    EXPECT_FALSE(CryptDeriveKey(prov, kCalgSha1, h, 0, &other));

    const std::string blob = tinyBlob();
    SysKey key = 0;
    // The 0 before the flags says that the blob is not encrypted.
    ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const uint8_t*>(blob.data()),
                               static_cast<uint32_t>(blob.size()), 0, kCryptExportable, &key));
    uint32_t size = 0;
    ASSERT_TRUE(CryptExportKey(key, session, kPrivateKeyBlob, 0, nullptr, &size));
    std::string wrapped(size, '\0');
    ASSERT_TRUE(CryptExportKey(key, session, kPrivateKeyBlob, 0,
                               reinterpret_cast<uint8_t*>(wrapped.data()), &size));
    // The first 8 bytes stay readable and encryption starts at the magic.
    EXPECT_EQ(wrapped.substr(0, 8), blob.substr(0, 8));
    EXPECT_NE(wrapped.substr(8), blob.substr(8));

    // The wrapped blob imports again only under the same session key.
    SysKey back = 0;
    // Taken as plain, the encrypted bytes at offset 8 do not form the magic, hence the bad-data
    // error.
    EXPECT_FALSE(CryptImportKey(prov, reinterpret_cast<const uint8_t*>(wrapped.data()), size, 0,
                                kCryptExportable, &back));
    EXPECT_EQ(sysGetLastError(), kNteBadData);
    ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const uint8_t*>(wrapped.data()), size,
                               session, kCryptExportable, &back));
    std::string plain(blob.size(), '\0');
    // The size is both input and output, so it must state the buffer's capacity again before this
    // export.
    size = static_cast<uint32_t>(plain.size());
    ASSERT_TRUE(CryptExportKey(back, 0, kPrivateKeyBlob, 0,
                               reinterpret_cast<uint8_t*>(plain.data()), &size));
    EXPECT_EQ(plain, blob);

    // Blobs of another type, too short for their key size or with a bad magic.
    std::string publicBlob = blob;
    // Byte 0 is the blob type, and 6 marks a public key.
    publicBlob[0] = 6;
    std::string badMagic = blob;
    badMagic[8] = 'X';
    // The last two are cut to 37 bytes, one short of the numbers, and to 19, one short of the
    // fixed part.
    for (const std::string& bad :
         {publicBlob, badMagic, blob.substr(0, blob.size() - 1), blob.substr(0, 19)}) {
        SysKey k = 0;
        EXPECT_FALSE(CryptImportKey(prov, reinterpret_cast<const uint8_t*>(bad.data()),
                                    static_cast<uint32_t>(bad.size()), 0, 0, &k));
        EXPECT_EQ(sysGetLastError(), kNteBadData);
    }
    for (SysKey k : {key, back, session}) {
        EXPECT_TRUE(CryptDestroyKey(k));
    }
    EXPECT_TRUE(CryptDestroyHash(h));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST(SysErrors, LastErrorIsPerThreadAndEveryCodeHasAText) {
    sysSetLastError(kNteBadKeyset);
    // Starts at 1 so that the expected 0 can only come from the new thread, whose own last error
    // is still unset.
    uint32_t seen = 1;
    std::thread t([&] { seen = sysGetLastError(); });
    // The join must come before seen is read, or the two threads would race on it.
    t.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(sysGetLastError(), kNteBadKeyset);

    for (uint32_t code : {kErrInvalidFunction, kErrFileNotFound, kErrInvalidParameter, kErrMoreData,
                          kErrNoMoreItems, kNteBadData, kNteBadKeyState, kNteNoKey, kNteBadKeyset,
                          kNteKeysetNotDef, kNteSilentContext, kCryptNotFound, kCryptNoKeyProperty,
                          kCryptAsn1BadTag, 0x80090008u, 126u}) {
        sysSetLastError(code);
        RecordingLog log;
        logSysLastError(log);
        // One line for the text and one for the code, in that order; both are indexed below.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_NE(log.lines[0], "data: WindowsError = x") << std::hex << code;
        StringBuffer hex;
        (void)hex.appendHex(code, true, 0);
        EXPECT_EQ(log.lines[1], std::string("data: WindowsErrorCode = 0x") + hex.getString());
    }
}

}  // namespace
