// The RSA key and its forms against openssl and python (fixtures made by
// tests/data/crypto/rsakey/make_fixtures.sh) and the Wycheproof RSA files:
// byte-identical DER and PEM, the same numbers from every form, the refusal
// of keys whose primes do not make n, the XML padding and the attributes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/pk/rsa_key.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/RecordingLog.h"
#include "support/TestPaths.h"

using zavora::ClsJsonObject;
using zavora::ClsXml;
using zavora::DataBuffer;
using zavora::mp_int;
using zavora::rsa_key;
using zavora::StringBuffer;
using zvtest::RecordingLog;

namespace {

const std::string kDir = zvtest::testDataDir() + "/crypto/rsakey/";

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string fixture(const std::string& name) {
    std::string s = readFile(kDir + name);
    EXPECT_FALSE(s.empty()) << name;
    return s;
}

std::string strOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }
std::string strOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

void fill(DataBuffer& db, const std::string& s) {
    db.clear();
    ASSERT_TRUE(db.append(s.data(), static_cast<uint32_t>(s.size())));
}

// Lower-case hex without leading zeros ("0" for zero).
std::string normHex(std::string h) {
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "0" : h.substr(nz);
}

std::string hexOf(const mp_int& v) {
    StringBuffer sb;
    EXPECT_EQ(v.appendRadixText(sb, 16), mp_int::Ok);
    return normHex(strOf(sb));
}

// The numbers in the order N E D P Q DP DQ QI.
std::vector<std::string> numbersOf(const rsa_key& k) {
    return {hexOf(k.n), hexOf(k.e), hexOf(k.d), hexOf(k.p),
            hexOf(k.q), hexOf(k.dp), hexOf(k.dq), hexOf(k.qinv)};
}

std::vector<std::string> expectedNumbers(const std::string& name) {
    zvtest::KnownAnswerFile f = zvtest::loadKnownAnswers(kDir + name + ".numbers");
    EXPECT_TRUE(f.found && !f.blocks.empty()) << name;
    std::vector<std::string> out;
    for (const char* field : {"N", "E", "D", "P", "Q", "DP", "DQ", "QI"}) {
        out.push_back(f.blocks.empty() ? "" : normHex(f.blocks[0].str(field)));
    }
    return out;
}

std::vector<std::string> publicPart(std::vector<std::string> v) {
    for (size_t i = 2; i < v.size(); ++i) {
        v[i] = "0";
    }
    return v;
}

bool loadDer(rsa_key& key, const std::string& bytes, zavora::LogBase& log) {
    DataBuffer db;
    (void)db.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return key.loadRsaDer(db, log);
}

bool loadXml(rsa_key& key, const std::string& text, zavora::LogBase& log) {
    ClsXml* xml = ClsXml::createNew();
    StringBuffer sb;
    (void)sb.append(text.c_str());
    bool ok = xml->loadXmlText(sb, true, log) && key.loadAnyXml(*xml, log);
    xml->decRefCountChecked();
    return ok;
}

bool loadJwk(rsa_key& key, const std::string& text, zavora::LogBase& log) {
    ClsJsonObject* json = ClsJsonObject::createNew();
    DataBuffer db;
    (void)db.append(text.data(), static_cast<uint32_t>(text.size()));
    bool ok = json->loadJsonDb(db, log) && key.loadAnyJwk(*json, log);
    json->decRefCountChecked();
    return ok;
}

std::string bytesStr(const zvtest::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::string lfOnly(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
            out += s[i];
        }
    }
    return out;
}

// The DER inside a PEM text (the lines between BEGIN and END).
std::string pemBody(const std::string& pem) {
    std::string b64;
    bool inside = false;
    for (const std::string& line : zvtest::splitLines(lfOnly(pem))) {
        if (line.rfind("-----BEGIN", 0) == 0) {
            inside = true;
        } else if (line.rfind("-----END", 0) == 0) {
            break;
        } else if (inside) {
            b64 += line;
        }
    }
    DataBuffer der;
    EXPECT_TRUE(zavora::ContentCoding::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()),
                                                    der));
    return strOf(der);
}

std::vector<std::string> errors(const RecordingLog& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines) {
        if (l.rfind("error: ", 0) == 0) {
            out.push_back(l.substr(7));
        }
    }
    return out;
}

