// The raw, JWK, XML and SSH forms of EC keys: JWKs built by python-cryptography, both XML key
// forms, raw points and scalars, the public keys and private blobs of ssh-keygen and puttygen
// (also from an encrypted PuTTY file, whose private blob keeps the cipher's padding).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/random/zvPrngR250.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/SshMessage.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::_zvEccKey;
using zavora::DataBuffer;
using zavora::SshMessage;
using zavora::StringBuffer;
using zvtest::Bytes;

namespace {

// The generator is a function-local static, so it is built on first use and shared by the tests
// that call this. Its state moves on with each key drawn, so a test must compare against the key
// it generated and not against fixed values.
zavora::_zvPrngR250& rng() {
    static zavora::_zvPrngR250 r;
    return r;
}

// This is a plain substring search over the whole log. An expected text that ends in one dot
// therefore also matches a message that ends in two.
bool has(const zvtest::RecordingLog& log, const std::string& line) {
    return log.text().find(line) != std::string::npos;
}

// The result goes through a parameter because gtest's ASSERT macros need a function that returns
// void. A failed append ends this helper but not the caller, which goes on with whatever the
// buffer holds.
void fill(DataBuffer& out, const Bytes& b) {
    out.clear();
    ASSERT_TRUE(out.append(b.data(), static_cast<uint32_t>(b.size())));
}

// Parsing and loading are joined by a short-circuit, so the key is not touched when the text is
// not valid JSON. The caller cannot tell the two failures apart from the result, just from the
// log.
bool loadJwk(_zvEccKey& key, const std::string& text, zavora::LogBase& log) {
    zavora::ClsJsonObject* json = zavora::ClsJsonObject::createNew();
    DataBuffer db;
    fill(db, zvtest::bytesOf(text));
    const bool ok = json->loadJsonDb(db, log) && key.loadAnyJwk(*json, log);
    // The outcome is kept in a local so that the reference from createNew is released on success
    // and on failure alike. It must come after the load, which still reads the document.
    json->decRefCountChecked();
    return ok;
}

// It follows the same pattern as loadJwk: parse, load, release, then return the saved result. The
// same helper serves both XML key forms, since loadAnyXml picks the form from the document.
bool loadXml(_zvEccKey& key, const std::string& text, zavora::LogBase& log) {
    zavora::ClsXml* xml = zavora::ClsXml::createNew();
    StringBuffer sb;
    EXPECT_TRUE(sb.append(text.c_str()));
    const bool ok = xml->loadXmlText(sb, true, log) && key.loadAnyXml(*xml, log);
    xml->decRefCountChecked();
    return ok;
}

// The encoded public point of a key.
std::string pointHex(const _zvEccKey& key) {
    // The hex starts with 04 and then holds X and Y at the curve's full size, which is why the
    // tests can compare it with strings built by other tools. EXPECT is used because ASSERT does
    // not compile in a function that returns a value.
    zavora::LogNull log;
    DataBuffer out;
    EXPECT_TRUE(key.exportPublicPoint(out, log));
    return zvtest::toHex(out.getData(), out.getSize());
}

// d G of the key's scalar, as an encoded point: proves that a loaded scalar belongs to the
// loaded point.
std::string computedPointHex(const _zvEccKey& key) {
    // The work is done on a copy because genPubKey overwrites the key's point. The original keeps
    // the point it was loaded with, so a caller can compare the two; on the same object the
    // comparison would prove nothing.
    _zvEccKey copy;
    EXPECT_TRUE(copy.copyFrom(key));
    zavora::LogNull log;
    EXPECT_TRUE(copy.genPubKey(log));
    return pointHex(copy);
}

std::string base64(const Bytes& b) {
    StringBuffer sb;
    DataBuffer db;
    fill(db, b);
    EXPECT_TRUE(db.encodeDb("base64", sb));
    return sb.getString();
}

// The bytes are copied out into a vector, so the result outlives the local buffer.
Bytes unbase64(const std::string& text) {
    DataBuffer db;
    EXPECT_TRUE(db.appendEncoded(text.c_str(), "base64"));
    return Bytes(db.getData(), db.getData() + db.getSize());
}

}  // namespace

