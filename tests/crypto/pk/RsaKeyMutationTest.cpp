// Deterministic mutations (bit flips, truncations) of RSA keys in DER, XML and
// JWK through the loaders, and the writers over whatever loaded: nothing may
// crash, hang or leak (ASan watches), and a private key that loads must still
// be consistent.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/pk/rsa_key.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"
#include "support/Mutate.h"
#include "support/TestPaths.h"

using zavora::DataBuffer;
using zavora::rsa_key;
using zavora::StringBuffer;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream f(zvtest::testDataDir() + "/crypto/rsakey/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// Runs every writer; a private key must still have p*q = n.
void writeAll(rsa_key& key, zavora::LogBase& log) {
    DataBuffer der;
    StringBuffer text;
    (void)key.toRsaPkcs1PublicKeyDer(der, log);
    (void)key.toRsaSpkiPublicKeyDer(der, log);
    (void)key.toRsaPublicKeyPem(false, text, log);
    if (key.isPrivate()) {
        zavora::mp_int product;
        ASSERT_EQ(key.p.multiply(key.q, product), zavora::mp_int::Ok);
        EXPECT_EQ(product.compareMagnitude(key.n), 0);
        (void)key.toRsaPkcs1PrivateKeyDer(der, log);
        (void)key.toRsaPkcs8PrivateKeyDer(der, log);
        (void)key.toRsaPrivateKeyXml(text, log);
        (void)key.toKeyAttributesText(text, log);
    }
}

// Returns whether the loader accepted the input.
bool loadAny(int kind, const std::string& input) {
    zavora::LogNull log;
    rsa_key key;
    bool ok = false;
    if (kind == 0) {
        DataBuffer db;
        (void)db.append(input.data(), static_cast<uint32_t>(input.size()));
        ok = key.loadRsaDer(db, log);
    } else if (kind == 1) {
        zavora::ClsXml* xml = zavora::ClsXml::createNew();
        StringBuffer sb;
        (void)sb.appendN(input.data(), static_cast<uint32_t>(input.size()));
        ok = xml->loadXmlText(sb, true, log) && key.loadAnyXml(*xml, log);
        xml->decRefCountChecked();
    } else {
        zavora::ClsJsonObject* json = zavora::ClsJsonObject::createNew();
        DataBuffer db;
        (void)db.append(input.data(), static_cast<uint32_t>(input.size()));
        ok = json->loadJsonDb(db, log) && key.loadAnyJwk(*json, log);
        json->decRefCountChecked();
    }
    if (ok) {
        writeAll(key, log);
    }
    return ok;
}

TEST(RsaKeyMutation, LoadersSurviveBitFlipsAndTruncations) {
    const struct {
        const char* file;
        int kind;
    } inputs[] = {{"rsa1024.pkcs1.der", 0}, {"rsa1024.pkcs8.der", 0}, {"rsa1024.spki.der", 0},
                  {"rsa1024.rsapub.der", 0}, {"ku.pkcs8.der", 0},     {"rsa1024.xml", 1},
                  {"rsa1024.jwk", 2}};
    for (const auto& in : inputs) {
        const std::string base = fixture(in.file);
        ASSERT_TRUE(loadAny(in.kind, base)) << in.file;
        int accepted = 0;
        int tried = 0;
        // Every bit of the first 64 bytes (headers, lengths, tags), then one
        // bit per byte, a different one from byte to byte.
        for (size_t i = 0; i < base.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                if (i >= 64 && bit != static_cast<int>(i % 8)) {
                    continue;
                }
                std::string m = base;
                m[i] = static_cast<char>(m[i] ^ (1 << bit));
                accepted += loadAny(in.kind, m) ? 1 : 0;
                ++tried;
            }
        }
        zvtest::forEachTruncation(base, [&](const std::string& m) {
            accepted += loadAny(in.kind, m) ? 1 : 0;
            ++tried;
        });
        // Most flips inside a private number break p*q = n and are refused.
        EXPECT_LT(accepted, tried) << in.file;
    }
}

}  // namespace
