// Deterministic mutations of key inputs through the detecting loaders: the DER forms of the
// RSA and DSA fixtures through loadAnyDerPw (bit flips, truncations), and their base64, JWK
// and XML texts and an SSH public line through loadAnyString. Nothing may crash, hang or leak
// under ASan; a load that succeeds holds a key.

#include <gtest/gtest.h>

#include <string>

#include "SshKeyTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/Mutate.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::_zvPublicKey;
using zavora::DataBuffer;
using zavora::XString;

namespace {

std::string data(const std::string& rel) {
    const std::string s =
        zvtest::TempDir::read(std::string(zvtest::testDataDir() + "/crypto/") + rel);
    EXPECT_FALSE(s.empty()) << rel;
    return s;
}

void loadDerPw(const std::string& bytes) {
    DataBuffer db;
    ASSERT_TRUE(db.append(bytes.data(), static_cast<uint32_t>(bytes.size())));
    XString pw;
    _zvPublicKey key;
    zavora::LogNull quiet;
    if (key.loadAnyDerPw(db, pw, quiet)) {
        EXPECT_FALSE(key.isEmpty());
    }
}

void loadString(const std::string& text) {
    XString t;
    (void)t.appendUtf8N(text.data(), static_cast<uint32_t>(text.size()));
    _zvPublicKey key;
    zavora::LogNull quiet;
    if (key.loadAnyString(true, t, quiet)) {
        EXPECT_FALSE(key.isEmpty());
    }
}

TEST(KeyLoadMutation, LoadAnyDerPw) {
    std::string dsaDer;
    {
        DataBuffer body;
        ASSERT_TRUE(sshkeytest::pemBody(data("dsakey/dsa1024_160.pkcs8.pem"), body));
        dsaDer.assign(reinterpret_cast<const char*>(body.getData()), body.getSize());
    }
    for (const std::string& base :
         {data("rsakey/rsa1024.pkcs1.der"), data("rsakey/rsa1024.pkcs8.der"),
          data("rsakey/rsa1024.spki.der"), dsaDer}) {
        zvtest::forEachBitFlip(base, loadDerPw);
        zvtest::forEachTruncation(base, loadDerPw);
    }
}

TEST(KeyLoadMutation, LoadAnyString) {
    DataBuffer der;
    const std::string spki = data("rsakey/rsa1024.spki.der");
    ASSERT_TRUE(der.append(spki.data(), static_cast<uint32_t>(spki.size())));
    zavora::StringBuffer b64;
    ASSERT_TRUE(der.encodeDb("base64", b64));
    for (const std::string& base : {std::string(b64.getString()), data("rsakey/rsa1024.jwk"),
                                    data("rsakey/rsa1024.xml"), data("sshkeys/ecdsa256.pub")}) {
        zvtest::forEachBitFlip(base, loadString);
        zvtest::forEachTruncation(base, loadString);
    }
}

}  // namespace