// The raw loaders get no curve name, so this test pins how the input's length and first byte
// decide. A public point is one marker byte plus two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97
// and 1 + 2 * 66 = 133 bytes.
TEST(EccKeyForms, RawPublicAndPrivateKeys) {
    zavora::LogNull quiet;
    _zvEccKey k1;
    ASSERT_TRUE(k1.generateNewKey_ecc("secp256k1", rng(), quiet));
    const Bytes k1Point = zvtest::fromHex(pointHex(k1));
    struct Case {
        const char* what;
        Bytes raw;
        const char* curve;  // null: refused
        const char* error;
    };
    // The marker byte 4 is followed by filler up to the full length, so this case is about the
    // curve that the length selects, not about a particular point.
    Bytes p384 = {4};
    p384.resize(97, 1);
    Bytes p521 = {4};
    p521.resize(133, 1);
    // The length stays at a valid 65 bytes and just the marker changes, so the refusal must come
    // from the first byte and not from the size check.
    Bytes notRaw = k1Point;
    notRaw[0] = 6;
    // The secp256k1 point is expected to load as secp256r1: both curves use 65-byte points, and
    // the length is what names the curve here. The 64-byte case drops the last byte of the same
    // point, so its marker is still right and the size check has to catch it.
    const Case pub[] = {
        {"secp256k1 point", k1Point, "secp256r1", nullptr},
        {"97 bytes", p384, "secp384r1", nullptr},
        {"133 bytes", p521, "secp521r1", nullptr},
        {"64 bytes", Bytes(k1Point.begin(), k1Point.end() - 1), nullptr,
         "error: Invalid ECC public key size."},
        {"hybrid first byte", notRaw, nullptr, "error: Not a raw ECC public key."},
    };
    for (const Case& c : pub) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        DataBuffer db;
        fill(db, c.raw);
        // A null curve doubles as the expected refusal, so one table drives both outcomes.
        EXPECT_EQ(key._loadEccPublicRaw(db, log), c.curve != nullptr) << c.what;
        if (c.curve != nullptr) {
            EXPECT_TRUE(key.m_curve.m_name.equals(c.curve)) << c.what;
            EXPECT_EQ(key.m_keyType, 0);
        } else {
            EXPECT_TRUE(has(log, c.error)) << c.what << "\n" << log.text();
        }
    }
    DataBuffer empty;
    zvtest::RecordingLog silent;
    _zvEccKey none;
    EXPECT_FALSE(none._loadEccPublicRaw(empty, silent));
    // The whole log is compared instead of searched. This pins that an empty buffer is refused
    // with no error line, just the enter and leave marks of the call.
    EXPECT_EQ(silent.text(), "enter: _loadEccPublicRaw\nleave");

    // Private scalars: the length names the curve; the flag picks secp256k1 for 32 bytes.
    const Bytes d32 = ectest::fixedBytes(k1.m_scalar, 32);
    for (bool preferK1 : {false, true}) {
        _zvEccKey key;
        DataBuffer db;
        fill(db, d32);
        ASSERT_TRUE(key.loadEccPrivateRaw(db, preferK1, quiet));
        EXPECT_TRUE(key.m_curve.m_name.equals(preferK1 ? "secp256k1" : "secp256r1"));
        EXPECT_EQ(key.m_keyType, 1);
        // The points can be compared just for secp256k1, where k1 was generated; the same scalar
        // on secp256r1 gives a different point. A match also shows that loading a bare scalar
        // computes the public point.
        if (preferK1) {
            EXPECT_EQ(pointHex(key), pointHex(k1));
        }
    }
    // 48 bytes select the 384-bit curve and 66 bytes the 521-bit one, while 31 fits no curve.
    // After the refusal the curve size must still be 0, so no curve was left set on the key.
    for (size_t n : {48u, 66u, 31u}) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        DataBuffer db;
        fill(db, Bytes(n, 0x11));
        EXPECT_EQ(key.loadEccPrivateRaw(db, false, log), n != 31) << n;
        EXPECT_EQ(has(log, "error: Invalid ECC key size."), n == 31) << n;
        EXPECT_EQ(key.m_curve.m_byteSize, n == 31 ? 0u : static_cast<uint32_t>(n));
    }
}

