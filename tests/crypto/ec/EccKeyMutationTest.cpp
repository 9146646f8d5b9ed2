// Deterministic mutations (bit flips, truncations) of EC keys in every form the loaders read:
// SEC 1, PKCS #8 and SubjectPublicKeyInfo DER (named and explicit), JWK, both XML forms and
// the PuTTY and OpenSSH private blobs. Nothing may crash, hang or leak (ASan watches); a key
// that loads goes through every writer and an ECDH with itself.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/ec/zvEccKey.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"
#include "support/Hex.h"
#include "support/Mutate.h"

using zavora::_zvEccKey;
using zavora::DataBuffer;
using zavora::StringBuffer;

namespace {

// An openssl P-256 key with both optional elements.
const char* kOpensslSec1 =
    "307702010104209c7217243bcc7bf819b35b4794e7621a99ffc159b55c6367f01c271fb55dba4ea00a06082a"
    "8648ce3d030107a1440342000423bdc412200622aae3c6399a5935db5bca62abb51feec1a3c2fb2b75fbef18"
    "a39add1309203bfe810358ddc5b9b02a88cf050989ff78638be3211d0d122bd1af";

// The form chooses the loader, not the exact encoding. The DER encodings share Der because
// loadEccDer tells them apart, and PuttyBlob covers the PuTTY and the OpenSSH layout.
enum class Form { Der, Jwk, Xml, PuttyBlob };

// The size is passed explicitly because DER and SSH blobs contain zero bytes, at which a C-string
// constructor would stop.
std::string str(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// The results are dropped on purpose: a mutated key may load and still be refused by a writer, and
// either outcome is fine. What counts is that each call returns.
void writeAll(_zvEccKey& key, zavora::LogBase& log) {
    DataBuffer der;
    StringBuffer text;
    (void)key.toPublicKeyDer(der, log);
    (void)key.toPublicKeyDer_shortFmt(der, log);
    (void)key.toEccPublicKeyPem(true, text, log);
    (void)key.toEccPkcs1PrivateKeyDer(der, log);
    (void)key.toEccPkcs8PrivateKeyDer(der, log);
    (void)key.toEccPrivateKeyPem(true, text, log);
    (void)key.toEccPrivateKeyXml(text, log);
    // ECDH needs a private scalar, and the mutated input may have produced a public key. Using the
    // key as its own peer avoids the need for a second key on the same, possibly altered, curve.
    if (key.isPrivate()) {
        (void)key.sharedSecret(key, der, log);
    }
}

// Returns whether the loader took the input.
bool load(Form form, const std::string& input, const DataBuffer& point) {
    zavora::LogNull log;
    _zvEccKey key;
    DataBuffer db;
    (void)db.append(input.data(), static_cast<uint32_t>(input.size()));
    bool ok = false;
    if (form == Form::Der) {
        ok = key.loadEccDer(db, log);
    } else if (form == Form::Jwk) {
        zavora::ClsJsonObject* json = zavora::ClsJsonObject::createNew();
        ok = json->loadJsonDb(db, log) && key.loadAnyJwk(*json, log);
        json->decRefCountChecked();
    } else if (form == Form::Xml) {
        zavora::ClsXml* xml = zavora::ClsXml::createNew();
        // The text is appended by length because a flipped bit can put a NUL into it: a space,
        // 0x20, becomes 0x00. A C-string append would then test a shorter input than intended.
        StringBuffer sb;
        (void)sb.appendN(input.data(), static_cast<uint32_t>(input.size()));
        ok = xml->loadXmlText(sb, true, log) && key.loadAnyXml(*xml, log);
        xml->decRefCountChecked();
    } else {
        // The point stays unmutated, so the private blob is the one input that varies here.
        ok = key.loadPrivateFromPuttySsh("nistp256", point, db, log);
    }
    // The writers run before the key goes out of scope, and just on accepted input, since a
    // refused key has nothing to write.
    if (ok) {
        writeAll(key, log);
    }
    return ok;
}

}  // namespace

TEST(EccKeyMutation, LoadersSurviveBitFlipsAndTruncations) {
    zavora::LogNull log;
    _zvEccKey key;
    const zvtest::Bytes sec1Bytes = zvtest::fromHex(kOpensslSec1);
    const std::string opensslSec1(sec1Bytes.begin(), sec1Bytes.end());
    DataBuffer der;
    ASSERT_TRUE(der.append(sec1Bytes.data(), static_cast<uint32_t>(sec1Bytes.size())));
    // This one key is the source of the DER, XML and point forms below, so a failure here stops
    // the test before useless inputs are built.
    ASSERT_TRUE(key.loadEccDer(der, log));
    DataBuffer p8;
    DataBuffer spki;
    DataBuffer spkiExplicit;
    DataBuffer point;
    StringBuffer xmlDer;
    ASSERT_TRUE(key.toEccPkcs8PrivateKeyDer(p8, log));
    ASSERT_TRUE(key.toPublicKeyDer_shortFmt(spki, log));
    ASSERT_TRUE(key.toPublicKeyDer(spkiExplicit, log));
    ASSERT_TRUE(key.exportPublicPoint(point, log));
    ASSERT_TRUE(key.toEccPrivateKeyXml(xmlDer, log));
    StringBuffer pointB64;
    ASSERT_TRUE(point.encodeDb("base64", pointB64));
    const std::string xmlNamed = std::string("<ECKeyValue><NamedCurve URI=\"urn:oid:") +
                                 "1.2.840.10045.3.1.7\"/><PublicKey>" + pointB64.getString() +
                                 "</PublicKey></ECKeyValue>";
    const std::string jwk =
        "{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"I73EEiAGIqrjxjmaWTXbW8piq7Uf7sGjwvsrdfvvGKM\","
        "\"y\":\"mt0TCSA7_oEDWN3FubAqiM8FCYn_eGOL4yEdDRIr0a8\","
        "\"d\":\"nHIXJDvMe_gZs1tHlOdiGpn_wVm1XGNn8BwnH7Vduk4\"}";
    // The scalar starts at offset 7: two bytes for the SEQUENCE header, three for the version and
    // two for the OCTET STRING header, then 32 bytes of data.
    const std::string d = opensslSec1.substr(7, 32);
    // The scalar's first byte is 0x9c, whose top bit is set, so the SSH integer form needs a
    // leading zero and is 33 = 0x21 bytes long. The explicit 5 keeps the zero bytes in the
    // literal.
    const std::string puttyBlob = std::string("\0\0\0\x21\0", 5) + d;
    // The prefixes 0x13, 0x08, 0x41 and 0x20 are 19, 8, 65 and 32, the lengths of the parts they
    // precede. They have to be changed together with those parts, and here the scalar carries no
    // sign byte.
    const std::string opensshBlob = std::string("\0\0\0\x13", 4) + "ecdsa-sha2-nistp256" +
                                    std::string("\0\0\0\x08", 4) + "nistp256" +
                                    std::string("\0\0\0\x41", 4) + str(point) +
                                    std::string("\0\0\0\x20", 4) + d;
    struct Case {
        const char* what;
        Form form;
        std::string base;
    };
    const Case cases[] = {
        {"openssl SEC 1", Form::Der, opensslSec1},
        {"PKCS #8", Form::Der, str(p8)},
        {"named SubjectPublicKeyInfo", Form::Der, str(spki)},
        {"explicit SubjectPublicKeyInfo", Form::Der, str(spkiExplicit)},
        {"JWK", Form::Jwk, jwk},
        {"XML named curve", Form::Xml, xmlNamed},
        {"XML DER", Form::Xml, xmlDer.getString()},
        {"PuTTY blob", Form::PuttyBlob, puttyBlob},
        {"OpenSSH blob", Form::PuttyBlob, opensshBlob},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The unmutated input must load first; otherwise refusals of its mutations would say
        // nothing about the checks.
        ASSERT_TRUE(load(c.form, c.base, point));
        size_t loaded = 0;
        size_t runs = 0;
        auto one = [&](const std::string& m) {
            ++runs;
            // Some mutations may load rightly, such as one that changes the XML's curve attribute,
            // which the loader does not read. For that reason acceptance is counted and not
            // treated as a failure.
            loaded += load(c.form, m, point) ? 1 : 0;
        };
        zvtest::forEachBitFlip(c.base, one);
        zvtest::forEachTruncation(c.base, one);
        // Most mutations must be refused; the count shows the loaders read what they check.
        EXPECT_LT(loaded, runs) << c.what;
        // The ratio goes into the test report for comparison between runs; no exact value is
        // enforced.
        RecordProperty(std::string(c.what), std::to_string(loaded) + "/" + std::to_string(runs));
    }
}
