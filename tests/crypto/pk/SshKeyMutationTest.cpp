// Deterministic mutations of SSH key files (tests/data/crypto/sshkeys, made by its script with
// ssh-keygen and puttygen): bit flips and truncations of openssh-key-v1 bytes, of PuTTY files,
// one-line and RFC 4716 public keys and of the SSH blobs themselves, and PuTTY and RFC 4716
// lines moved. Nothing may crash, hang or leak (run under ASan); a load that succeeds holds
// a key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshKeyTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/pk/SshKeyBlobs.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::_zvPublicKey;
using zavora::DataBuffer;
using zavora::XString;

namespace {

std::string fixture(const std::string& name) {
    return zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/sshkeys/" + name);
}

std::string decodedKeyFile(const std::string& name) {
    DataBuffer body;
    EXPECT_TRUE(sshkeytest::pemBody(fixture(name), body)) << name;
    return std::string(reinterpret_cast<const char*>(body.getData()), body.getSize());
}

// Every line moved one place down (swapped with the next), one swap at a time.
template <typename Fn>
void forEachLineSwap(const std::string& text, Fn fn) {
    const std::vector<std::string> lines = zvtest::splitLines(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string out;
        for (size_t j = 0; j < lines.size(); ++j) {
            const size_t k = j == i ? i + 1 : (j == i + 1 ? i : j);
            out += lines[k] + "\n";
        }
        fn(out);
    }
}

void checkLoaded(bool ok, const _zvPublicKey& key) {
    if (ok) {
        EXPECT_FALSE(key.isEmpty());
    }
}

bool loadV1(const std::string& bytes, const char* password) {
    DataBuffer db;
    EXPECT_TRUE(db.append(bytes.data(), static_cast<uint32_t>(bytes.size())));
    XString pw;
    (void)pw.appendUtf8(password);
    _zvPublicKey key;
    zavora::LogNull quiet;
    const bool ok = key.loadOpenSshKeyV1(db, pw, quiet);
    checkLoaded(ok, key);
    return ok;
}

bool loadText(const std::string& text, int which, const char* password) {
    XString t;
    XString pw;
    XString comment;
    (void)t.appendUtf8N(text.data(), static_cast<uint32_t>(text.size()));
    (void)pw.appendUtf8(password);
    _zvPublicKey key;
    zavora::LogNull quiet;
    bool ok = false;
    switch (which) {
        case 0:
            ok = zavora::fromPuttyPrivateKey(t, pw, key, comment, quiet);
            break;
        case 1:
            ok = key.loadOpenSshPublicKey(t, comment, quiet);
            break;
        default:
            ok = key.loadRfc4716PublicKey(t, comment, quiet);
            break;
    }
    checkLoaded(ok, key);
    return ok;
}

TEST(SshKeyMutation, OpenSshKeyV1Bytes) {
    for (const char* name : {"rsa1024", "dsa", "ecdsa256", "ed25519"}) {
        SCOPED_TRACE(name);
        const std::string base = decodedKeyFile(name);
        ASSERT_TRUE(loadV1(base, ""));
        zvtest::forEachBitFlip(base, [](const std::string& m) { (void)loadV1(m, ""); });
        zvtest::forEachTruncation(base, [](const std::string& m) { (void)loadV1(m, ""); });
    }
    // The encrypted files run a bcrypt_pbkdf per load: truncations only (a flipped round
    // count could ask for billions of rounds).
    for (const char* name : {"ed25519_ctr", "ecdsa256_gcm"}) {
        SCOPED_TRACE(name);
        const std::string base = decodedKeyFile(name);
        ASSERT_TRUE(loadV1(base, "fixture"));
        zvtest::forEachTruncation(base, [](const std::string& m) { (void)loadV1(m, "fixture"); });
        // The end of the private section and the tag, flipped: under GCM every flip fails
        // the tag; under CTR the check-ints do not cover the comment and padding.
        const bool gcm = std::string(name) == "ecdsa256_gcm";
        for (size_t i = base.size() - 100; i < base.size(); i += 3) {
            std::string m = base;
            m[i] = static_cast<char>(m[i] ^ 0x10);
            const bool ok = loadV1(m, "fixture");
            if (gcm) {
                EXPECT_FALSE(ok) << i;
            }
        }
    }
}

TEST(SshKeyMutation, PuttyFiles) {
    const std::string clear = fixture("ecdsa256.ppk");
    const std::string enc = fixture("rsa1024_aes.ppk");
    ASSERT_TRUE(loadText(clear, 0, ""));
    ASSERT_TRUE(loadText(enc, 0, "fixture"));
    zvtest::forEachBitFlip(clear, [](const std::string& m) { (void)loadText(m, 0, ""); });
    zvtest::forEachTruncation(clear, [](const std::string& m) { (void)loadText(m, 0, ""); });
    forEachLineSwap(clear, [](const std::string& m) { (void)loadText(m, 0, ""); });
    zvtest::forEachTruncation(enc, [](const std::string& m) { (void)loadText(m, 0, "fixture"); });
    forEachLineSwap(enc, [](const std::string& m) { (void)loadText(m, 0, "fixture"); });
}

TEST(SshKeyMutation, PublicKeyTexts) {
    for (const char* name : {"rsa1024.pub", "ecdsa256.pub", "ed25519.pub", "dsa.pub"}) {
        SCOPED_TRACE(name);
        const std::string base = fixture(name);
        ASSERT_TRUE(loadText(base, 1, ""));
        zvtest::forEachBitFlip(base, [](const std::string& m) { (void)loadText(m, 1, ""); });
        zvtest::forEachTruncation(base, [](const std::string& m) { (void)loadText(m, 1, ""); });
    }
    const std::string rfc = fixture("rsa1024.rfc");
    ASSERT_TRUE(loadText(rfc, 2, ""));
    zvtest::forEachBitFlip(rfc, [](const std::string& m) { (void)loadText(m, 2, ""); });
    zvtest::forEachTruncation(rfc, [](const std::string& m) { (void)loadText(m, 2, ""); });
    forEachLineSwap(rfc, [](const std::string& m) { (void)loadText(m, 2, ""); });
}

TEST(SshKeyMutation, BlobsBehindThePuttyMac) {
    // The PuTTY MAC stops a damaged file before its blobs are read: the blobs of the clear
    // file are mutated and handed to the blob reader directly.
    const std::vector<std::string> lines = zvtest::splitLines(fixture("ecdsa256.ppk"));
    ASSERT_GE(lines.size(), 9u);
    // Line 4 counts the public lines; the private count follows them.
    const size_t nPub = std::stoul(lines[3].substr(lines[3].find(':') + 1));
    std::string pubB64;
    for (size_t i = 4; i < 4 + nPub; ++i) {
        pubB64 += lines[i];
    }
    const size_t nPriv = std::stoul(lines[4 + nPub].substr(lines[4 + nPub].find(':') + 1));
    std::string privB64;
    for (size_t i = 5 + nPub; i < 5 + nPub + nPriv; ++i) {
        privB64 += lines[i];
    }
    DataBuffer pub;
    DataBuffer priv;
    ASSERT_TRUE(pub.appendEncoded(pubB64.c_str(), "base64"));
    ASSERT_TRUE(priv.appendEncoded(privB64.c_str(), "base64"));
    auto load = [](const std::string& p, const std::string& s) {
        DataBuffer a;
        DataBuffer b;
        EXPECT_TRUE(a.append(p.data(), static_cast<uint32_t>(p.size())));
        EXPECT_TRUE(b.append(s.data(), static_cast<uint32_t>(s.size())));
        _zvPublicKey key;
        zavora::LogNull quiet;
        checkLoaded(zavora::publicKeyBlobsToKey(a, b, false, key, quiet), key);
    };
    const std::string p(reinterpret_cast<const char*>(pub.getData()), pub.getSize());
    const std::string s(reinterpret_cast<const char*>(priv.getData()), priv.getSize());
    _zvPublicKey key;
    zavora::LogNull quiet;
    ASSERT_TRUE(zavora::publicKeyBlobsToKey(pub, priv, false, key, quiet));
    zvtest::forEachBitFlip(p, [&](const std::string& m) { load(m, s); });
    zvtest::forEachBitFlip(s, [&](const std::string& m) { load(p, m); });
    zvtest::forEachTruncation(p, [&](const std::string& m) { load(m, s); });
    zvtest::forEachTruncation(s, [&](const std::string& m) { load(p, m); });
}

}  // namespace