// Python generates the keys and prints two lines for each curve: the JWK, then the expected point
// as 04, X and Y in hex. The expected values therefore come from an independent implementation,
// not from the code under test.
TEST(EccKeyForms, JwksFromPython) {
    bool ok = false;
    const std::string out = zvtest::runPython(
        "import json, base64\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "def b64(n, size):\n"
        "    return base64.urlsafe_b64encode(n.to_bytes(size, 'big')).rstrip(b'=').decode()\n"
        "for crv, curve, size in [('P-256', ec.SECP256R1(), 32), ('P-384', ec.SECP384R1(), 48),\n"
        "                         ('P-521', ec.SECP521R1(), 66), ('secp256k1', ec.SECP256K1(), 32)]:\n"
        "    k = ec.generate_private_key(curve)\n"
        "    n = k.private_numbers()\n"
        "    x, y = n.public_numbers.x, n.public_numbers.y\n"
        "    print(json.dumps({'kty': 'EC', 'crv': crv, 'x': b64(x, size), 'y': b64(y, size),\n"
        "                      'd': b64(n.private_value, size)}))\n"
        "    print('04' + x.to_bytes(size, 'big').hex() + y.to_bytes(size, 'big').hex())\n",
        &ok);
    // When the script does not run, the test is skipped and not failed, so the suite still passes
    // on a machine without the package.
    if (!ok) {
        GTEST_SKIP() << "python3-cryptography missing";
    }
    const std::vector<std::string> lines = zvtest::splitLines(out);
    // Four curves with two lines each make 8 lines. The loop steps by two, with the JWK at the
    // even index and its point right after it, so an extra or missing line would shift the pairs.
    ASSERT_EQ(lines.size(), 8u) << out;
    for (size_t i = 0; i < lines.size(); i += 2) {
        zavora::LogNull log;
        _zvEccKey key;
        ASSERT_TRUE(loadJwk(key, lines[i], log)) << lines[i];
        EXPECT_EQ(key.m_keyType, 1);
        // This checks x and y as they were read, while the next line derives the point from "d"
        // alone. Both must agree with Python, so a wrong scalar cannot hide behind a right point.
        EXPECT_EQ(pointHex(key), lines[i + 1]);
        EXPECT_EQ(computedPointHex(key), lines[i + 1]);
        // Without "d" the same JWK is a public key.
        std::string pub = lines[i];
        // This relies on how json.dumps writes the object: members in insertion order, separated
        // by a comma and a space, with "d" last. Erasing from there to the end also takes the
        // closing brace, which the next line puts back.
        pub.erase(pub.find(", \"d\""), std::string::npos);
        pub += "}";
        _zvEccKey pubKey;
        ASSERT_TRUE(loadJwk(pubKey, pub, log)) << pub;
        EXPECT_EQ(pubKey.m_keyType, 0);
        EXPECT_EQ(pointHex(pubKey), lines[i + 1]);
    }
}

// One pair of coordinates is combined with different curve names and missing members, so each row
// differs from the accepted first row in a single respect or two. None of the rows has "kty", and
// the first still loads, so the loader does not insist on it.
TEST(EccKeyForms, JwkRefusals) {
    const std::string x = "\"x\": \"axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY\"";
    const std::string y = "\"y\": \"T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU\"";
    struct Case {
        std::string jwk;
        bool ok;
        std::vector<std::string> errors;
    };
    // The padded lower-case name must load, so names are compared without regard to case or
    // surrounding blanks. The last three rows have a known curve but lack the point, lack y, or
    // carry an empty "d". That last one must be refused and not quietly read as a public key,
    // although x and y are complete.
    const Case cases[] = {
        {"{\"crv\": \"P-256\", " + x + ", " + y + "}", true, {}},
        {"{\"crv\": \" p-256 \", " + x + ", " + y + "}", true, {}},
        {"{\"crv\": \"Ed25519\", " + x + ", " + y + "}", false,
         {"error: Unsupported ECC curve.", "error: Invalid ECC curve name", "data: crv = Ed25519"}},
        {"{" + x + ", " + y + "}", false, {"error: JWK crv member in ECC key is missing"}},
        {"{\"crv\": \"P-256\", \"d\": \"AQ\"}", false, {}},
        {"{\"crv\": \"P-256\", " + x + "}", false, {}},
        {"{\"crv\": \"P-256\", \"d\": \"\", " + x + ", " + y + "}", false, {}},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        EXPECT_EQ(loadJwk(key, c.jwk, log), c.ok) << c.jwk;
        for (const std::string& e : c.errors) {
            EXPECT_TRUE(has(log, e)) << c.jwk << "\n" << log.text();
        }
        if (!c.ok) {
            // A refused JWK must leave the key blank, even when its curve name was valid and the
            // failure came later. A caller that reuses the object then finds neither a curve nor a
            // scalar from the failed attempt.
            EXPECT_EQ(key.m_curve.m_byteSize, 0u);
            EXPECT_TRUE(key.m_scalar.isZero());
        }
    }
}