bool hasLine(const RecordingLog& log, const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

class OpenSslKeys : public ::testing::TestWithParam<const char*> {};

// Every writer against openssl's output, and every form back to the numbers
// python read from the key.
TEST_P(OpenSslKeys, FormsMatchOpensslAndLoadToTheSameNumbers) {
    const std::string k = GetParam();
    const std::vector<std::string> want = expectedNumbers(k);
    RecordingLog log;
    rsa_key key;
    ASSERT_TRUE(loadDer(key, fixture(k + ".pkcs8.der"), log)) << log.text();
    EXPECT_TRUE(key.isPrivate());
    EXPECT_EQ(numbersOf(key), want);

    struct DerWriter {
        const char* file;
        bool (rsa_key::*write)(DataBuffer&, zavora::LogBase&);
    };
    const DerWriter ders[] = {{".pkcs1.der", &rsa_key::toRsaPkcs1PrivateKeyDer},
                              {".pkcs8.der", &rsa_key::toRsaPkcs8PrivateKeyDer},
                              {".spki.der", &rsa_key::toRsaSpkiPublicKeyDer},
                              {".rsapub.der", &rsa_key::toRsaPkcs1PublicKeyDer}};
    for (const DerWriter& w : ders) {
        DataBuffer out;
        ASSERT_TRUE((key.*w.write)(out, log)) << w.file;
        EXPECT_TRUE(out.m_secure);
        EXPECT_EQ(zvtest::toHex(out.getData(), out.getSize()),
                  zvtest::toHex(zvtest::bytesOf(fixture(k + w.file))))
            << k << w.file;
    }

    struct PemWriter {
        const char* file;
        bool priv;
        bool pkcs1;
    };
    const PemWriter pems[] = {{".pkcs1.pem", true, true},
                              {".pkcs8.pem", true, false},
                              {".spki.pem", false, false},
                              {".rsapub.pem", false, true}};
    for (const PemWriter& w : pems) {
        StringBuffer pem;
        ASSERT_TRUE(w.priv ? key.toRsaPrivateKeyPem(w.pkcs1, pem, log)
                           : key.toRsaPublicKeyPem(w.pkcs1, pem, log));
        const std::string text = strOf(pem);
        EXPECT_EQ(lfOnly(text), fixture(k + w.file)) << k << w.file;
        EXPECT_EQ(lfOnly(text).size() + std::count(text.begin(), text.end(), '\n'), text.size())
            << "every line ends with CR LF";
    }

    const struct {
        const char* file;
        bool priv;
    } loads[] = {{".pkcs1.der", true}, {".pkcs8.der", true}, {".spki.der", false},
                 {".rsapub.der", false}};
    for (const auto& l : loads) {
        rsa_key back;
        ASSERT_TRUE(loadDer(back, fixture(k + l.file), log)) << l.file;
        EXPECT_EQ(back.isPrivate(), l.priv) << l.file;
        EXPECT_EQ(numbersOf(back), l.priv ? want : publicPart(want)) << l.file;
    }
    rsa_key fromXml;
    ASSERT_TRUE(loadXml(fromXml, fixture(k + ".xml"), log));
    EXPECT_TRUE(fromXml.isPrivate());
    EXPECT_EQ(numbersOf(fromXml), want);
    rsa_key fromJwk;
    ASSERT_TRUE(loadJwk(fromJwk, fixture(k + ".jwk"), log));
    EXPECT_TRUE(fromJwk.isPrivate());
    EXPECT_EQ(numbersOf(fromJwk), want);

    // Our own XML text loads back.
    StringBuffer xml;
    ASSERT_TRUE(key.toRsaPrivateKeyXml(xml, log));
    rsa_key fromOwnXml;
    ASSERT_TRUE(loadXml(fromOwnXml, strOf(xml), log));
    EXPECT_EQ(numbersOf(fromOwnXml), want);

    rsa_key copy;
    ASSERT_TRUE(copy.copyFrom(key));
    EXPECT_EQ(numbersOf(copy), want);
    EXPECT_EQ(copy.getModulusBitLen(), key.getModulusBitLen());
}

INSTANTIATE_TEST_SUITE_P(RsaKey, OpenSslKeys,
                         ::testing::Values("rsa1024", "rsa2048", "rsa3072", "rsa4096",
                                           "rsa2048e3"));

TEST(RsaKey, ModulusBitLengthIsForcedOrCounted) {
    zavora::LogNull log;
    rsa_key key;
    ASSERT_TRUE(loadDer(key, fixture("rsa3072.spki.der"), log));
    EXPECT_EQ(key.getModulusBitLen(), 3072u);
    key.setModulusBitLen(3000);
    EXPECT_EQ(key.getModulusBitLen(), 3000u);
    key.clearRsaKey();
    EXPECT_EQ(key.getModulusBitLen(), 0u);
    EXPECT_TRUE(key.n.isZero());
}

// Every key of the Wycheproof RSA files from each form the file carries.
TEST(RsaKey, WycheproofKeysLoadFromEveryForm) {
    const char* const files[] = {"rsa_oaep_2048_sha1_mgf1sha1_test.json",
                                 "rsa_oaep_2048_sha256_mgf1sha256_test.json",
                                 "rsa_pkcs1_2048_test.json",
                                 "rsa_pss_2048_sha1_mgf1_20_test.json",
                                 "rsa_pss_2048_sha256_mgf1_32_test.json",
                                 "rsa_signature_2048_sha256_test.json",
                                 "rsa_signature_3072_sha256_test.json",
                                 "rsa_signature_4096_sha512_test.json"};
    int privateKeys = 0;
    int publicKeys = 0;
    for (const char* file : files) {
        const std::string text =
            readFile(std::string(zvtest::vectorsDir() + "/wycheproof/") + file);
        ASSERT_FALSE(text.empty()) << file;
        zavora::LogNull quiet;
        ClsJsonObject* json = ClsJsonObject::createNew();
        DataBuffer db;
        fill(db, text);
        ASSERT_TRUE(json->loadJsonDb(db, quiet)) << file;
        auto get = [&](const std::string& path) {
            StringBuffer sb;
            return json->getStringAtPath(path.c_str(), sb, quiet) ? strOf(sb) : std::string();
        };
        for (int g = 0;; ++g) {
            const std::string grp = "testGroups[" + std::to_string(g) + "].";
            if (!json->hasPath(("testGroups[" + std::to_string(g) + "]").c_str(), quiet)) {
                break;
            }
            const bool priv = !get(grp + "privateKeyPkcs8").empty();
            const std::string numbers = priv ? grp + "privateKey." : grp + "publicKey.";
            std::vector<std::string> want = {normHex(get(numbers + "modulus")),
                                             normHex(get(numbers + "publicExponent"))};
            if (priv) {
                for (const char* f : {"privateExponent", "prime1", "prime2", "exponent1",
                                      "exponent2", "coefficient"}) {
                    want.push_back(normHex(get(numbers + f)));
                }
            } else {
                want.resize(8, "0");
            }
            const std::string where = std::string(file) + " group " + std::to_string(g);
            RecordingLog log;
            auto check = [&](const rsa_key& k, bool isPriv, const char* form) {
                EXPECT_EQ(k.isPrivate(), isPriv) << where << " " << form;
                EXPECT_EQ(numbersOf(k), isPriv ? want : publicPart(want)) << where << " " << form;
            };
            int forms = 0;
            for (const char* f : {"publicKeyDer", "publicKeyAsn", "privateKeyPkcs8"}) {
                const std::string hex = get(grp + f);
                if (hex.empty()) {
                    continue;
                }
                rsa_key k;
                ASSERT_TRUE(loadDer(k, bytesStr(zvtest::fromHex(hex)), log)) << where << f;
                check(k, priv && std::string(f) == "privateKeyPkcs8", f);
                ++forms;
            }
            for (const char* f : {"publicKeyPem", "privateKeyPem"}) {
                const std::string pem = get(grp + f);
                if (pem.empty()) {
                    continue;
                }
                rsa_key k;
                ASSERT_TRUE(loadDer(k, pemBody(pem), log)) << where << f;
                check(k, std::string(f) == "privateKeyPem", f);
                ++forms;
            }
            for (const char* f : {"publicKeyJwk", "keyJwk", "privateKeyJwk"}) {
                if (get(grp + f + ".n").empty()) {
                    continue;
                }
                std::string jwk = "{";
                for (const char* m : {"n", "e", "d", "p", "q", "dp", "dq", "qi"}) {
                    const std::string v = get(grp + f + "." + m);
                    if (!v.empty()) {
                        jwk += std::string(jwk.size() > 1 ? "," : "") + "\"" + m + "\":\"" + v +
                               "\"";
                    }
                }
                jwk += "}";
                rsa_key k;
                ASSERT_TRUE(loadJwk(k, jwk, log)) << where << f;
                check(k, std::string(f) == "privateKeyJwk", f);
                ++forms;
            }
            EXPECT_GE(forms, 3) << where;
            (priv ? privateKeys : publicKeys)++;
        }
        json->decRefCountChecked();
    }
    EXPECT_EQ(privateKeys, 35);
    EXPECT_GE(publicKeys, 8);
}

TEST(RsaKey, SpkiWithThePssOidLoadsAsPublicKey) {
    RecordingLog log;
    rsa_key key;
    const std::string der = fixture("pss.spki.der");
    ASSERT_NE(der.find(bytesStr(zvtest::fromHex("06092a864886f70d01010a"))), std::string::npos);
    ASSERT_TRUE(loadDer(key, der, log)) << log.text();
    EXPECT_FALSE(key.isPrivate());
    EXPECT_EQ(key.getModulusBitLen(), 1024u);
    EXPECT_EQ(hexOf(key.e), "10001");
}

// p*q != n: three primes (the first two do not make n) and one bit of q
// flipped, from every form that carries private numbers.
TEST(RsaKey, InconsistentPrivateKeysAreRefused) {
    const struct {
        const char* file;
        int kind;  // 0 DER, 1 XML, 2 JWK
    } cases[] = {{"three_prime.pkcs1.der", 0}, {"three_prime.pkcs8.der", 0},
                 {"three_prime.xml", 1},       {"three_prime.jwk", 2},
                 {"qflip.pkcs1.der", 0},       {"qflip.pkcs8.der", 0},
                 {"qflip.xml", 1},             {"qflip.jwk", 2}};
    for (const auto& c : cases) {
        RecordingLog log;
        rsa_key key;
        // A key loaded before must not survive the refusal.
        ASSERT_TRUE(loadDer(key, fixture("rsa1024.pkcs8.der"), log));
        log.reset();
        const std::string text = fixture(c.file);
        const bool ok = c.kind == 0   ? loadDer(key, text, log)
                        : c.kind == 1 ? loadXml(key, text, log)
                                      : loadJwk(key, text, log);
        EXPECT_FALSE(ok) << c.file;
        const std::vector<std::string> errs = errors(log);
        EXPECT_EQ(errs, std::vector<std::string>{"RSA private key is inconsistent."}) << c.file;
        EXPECT_FALSE(key.isPrivate()) << c.file;
        for (const std::string& h : numbersOf(key)) {
            EXPECT_EQ(h, "0") << c.file << ": the key is cleared";
        }
    }
}

TEST(RsaKey, PartialPrivateFormsLoadAsPublicKeys) {
    const std::vector<std::string> want = publicPart(expectedNumbers("rsa2048"));
    zavora::LogNull quiet;
    rsa_key full;
    ASSERT_TRUE(loadJwk(full, fixture("rsa2048.jwk"), quiet));

    // A JWK with n, e and d but no p.
    ClsJsonObject* json = ClsJsonObject::createNew();
    DataBuffer db;
    fill(db, fixture("rsa2048.jwk"));
    ASSERT_TRUE(json->loadJsonDb(db, quiet));
    StringBuffer n, e, d;
    ASSERT_TRUE(json->getStringAtPath("n", n, quiet) && json->getStringAtPath("e", e, quiet) &&
                json->getStringAtPath("d", d, quiet));
    json->decRefCountChecked();
    RecordingLog log;
    rsa_key key;
    ASSERT_TRUE(loadJwk(key,
                        "{\"kty\":\"RSA\",\"n\":\"" + strOf(n) + "\",\"e\":\"" + strOf(e) +
                            "\",\"d\":\"" + strOf(d) + "\"}",
                        log));
    EXPECT_FALSE(key.isPrivate());
    EXPECT_EQ(numbersOf(key), want);
    EXPECT_TRUE(errors(log).empty()) << log.text();
    // With p and q but no CRT numbers: public, and the primes read are dropped.
    ASSERT_TRUE(loadJwk(key,
                        "{\"kty\":\"RSA\",\"n\":\"" + strOf(n) + "\",\"e\":\"" + strOf(e) +
                            "\",\"d\":\"" + strOf(d) + "\",\"p\":\"" + strOf(d) +
                            "\",\"q\":\"" + strOf(d) + "\"}",
                        log));
    EXPECT_FALSE(key.isPrivate());
    EXPECT_EQ(numbersOf(key), want);

    // An RSAKeyValue with only Modulus and Exponent (namespace prefixes match).
    const std::string xml = fixture("rsa2048.xml");
    const std::string modulus = xml.substr(0, xml.find("</Exponent>") + 11);
    std::string prefixed = modulus + "</RSAKeyValue>";
    for (const char* tag : {"RSAKeyValue>", "Modulus>", "Exponent>"}) {
        prefixed = replaceAll(replaceAll(prefixed, std::string("<") + tag, std::string("<ds:") + tag),
                              std::string("</") + tag, std::string("</ds:") + tag);
    }
    prefixed = replaceAll(prefixed, "<ds:RSAKeyValue>",
                          "<ds:RSAKeyValue xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">");
    for (const std::string& text : {modulus + "</RSAKeyValue>", prefixed}) {
        log.reset();
        rsa_key k;
        ASSERT_TRUE(loadXml(k, text, log)) << text;
        EXPECT_FALSE(k.isPrivate());
        EXPECT_EQ(numbersOf(k), want);
        EXPECT_TRUE(hasLine(log, "error: Transfer child content failed.")) << log.text();
        EXPECT_TRUE(hasLine(log, "data: tag = *:P")) << log.text();
    }

    // Without a modulus nothing loads.
    log.reset();
    rsa_key none;
    EXPECT_FALSE(loadXml(none, "<RSAKeyValue><Exponent>AQAB</Exponent></RSAKeyValue>", log));
    EXPECT_FALSE(loadJwk(none, "{\"kty\":\"RSA\",\"e\":\"AQAB\"}", log));
    EXPECT_TRUE(none.n.isZero() && none.e.isZero());
}

TEST(RsaKey, PrivateKeyXmlPadsToTheModulusSize) {
    RecordingLog log;
    for (const char* k : {"rsa2048", "rsa2048e3", "short_d"}) {
        rsa_key key;
        ASSERT_TRUE(loadDer(key, fixture(std::string(k) + (std::string(k) == "short_d"
                                                               ? ".pkcs1.der"
                                                               : ".pkcs8.der")),
                            log));
        StringBuffer out;
        ASSERT_TRUE(key.toRsaPrivateKeyXml(out, log));
        EXPECT_TRUE(out.isSecure());
        const std::string text = strOf(out);
        for (const auto& [tag, len] : std::vector<std::pair<std::string, size_t>>{
                 {"Modulus", 344}, {"D", 344}, {"P", 172}, {"Q", 172}, {"DP", 172},
                 {"DQ", 172}, {"InverseQ", 172}}) {
            const size_t a = text.find("<" + tag + ">") + tag.size() + 2;
            const size_t b = text.find("</" + tag + ">");
            EXPECT_EQ(b - a, len) << k << " " << tag;
        }
    }
    // A key whose d and a CRT number are short: python's text byte for byte.
    rsa_key key;
    ASSERT_TRUE(loadDer(key, fixture("short_d.pkcs1.der"), log));
    StringBuffer out;
    ASSERT_TRUE(key.toRsaPrivateKeyXml(out, log));
    EXPECT_EQ(strOf(out), fixture("short_d.xmlout"));
    EXPECT_TRUE(hasLine(log, "data: modulusByteLen = 256"));

    rsa_key pub;
    ASSERT_TRUE(loadDer(pub, fixture("rsa2048.spki.der"), log));
    log.reset();
    (void)out.append("old");
    EXPECT_FALSE(pub.toRsaPrivateKeyXml(out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(errors(log), std::vector<std::string>{"Not a private key."});
}

TEST(RsaKey, PrivateWritersRefuseAPublicKey) {
    RecordingLog log;
    rsa_key pub;
    ASSERT_TRUE(loadDer(pub, fixture("rsa1024.rsapub.der"), log));
    for (auto write : {&rsa_key::toRsaPkcs1PrivateKeyDer, &rsa_key::toRsaPkcs8PrivateKeyDer}) {
        log.reset();
        DataBuffer out;
        (void)out.append("old", 3);
        EXPECT_FALSE((pub.*write)(out, log));
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_EQ(errors(log), std::vector<std::string>{"Not a private key."});
    }
    StringBuffer pem;
    EXPECT_FALSE(pub.toRsaPrivateKeyPem(true, pem, log));
    EXPECT_EQ(pem.getSize(), 0u);
}

TEST(RsaKey, MalformedDerGivesTheLoaderMessages) {
    const struct {
        const char* hex;
        std::vector<std::string> errs;
    } cases[] = {
        {"3003020101", {"Invalid ASN.1 for RSA key"}},
        {"0403010203", {"Invalid ASN.1 for RSA key"}},
        // PKCS #1 private with fewer than nine parts.
        {"3009020100020101020101", {"Invalid ASN.1 for PKCS1 RSA key"}},
        // SPKI with another algorithm (id-ecPublicKey).
        {"3013300906072a8648ce3d0201030600300302010101", {"The OID is not for RSA."}},
        // SPKI without the key string: one part only.
        {"300f300d06092a864886f70d0101010500", {"Invalid ASN.1 for RSA key"}},
        // PrivateKeyInfo whose algorithm has no OID and whose key is no string.
        {"300a02010030000201000500",
         {"Invalid PKCS8 ASN.1 for RSA key", "OID is missing."}},
        // The OID where the string should be.
        {"3018300d06092a864886f70d010101050006072a8648ce3d0201",
         {"Unexpected ASN.1 types for OID or BITSTRING/OCTETSTRING.",
          "Invalid PKCS8 ASN.1 for RSA key"}},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        rsa_key key;
        EXPECT_FALSE(loadDer(key, bytesStr(zvtest::fromHex(c.hex)), log)) << c.hex;
        std::vector<std::string> errs = errors(log);
        EXPECT_EQ(errs, c.errs) << c.hex << "\n" << log.text();
    }
    // The same SPKI handed to the PKCS #8 reader itself.
    zavora::LogNull quiet;
    uint32_t used = 0;
    const zvtest::Bytes spki = zvtest::fromHex("300f300d06092a864886f70d0101010500");
    zavora::Asn1* node = zavora::DecodeToAsn(spki.data(), static_cast<uint32_t>(spki.size()), used,
                                             quiet);
    ASSERT_NE(node, nullptr);
    RecordingLog log;
    rsa_key key;
    EXPECT_FALSE(key.loadRsaPkcs8Asn(*node, log));
    EXPECT_EQ(errors(log),
              (std::vector<std::string>{"Invalid PKCS8 ASN.1 for RSA key", "BITSTRING is missing."}));
    node->decRefCount();
}

// ---- Key attributes ----

TEST(RsaKey, Pkcs8AttributesAreKeptAndWrittenBack) {
    RecordingLog log;
    rsa_key key;
    const std::string ku = fixture("ku.pkcs8.der");
    ASSERT_TRUE(loadDer(key, ku, log)) << log.text();
    EXPECT_TRUE(key.isPrivate());
    EXPECT_EQ(strOf(key.m_keyAttributes),
              "<contextSpecific tag=\"0\" constructed=\"1\"><sequence><oid>2.5.29.15</oid><set>"
              "<bits n=\"1\">80</bits></set></sequence></contextSpecific>");
    // The attribute comes back through the XML form of ASN.1, whose reader
    // writes a BIT STRING with no unused bits (03 02 00 80 for 03 02 07 80).
    DataBuffer out;
    ASSERT_TRUE(key.toRsaPkcs8PrivateKeyDer(out, log));
    std::string want = zvtest::toHex(zvtest::bytesOf(ku));
    ASSERT_EQ(want.substr(want.size() - 8), "03020780");
    want.replace(want.size() - 8, 8, "03020080");
    EXPECT_EQ(zvtest::toHex(out.getData(), out.getSize()), want);
    StringBuffer text;
    ASSERT_TRUE(key.toKeyAttributesText(text, log));
    EXPECT_EQ(strOf(text), "Key Attributes\r\n    X509v3 Key Usage: 80\r\n");
    // PKCS #1 carries no attributes; the key without them writes openssl's DER.
    rsa_key plain;
    ASSERT_TRUE(plain.copyFrom(key));
    plain.clearKeyAttributes();
    ASSERT_TRUE(plain.toRsaPkcs8PrivateKeyDer(out, log));
    EXPECT_EQ(strOf(out), fixture("rsa1024.pkcs8.der"));
}

TEST(RsaKey, SetKeyAttributesReadsThePemPreamble) {
    const struct {
        const char* text;
        bool ok;
        const char* attrs;  // null: unchanged (empty)
    } cases[] = {
        {"Key Attributes\r\n    X509v3 Key Usage: 80 \r\n-----BEGIN PRIVATE KEY-----", true,
         "<contextSpecific tag=\"0\" constructed=\"1\"><sequence><oid>2.5.29.15</oid><set>"
         "<bits n=\"8\">80</bits></set></sequence></contextSpecific>"},
        {"  KEY ATTRIBUTES  \nX509v3 Key Usage: 10\nsubject=/CN=x\n---", true,
         "<contextSpecific tag=\"0\" constructed=\"1\"><sequence><oid>2.5.29.15</oid><set>"
         "<bits n=\"8\">10</bits></set></sequence></contextSpecific>"},
        {"Key Attributes", true, nullptr},
        {"Key Attributes\r\n", true, nullptr},
        {"Key Attributes: a remark\r\n    X509v3 Key Usage: 80\r\n-----", false, nullptr},
        {"Bag Attributes\r\n    X509v3 Key Usage: 80\r\n-----", false, nullptr},
        {"Key Attributes\r\n    X509v3 Key Usage: 80\r\n", false, nullptr},
        // A value longer than two characters, or not hexadecimal, is skipped.
        {"Key Attributes\r\n    X509v3 Key Usage: 8000\r\n-----", true,
         "<contextSpecific tag=\"0\" constructed=\"1\"></contextSpecific>"},
        {"Key Attributes\r\n    X509v3 Key Usage: <a\r\n-----", true,
         "<contextSpecific tag=\"0\" constructed=\"1\"></contextSpecific>"},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        rsa_key key;
        EXPECT_EQ(key.setKeyAttributes(c.text, log), c.ok) << c.text;
        EXPECT_EQ(strOf(key.m_keyAttributes), c.attrs == nullptr ? "" : c.attrs) << c.text;
    }
    rsa_key key;
    RecordingLog log;
    EXPECT_TRUE(key.setKeyAttributes(nullptr, log));
    ASSERT_TRUE(key.setKeyAttributes(
        "Key Attributes\r\n    localKeyID: 01 02\r\n    X509v3 Key Usage: 80\r\n-----BEGIN", log));
    EXPECT_TRUE(hasLine(log, "error: Unrecognized PEM key attribute"));
    EXPECT_TRUE(hasLine(log, "data: keyAttrName = localKeyID"));
    StringBuffer text;
    ASSERT_TRUE(key.toKeyAttributesText(text, log));
    EXPECT_EQ(strOf(text), "Key Attributes\r\n    X509v3 Key Usage: 80\r\n");

    // Set on a key, written with PKCS #8, read back.
    ASSERT_TRUE(loadDer(key, fixture("rsa1024.pkcs8.der"), log));
    ASSERT_TRUE(key.setKeyAttributes("Key Attributes\n X509v3 Key Usage: 80\n---", log));
    DataBuffer der;
    ASSERT_TRUE(key.toRsaPkcs8PrivateKeyDer(der, log));
    EXPECT_NE(zvtest::toHex(der.getData(), der.getSize()).find("a00d300b0603551d0f310403020080"),
              std::string::npos);
    rsa_key back;
    ASSERT_TRUE(back.loadRsaDer(der, log));
    text.clear();
    ASSERT_TRUE(back.toKeyAttributesText(text, log));
    EXPECT_EQ(strOf(text), "Key Attributes\r\n    X509v3 Key Usage: 80\r\n");
}

}  // namespace