// The first part loads the public form, with a curve OID and an encoded point; the second covers
// the private form, which wraps a DER key in base64. The OID 1.3.132.0.34 stands for secp384r1, so
// the reference key is generated on that curve.
TEST(EccKeyForms, XmlForms) {
    zavora::LogNull quiet;
    _zvEccKey p384;
    ASSERT_TRUE(p384.generateNewKey_ecc("secp384r1", rng(), quiet));
    const std::string point = pointHex(p384);
    const std::string b64 = base64(zvtest::fromHex(point));
    struct Case {
        const char* what;
        std::string xml;
        bool ok;
        const char* error;
    };
    // The prefixed row also puts line breaks around the base64, so the loader has to cope with
    // both a namespace prefix and white space. A missing NamedCurve is told from an unknown OID by
    // the second dot at the end of its message. The compressed point is the byte 02 plus 96 hex
    // digits taken after the leading 04, which is X alone: 49 bytes where the uncompressed form
    // has 97.
    const Case cases[] = {
        {"named curve",
         "<ECKeyValue xmlns=\"http://www.w3.org/2009/xmldsig11#\"><NamedCurve "
         "URI=\"urn:oid:1.3.132.0.34\"/><PublicKey>" + b64 + "</PublicKey></ECKeyValue>",
         true, nullptr},
        {"named curve, prefixed",
         "<dsig11:ECKeyValue xmlns:dsig11=\"http://www.w3.org/2009/xmldsig11#\">"
         "<dsig11:NamedCurve URI=\"urn:oid:1.3.132.0.34\"/><dsig11:PublicKey>\n" + b64 +
             "\n</dsig11:PublicKey></dsig11:ECKeyValue>",
         true, nullptr},
        {"no NamedCurve", "<ECKeyValue><PublicKey>" + b64 + "</PublicKey></ECKeyValue>", false,
         "error: Unsupported ECC curve.."},
        {"unknown OID",
         "<ECKeyValue><NamedCurve URI=\"urn:oid:1.2.3.4\"/><PublicKey>" + b64 +
             "</PublicKey></ECKeyValue>",
         false, "error: Unsupported ECC curve."},
        {"compressed point",
         "<ECKeyValue><NamedCurve URI=\"urn:oid:1.3.132.0.34\"/><PublicKey>" +
             base64(zvtest::fromHex("02" + point.substr(2, 96))) + "</PublicKey></ECKeyValue>",
         false, "error: Failed to load ECC point."},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        EXPECT_EQ(loadXml(key, c.xml, log), c.ok) << c.what << "\n" << log.text();
        if (c.ok) {
            EXPECT_TRUE(key.m_curve.m_name.equals("secp384r1"));
            EXPECT_EQ(key.m_keyType, 0);
            // The point is compared in full, so a load that set the right curve but altered or
            // shortened the decoded bytes would still fail.
            EXPECT_EQ(pointHex(key), point);
        } else {
            EXPECT_TRUE(has(log, c.error)) << c.what << "\n" << log.text();
        }
    }

    // The DER form: written for a Brainpool key, read back through its text.
    _zvEccKey bp;
    // The curve is requested with a capital P, yet the XML and the loaded key are expected to show
    // the lower-case name. The key stores the curve table's spelling and not the caller's.
    ASSERT_TRUE(bp.generateNewKey_ecc("brainpoolP256r1", rng(), quiet));
    StringBuffer xml;
    ASSERT_TRUE(bp.toEccPrivateKeyXml(xml, quiet));
    DataBuffer sec1;
    // The element's text must be exactly the base64 of this DER, on one line, so both writers have
    // to encode the key identically.
    ASSERT_TRUE(bp.toEccPkcs1PrivateKeyDer(sec1, quiet));
    EXPECT_EQ(std::string(xml.getString()),
              "<ECCKeyValue curve=\"brainpoolp256r1\">" +
                  base64(Bytes(sec1.getData(), sec1.getData() + sec1.getSize())) +
                  "</ECCKeyValue>");
    _zvEccKey back;
    ASSERT_TRUE(loadXml(back, xml.getString(), quiet));
    EXPECT_TRUE(back.m_curve.m_name.equals("brainpoolp256r1"));
    EXPECT_EQ(back.m_scalar.compareMagnitude(bp.m_scalar), 0);
    EXPECT_EQ(pointHex(back), pointHex(bp));
    // The attribute is not read: the DER names the curve.
    std::string relabelled = xml.getString();
    // The first match is the attribute, since it stands before the base64 text, and 15 is the
    // length of the replaced name. The label now says secp256r1 while the DER inside is unchanged.
    relabelled.replace(relabelled.find("brainpoolp256r1"), 15, "secp256r1");
    ASSERT_TRUE(loadXml(back, relabelled, quiet));
    EXPECT_TRUE(back.m_curve.m_name.equals("brainpoolp256r1"));
    // Text that is not base64 fails without a message.
    zvtest::RecordingLog log;
    // The asterisk is outside the base64 alphabet, so decoding fails before there is any DER to
    // parse.
    EXPECT_FALSE(loadXml(back, "<ECCKeyValue curve=\"secp256r1\">not*base64</ECCKeyValue>", log));
    EXPECT_FALSE(has(log, "error:")) << log.text();
    // A public key has no XML private form.
    p384.m_scalar.setZero();
    p384.m_keyType = 0;
    EXPECT_FALSE(p384.toEccPrivateKeyXml(xml, log));
    // The buffer still held the Brainpool key's XML from above. A refused export has to empty it,
    // or a caller that ignores the result could pass on an older private key.
    EXPECT_EQ(xml.getSize(), 0u);
}

namespace {

// The fields of an SSH ECDSA public blob.
struct SshPublic {
    // In the blob these three are length-prefixed strings in this order. For P-256 they are
    // ecdsa-sha2-nistp256, nistp256 and a 65-byte point.
    std::string keyType;
    std::string curve;
    DataBuffer point;
};

void parsePublicBlob(const Bytes& blob, SshPublic& out) {
    DataBuffer db;
    fill(db, blob);
    // Each parse call reads at this offset and moves it past the field, so the calls must stay in
    // the order of the blob.
    uint32_t pos = 0;
    StringBuffer keyType;
    StringBuffer curve;
    zavora::LogNull log;
    ASSERT_TRUE(SshMessage::parseString(db, pos, keyType));
    ASSERT_TRUE(SshMessage::parseString(db, pos, curve));
    ASSERT_TRUE(SshMessage::parseBinaryString(db, pos, out.point, log));
    // The names are handed over after all three fields have parsed, so a damaged blob leaves both
    // strings empty.
    out.keyType = keyType.getString();
    out.curve = curve.getString();
}

// The base64 lines after "<label>: <count>" of a PuTTY key file, joined and decoded.
Bytes ppkSection(const std::string& text, const std::string& label) {
    // The header line gives the number of base64 lines that follow it. With "Public-Lines: 3" at
    // index 3, the lines at 4, 5 and 6 are joined.
    const std::vector<std::string> lines = zvtest::splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Calling rfind with position 0 tests for a prefix, so the label does not match in the
        // middle of a line.
        if (lines[i].rfind(label + ": ", 0) == 0) {
            const size_t count = std::stoul(lines[i].substr(label.size() + 2));
            std::string joined;
            // The second bound stops at the end of the file when the header promises more lines
            // than there are.
            for (size_t j = i + 1; j <= i + count && j < lines.size(); ++j) {
                joined += lines[j];
            }
            return unbase64(joined);
        }
    }
    // The function must return a value, so it records the failure and hands back no bytes. A
    // missing public section then also stops parsePublicBlob at its first field.
    ADD_FAILURE() << label << " missing";
    return {};
}

}  // namespace

// For each size, the test takes one generated key through the public line, the PEM export and the
// private file, and checks that the results describe the same point.
TEST(EccKeyForms, SshKeygenKeys) {
    if (!zvtest::haveCommand("ssh-keygen")) {
        GTEST_SKIP() << "ssh-keygen missing";
    }
    zvtest::TempDir dir;
    for (const char* bits : {"256", "384", "521"}) {
        SCOPED_TRACE(bits);
        const std::string k = dir.file(std::string("k") + bits);
        bool ok = false;
        // The empty -N keeps the private file unencrypted, so its fields can be read directly
        // below. The input from /dev/null keeps a prompt from blocking the test.
        zvtest::runCommand("ssh-keygen -q -t ecdsa -b " + std::string(bits) + " -N '' -C t -f " +
                               k + " </dev/null",
                           &ok);
        ASSERT_TRUE(ok);
        // The one-line public key.
        const std::string line = zvtest::TempDir::read(k + ".pub");
        // The line is type, base64 and comment, parted by spaces, and the -C option above
        // guarantees the third part. With a type of 19 characters the first space is at 19; if the
        // second is at 24, the length is 24 - 19 - 1 = 4 characters.
        const size_t sp = line.find(' ');
        SshPublic pub;
        parsePublicBlob(unbase64(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1)), pub);
        EXPECT_EQ(pub.keyType, "ecdsa-sha2-nistp" + std::string(bits));
        zavora::LogNull log;
        _zvEccKey key;
        // The loader must accept the full SSH key type here and the bare curve name below, and
        // reach the same point with both.
        ASSERT_TRUE(key.loadSshPubKey(pub.keyType.c_str(), pub.point, log));
        _zvEccKey byShortName;
        ASSERT_TRUE(byShortName.loadSshPubKey(pub.curve.c_str(), pub.point, log));
        EXPECT_EQ(pointHex(byShortName), pointHex(key));
        // ssh-keygen's SubjectPublicKeyInfo of the same key is ours byte for byte.
        const std::string pem = zvtest::runCommand("ssh-keygen -e -m PKCS8 -f " + k + ".pub", &ok);
        ASSERT_TRUE(ok);
        std::string body;
        for (const std::string& l : zvtest::splitLines(pem)) {
            // The BEGIN and END lines start with five dashes; what remains is the base64 body,
            // which is joined before decoding.
            if (l.rfind("-----", 0) != 0) {
                body += l;
            }
        }
        DataBuffer spki;
        ASSERT_TRUE(key.toPublicKeyDer_shortFmt(spki, log));
        EXPECT_EQ(zvtest::toHex(spki.getData(), spki.getSize()), zvtest::toHex(unbase64(body)));

        // The private key of the openssh-key-v1 file: the blob from the key type on.
        const std::string file = zvtest::TempDir::read(k);
        std::string b64;
        for (const std::string& l : zvtest::splitLines(file)) {
            if (l.rfind("-----", 0) != 0) {
                b64 += l;
            }
        }
        DataBuffer all;
        fill(all, unbase64(b64));
        uint32_t pos = 15;  // "openssh-key-v1" and its NUL
        StringBuffer s;
        DataBuffer skip;
        uint32_t count = 0;
        ASSERT_TRUE(SshMessage::parseString(all, pos, s));  // cipher "none"
        ASSERT_TRUE(SshMessage::parseString(all, pos, s));  // kdf
        // This field holds the KDF options, which are empty without a passphrase. After it come
        // the number of keys, the public blob and the private section, and each must be stepped
        // over to reach the next.
        ASSERT_TRUE(SshMessage::parseBinaryString(all, pos, skip, log));
        ASSERT_TRUE(SshMessage::parseUint32(all, pos, count));
        ASSERT_TRUE(SshMessage::parseBinaryString(all, pos, skip, log));
        DataBuffer section;
        ASSERT_TRUE(SshMessage::parseBinaryString(all, pos, section, log));
        DataBuffer blob;
        // The private section opens with two equal 32-bit check values, 8 bytes in all, and the
        // key type string follows. The comment and padding after the scalar stay in the blob, so
        // the loader has to accept trailing bytes.
        ASSERT_TRUE(blob.append(section.getData() + 8, section.getSize() - 8));
        _zvEccKey priv;
        ASSERT_TRUE(priv.loadPrivateFromPuttySsh(pub.keyType.c_str(), pub.point, blob, log));
        // The loader itself sets this flag on the caller's buffer, which is why the blob is passed
        // as a modifiable object.
        EXPECT_TRUE(blob.m_secure);
        EXPECT_EQ(priv.m_keyType, 1);
        EXPECT_EQ(pointHex(priv), pointHex(key));
        EXPECT_EQ(computedPointHex(priv), pointHex(key));
    }
}

// Both an unencrypted and an encrypted file are made for each size. The encrypted one is decrypted
// by Python first, so the loader is given plain bytes in both cases, with and without leftover
// padding.
TEST(EccKeyForms, PuttygenPrivateBlobs) {
    if (!zvtest::haveCommand("puttygen")) {
        GTEST_SKIP() << "puttygen missing";
    }
    zvtest::TempDir dir;
    // puttygen reads the new passphrase from a file, and an empty file means no encryption. The
    // content of "pw" must stay the same as the password in the Python script below.
    dir.write("empty", "");
    dir.write("pw", "secret");
    for (const char* bits : {"256", "384", "521"}) {
        for (bool encrypted : {false, true}) {
            SCOPED_TRACE(std::string(bits) + (encrypted ? " encrypted" : ""));
            const std::string ppk = dir.file(std::string("k") + bits + (encrypted ? "e" : ""));
            bool ok = false;
            // Version 2 is asked for because its key derivation is the SHA-1 scheme the script
            // computes; version 3 files derive the key with Argon2.
            zvtest::runCommand("puttygen -q -t ecdsa -b " + std::string(bits) + " -o " + ppk +
                                   " --ppk-param version=2 --new-passphrase " +
                                   dir.file(encrypted ? "pw" : "empty") + " </dev/null",
                               &ok);
            ASSERT_TRUE(ok);
            const std::string text = zvtest::TempDir::read(ppk);
            SshPublic pub;
            parsePublicBlob(ppkSection(text, "Public-Lines"), pub);
            Bytes priv = ppkSection(text, "Private-Lines");
            if (encrypted) {
                // AES-256-CBC, key SHA-1(0,0,0,0, pw) || SHA-1(0,0,0,1, pw), zero IV; the
                // padding stays.
                const std::string hex = zvtest::runPython(
                    "import hashlib\n"
                    "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                    "pw = b'secret'\n"
                    "key = (hashlib.sha1(b'\\0\\0\\0\\0' + pw).digest() +\n"
                    "       hashlib.sha1(b'\\0\\0\\0\\1' + pw).digest())[:32]\n"
                    "d = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()\n"
                    "print((d.update(bytes.fromhex('" + zvtest::toHex(priv) +
                        "')) + d.finalize()).hex())\n",
                    &ok);
                ASSERT_TRUE(ok);
                priv = zvtest::fromHex(zvtest::splitLines(hex).at(0));
                // Whole cipher blocks remain because no padding was removed. A P-256 scalar takes
                // 4 + 32 or 4 + 33 bytes and is padded to 48, so 12 or 11 extra bytes follow it.
                // The loader must go by the length prefix and not by the buffer's size.
                EXPECT_EQ(priv.size() % 16, 0u);
            }
            DataBuffer blob;
            fill(blob, priv);
            zvtest::RecordingLog log;
            _zvEccKey key;
            ASSERT_TRUE(key.loadPrivateFromPuttySsh(pub.curve.c_str(), pub.point, blob, log))
                << log.text();
            EXPECT_EQ(key.m_keyType, 1);
            // The scalar from the private section must produce the point that came from the public
            // section, which ties the two halves of the file together.
            EXPECT_EQ(computedPointHex(key), pointHex(key));
            EXPECT_EQ(pointHex(key), zvtest::toHex(pub.point.getData(), pub.point.getSize()));
        }
    }
}

TEST(EccKeyForms, PrivateBlobRefusals) {
    zavora::LogNull quiet;
    _zvEccKey ref;
    ASSERT_TRUE(ref.generateNewKey_ecc("secp256r1", rng(), quiet));
    DataBuffer point;
    ASSERT_TRUE(ref.exportPublicPoint(point, quiet));
    const Bytes d = ectest::fixedBytes(ref.m_scalar, 32);
    // The length prefix is four bytes, big-endian, and just the lowest is filled in. It is
    // therefore right for parts up to 255 bytes; the longest used here is the 65-byte point.
    auto sshString = [](const Bytes& b) {
        Bytes out = {0, 0, 0, static_cast<uint8_t>(b.size())};
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    // The finished blob holds type, curve, point and scalar, each with its 4-byte length: 23 + 12
    // + 69 + 36 = 140 bytes for P-256.
    Bytes openssh = sshString(zvtest::bytesOf("ecdsa-sha2-nistp256"));
    for (const Bytes& part : {zvtest::bytesOf("nistp256"),
                              Bytes(point.getData(), point.getData() + point.getSize()), d}) {
        const Bytes s = sshString(part);
        openssh.insert(openssh.end(), s.begin(), s.end());
    }
    struct Case {
        const char* what;
        Bytes blob;
        bool ok;
        const char* error;
    };
    // A P-256 scalar takes 32 bytes, or 33 with a leading zero for the sign, so 34 is the first
    // length that cannot fit. The prefix itself is correct, which leaves the size as the reason
    // for refusal.
    Bytes scalar34 = sshString(Bytes(34, 0x01));
    // The cut blob still announces 32 scalar bytes but has 31 left. In the last row the name's
    // length becomes 00 00 ff 13, which is 65299 and far past the end of the 140 bytes, so the
    // reader must check the length before using it.
    const Case cases[] = {
        {"OpenSSH layout", openssh, true, nullptr},
        {"PuTTY scalar", sshString(d), true, nullptr},
        {"56 bytes", Bytes(56, 0x00), false, "error: Unrecognized private key blob format."},
        {"scalar too long for the curve", scalar34, false,
         "error: Unrecognized private key blob format."},
        {"OpenSSH layout cut in the scalar", Bytes(openssh.begin(), openssh.end() - 1), false,
         "error: no private key within ecdsa private key blob"},
        {"OpenSSH layout with a huge name", [&] {
             Bytes b = openssh;
             b[2] = 0xff;
             return b;
         }(), false, "error: no long curve name"},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        DataBuffer blob;
        fill(blob, c.blob);
        EXPECT_EQ(key.loadPrivateFromPuttySsh("nistp256", point, blob, log), c.ok)
            << c.what << "\n" << log.text();
        if (c.ok) {
            EXPECT_EQ(key.m_scalar.compareMagnitude(ref.m_scalar), 0) << c.what;
        } else {
            EXPECT_TRUE(has(log, c.error)) << c.what << "\n" << log.text();
            // As with the JWKs, a refused blob must not leave part of a scalar in the key.
            EXPECT_TRUE(key.m_scalar.isZero());
            // Private material never reaches the log.
            EXPECT_EQ(log.text().find(zvtest::toHex(d).substr(0, 16)), std::string::npos);
        }
    }
    // The caller's point must read.
    zvtest::RecordingLog log;
    _zvEccKey key;
    DataBuffer blob;
    // The blob is the PuTTY layout that was accepted above, so the malformed three-byte point is
    // the one thing left to refuse.
    fill(blob, sshString(d));
    DataBuffer bad;
    fill(bad, {2, 1, 2});
    EXPECT_FALSE(key.loadPrivateFromPuttySsh("nistp256", bad, blob, log));
    EXPECT_TRUE(has(log, "error: Failed to load ECC point")) << log.text();
}
