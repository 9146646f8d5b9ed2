// Key loading and format detection: openssl's DER forms of RSA, DSA and EC keys (PKCS #1, the
// OpenSSL DSA sequence, SEC 1, PKCS #8, SubjectPublicKeyInfo, RSAPublicKey) as base64 text
// through loadAnyString and as bytes through ClsPrivateKey, JWKs and raw EC points and
// scalars written by python, XML key values, and the SSH forms of the same keys (ssh-keygen's
// .pub line and RFC 4716 export, puttygen's file) load as the right kind with the numbers
// python3-cryptography reads from the PEM. Then the detection's edge cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshKeyTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using sshkeytest::keyNumbers;
using sshkeytest::pythonKeyNumbers;
using sshkeytest::run;
using zavora::_zvPublicKey;
using zavora::ClsPrivateKey;
using zavora::DataBuffer;
using zavora::StringBuffer;
using zavora::XString;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Takes the length from the string, so DER bytes of zero pass through whole. The checks are EXPECT
// and not ASSERT because a function with a return value can't use ASSERT; after a failure the
// caller still gets a string and goes on.
std::string b64(const std::string& bytes) {
    DataBuffer db;
    EXPECT_TRUE(db.append(bytes.data(), static_cast<uint32_t>(bytes.size())));
    StringBuffer out;
    EXPECT_TRUE(db.encodeDb("base64", out));
    return out.getString();
}

// The flag stays true in every call here, also for texts that hold only a public key. Those must
// load all the same, so callers tell the two apart afterwards through isPrivateKey.
bool loadString(_zvPublicKey& key, const std::string& text, zavora::LogBase& log,
                bool wantPrivate = true) {
    XString t;
    (void)t.appendUtf8N(text.data(), static_cast<uint32_t>(text.size()));
    return key.loadAnyString(wantPrivate, t, log);
}

// The private key of a ClsPrivateKey loaded from the bytes, as numbers ("" on failure).
std::string privateKeyObjectNumbers(const std::string& bytes, const std::string& password = "") {
    // The object is reference counted and is given back by decRefCountChecked at the end. Both
    // outcomes of the load must reach that call, so nothing between the two may return early.
    ClsPrivateKey* obj = ClsPrivateKey::createNewCls();
    EXPECT_NE(obj, nullptr);
    DataBuffer db;
    EXPECT_TRUE(db.append(bytes.data(), static_cast<uint32_t>(bytes.size())));
    XString pw;
    (void)pw.appendUtf8(password.c_str());
    zvtest::RecordingLog log;
    std::string out;
    if (obj->loadPrivateKey(db, pw, log)) {
        // The numbers are copied into a string while the object still lives, since m_key goes with
        // it when the reference is dropped.
        out = keyNumbers(obj->m_key, true);
    } else {
        // Records the loader's log as a failure at once. The empty result then fails the caller's
        // comparison too, which shows which key and form it was.
        ADD_FAILURE() << log.text();
    }
    obj->decRefCountChecked();
    return out;
}

// The name picks where the key comes from in keyPem, and the flags pick which forms the tests try.
// With both flags false the key is DSA.
struct SourceKey {
    const char* name;
    bool rsa;
    bool ec;
};
constexpr SourceKey kKeys[] = {{"rsa", true, false},
                               {"dsa", false, false},
                               {"p256", false, true},
                               {"p384", false, true},
                               {"p521", false, true}};

// Each test gets a fixture object of its own, and so a temporary folder of its own. File names may
// therefore repeat between tests, but within one test a later write to the same name replaces the
// earlier file.
class OpensslKeyForms : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests of this fixture can
        // call openssl without asking again.
        if (!zvtest::haveCommand("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
    }
    // The key's PKCS #8 PEM in the temporary folder.
    std::string keyPem(const SourceKey& k) {
        const std::string f = dir.file(std::string(k.name) + ".pem");
        const std::string name = k.name;
        // RSA and DSA are copied from stored fixtures and have the same numbers in each run. The
        // EC keys are generated anew, so a failure there can depend on the random scalar of that
        // run.
        if (name == "rsa") {
            run(std::string("cp ") + zvtest::testDataDir() + "/crypto/rsakey/rsa1024.pkcs8.pem " +
                f);
        } else if (name == "dsa") {
            run(std::string("cp ") + zvtest::testDataDir() +
                "/crypto/dsakey/dsa1024_160.pkcs8.pem " + f);
        } else {
            // A name other than p256 or p384 ends up as P-521. A new entry in kKeys that is not
            // RSA, DSA or one of these curves needs a branch of its own here.
            const std::string curve = name == "p256" ? "P-256" : name == "p384" ? "P-384" : "P-521";
            run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + f);
        }
        return f;
    }
    // The args start with the openssl subcommand, such as "pkey -pubout"; input, format and output
    // are added behind them. Each call writes the same out.der, so the bytes are read back before
    // the next form is made.
    std::string der(const std::string& pem, const std::string& args) {
        const std::string out = dir.file("out.der");
        run("openssl " + args + " -in " + pem + " -outform DER -out " + out);
        return zvtest::TempDir::read(out);
    }

    zvtest::TempDir dir;
};

TEST_F(OpensslKeyForms, DerFormsLoadAsTheRightKind) {
    for (const SourceKey& k : kKeys) {
        SCOPED_TRACE(k.name);
        const std::string pem = keyPem(k);
        const std::string priv = pythonKeyNumbers(pem, true);
        // For DSA and EC the private value is the last field, so cutting at the last space leaves
        // the public numbers. RSA has more than one private field and is cut differently below.
        const std::string pub = priv.substr(0, priv.rfind(' '));
        std::string pubOnly = pub;
        // The search starts at index 4 to pass over the kind word and its space. In "rsa n e d p
        // q" the first find stops at the space after n, the second at the one after e, and "rsa n
        // e" remains.
        if (k.rsa) {
            // The RSA numbers are n e d p q: the public part is the first three fields.
            pubOnly = priv.substr(0, priv.find(' ', priv.find(' ', 4) + 1));
        }
        struct Form {
            const char* what;
            std::string args;
            bool isPrivate;
        };
        // The word traditional gives a different structure for each kind: PKCS #1 for RSA, the
        // plain DSA sequence for DSA and SEC 1 for EC. The other two wrap the key together with an
        // algorithm identifier.
        std::vector<Form> forms = {
            {"traditional", "pkey -traditional", true},
            {"pkcs8", "pkcs8 -topk8 -nocrypt", true},
            {"spki", "pkey -pubout", false},
        };
        // Only RSA has a bare public structure with no algorithm identifier around it, so the
        // loader has to know it by its shape.
        if (k.rsa) {
            forms.push_back({"RSAPublicKey", "rsa -RSAPublicKey_out", false});
        }
        for (const Form& f : forms) {
            SCOPED_TRACE(f.what);
            const std::string bytes = der(pem, f.args);
            // A new key and log for each form, so that neither the numbers nor the log lines of an
            // earlier load can make a check pass.
            _zvPublicKey key;
            zvtest::RecordingLog log;
            ASSERT_TRUE(loadString(key, b64(bytes), log)) << log.text();
            EXPECT_EQ(key.isPrivateKey(), f.isPrivate);
            // Which numbers are compared follows the form: a public form is held against the
            // public fields only, because the private ones are not in its bytes.
            EXPECT_EQ(keyNumbers(key, f.isPrivate), f.isPrivate ? priv : pubOnly);
            // The logged size is that of the DER before encoding, which shows that the base64 text
            // was decoded to the full number of bytes.
            EXPECT_TRUE(contains(log.text(), "data: szDer = " + std::to_string(bytes.size())));
            if (f.isPrivate) {
                // The same key goes through ClsPrivateKey twice, once as DER bytes and once as
                // base64 text in the same buffer, so that loader has to detect the text form by
                // itself.
                EXPECT_EQ(privateKeyObjectNumbers(bytes), priv);
                EXPECT_EQ(privateKeyObjectNumbers(b64(bytes)), priv);
            }
        }
    }
}

TEST_F(OpensslKeyForms, JwkXmlAndRawEcFormsLoad) {
    for (const SourceKey& k : kKeys) {
        SCOPED_TRACE(k.name);
        const std::string pem = keyPem(k);
        const std::string priv = pythonKeyNumbers(pem, true);
        // Our own XML of the key, read back through both entry points.
        _zvPublicKey loaded;
        zavora::LogNull quiet;
        // The XML is written from a key that came in as PKCS #8. The numbers read back are
        // compared with python's and not with those of the loaded key, so an error made alike by
        // writer and reader would still show.
        ASSERT_TRUE(loadString(loaded, b64(der(pem, "pkcs8 -topk8 -nocrypt")), quiet));
        StringBuffer xml;
        ASSERT_TRUE(loaded.toPrivKeyXml(xml, quiet));
        _zvPublicKey fromXml;
        ASSERT_TRUE(loadString(fromXml, xml.getString(), quiet));
        EXPECT_EQ(keyNumbers(fromXml, true), priv);
        EXPECT_EQ(privateKeyObjectNumbers(xml.getString()), priv);
        // DSA ends here, since the python program below writes JWKs for RSA and EC only: it takes
        // any key whose private numbers have no p as EC.
        if (!k.rsa && !k.ec) {
            continue;
        }
        // python's JWK (RFC 7518 members) and, for EC, the raw point and scalar.
        const std::string program =
            "import base64, json\n"
            "from cryptography.hazmat.primitives import serialization as s\n"
            "k = s.load_pem_private_key(open('" +
            pem +
            "', 'rb').read(), None)\n"
            "u = lambda v, n=None: base64.urlsafe_b64encode(v.to_bytes(n or (v.bit_length() + 7)"
            " // 8, 'big')).rstrip(b'=').decode()\n"
            "n = k.private_numbers()\n"
            "if hasattr(n, 'p'):\n"
            "    pn = n.public_numbers\n"
            "    j = {'kty': 'RSA', 'n': u(pn.n), 'e': u(pn.e), 'd': u(n.d), 'p': u(n.p), 'q': "
            "u(n.q),"
            " 'dp': u(n.dmp1), 'dq': u(n.dmq1), 'qi': u(n.iqmp)}\n"
            "    print(json.dumps(j))\n"
            "else:\n"
            "    size = (k.curve.key_size + 7) // 8\n"
            "    crv = {256: 'P-256', 384: 'P-384', 521: 'P-521'}[k.curve.key_size]\n"
            "    pn = n.public_numbers\n"
            "    j = {'kty': 'EC', 'crv': crv, 'x': u(pn.x, size), 'y': u(pn.y, size),"
            " 'd': u(n.private_value, size)}\n"
            "    print(json.dumps(j))\n"
            "    pt = k.public_key().public_bytes(s.Encoding.X962, "
            "s.PublicFormat.UncompressedPoint)\n"
            "    print(base64.b64encode(pt).decode())\n"
            "    print(n.private_value.to_bytes(size, 'big').hex())\n";
        // json.dumps writes no line breaks, so each printed item is one line: the JWK first, then
        // for EC the base64 point and the scalar in hex. EC values are padded to the curve's full
        // size, 66 bytes for P-521, so leading zeros survive.
        bool ok = false;
        const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(program, &ok));
        // Stops the test when python failed or printed nothing, because lines[0] is read next.
        ASSERT_TRUE(ok && !lines.empty());
        _zvPublicKey fromJwk;
        zvtest::RecordingLog log;
        ASSERT_TRUE(loadString(fromJwk, lines[0], log)) << log.text();
        EXPECT_EQ(keyNumbers(fromJwk, true), priv);
        EXPECT_EQ(privateKeyObjectNumbers(lines[0]), priv);
        // For RSA the program prints the JWK alone, so there is no second or third line to read.
        if (!k.ec) {
            continue;
        }
        ASSERT_EQ(lines.size(), 3u);
        _zvPublicKey point;
        // The point is 04 X Y at full width, which makes 65, 97 or 133 bytes for the three curves.
        // It comes as base64 text like the DER forms, but has no ASN.1 around it.
        ASSERT_TRUE(loadString(point, lines[1], quiet));
        EXPECT_FALSE(point.isPrivateKey());
        EXPECT_EQ(keyNumbers(point, false), priv.substr(0, priv.rfind(' ')));
        // The scalar alone: 32 bytes by the 32-byte rule, 48 and 66 by their lengths (also
        // when the random bytes happen to read as DER).
        const zvtest::Bytes scalar = zvtest::fromHex(lines[2]);
        DataBuffer sdb;
        ASSERT_TRUE(sdb.append(scalar.data(), static_cast<uint32_t>(scalar.size())));
        _zvPublicKey fromScalar;
        // The password stays empty because for 32 bytes it has a say in the curve, and here P-256
        // is wanted.
        XString pw;
        zvtest::RecordingLog slog;
        ASSERT_TRUE(fromScalar.loadAnyDerPw(sdb, pw, slog)) << slog.text();
        // The expected numbers include the public point, while the input holds only the scalar.
        // They can match only if the point was computed from the scalar on the right curve.
        EXPECT_EQ(keyNumbers(fromScalar, true), priv);
    }
}

// A 48-byte P-384 scalar whose bytes are a whole DER OCTET STRING, and a
// 66-byte P-521 one that opens a SEQUENCE: neither is a key in DER, so both
// load as raw scalars.
TEST(RawEcScalar, BytesThatReadAsDerStillLoadAsAScalar) {
    // The length bytes are chosen to fit or nearly fit. 04 2e announces 46 bytes and 46 follow, 48
    // in all; 30 40 announces 64 and 64 follow, 66 in all; 01 41 announces 65 but only 64 follow.
    for (const std::string& hex : {"042e" + std::string(92, '1'), "0141" + std::string(128, '2'),
                                   "3040" + std::string(128, '3')}) {
        SCOPED_TRACE(hex.substr(0, 4));
        const zvtest::Bytes scalar = zvtest::fromHex(hex);
        DataBuffer db;
        ASSERT_TRUE(db.append(scalar.data(), static_cast<uint32_t>(scalar.size())));
        _zvPublicKey key;
        XString pw;
        zvtest::RecordingLog log;
        ASSERT_TRUE(key.loadAnyDerPw(db, pw, log)) << log.text();
        EXPECT_TRUE(key.isEcc());
        EXPECT_TRUE(key.isPrivateKey());
        // 66 bytes give 66 * 8 = 528, not the 521 bits of the curve.
        EXPECT_EQ(key.getBitLength(), scalar.size() == 48 ? 384 : 528);  // whole bytes
    }
}

TEST_F(OpensslKeyForms, SshFormsOfTheSameKeysLoad) {
    // SetUp has asked for openssl only, so the two further tools are checked here.
    if (!zvtest::haveCommand("ssh-keygen") || !zvtest::haveCommand("puttygen")) {
        GTEST_SKIP() << "ssh-keygen or puttygen is not installed";
    }
    for (const SourceKey& k : kKeys) {
        SCOPED_TRACE(k.name);
        const std::string pem = keyPem(k);
        // ssh-keygen reads the traditional PEM with owner-only permissions.
        const std::string trad = dir.file(std::string(k.name) + ".trad");
        run("openssl pkey -traditional -in " + pem + " -out " + trad + " && chmod 600 " + trad);
        const std::string priv = pythonKeyNumbers(pem, true);
        std::string pub = priv.substr(0, priv.rfind(' '));
        if (k.rsa) {
            pub = priv.substr(0, priv.find(' ', priv.find(' ', 4) + 1));
        }
        // The public line is derived from the private file and then saved, because the RFC 4716
        // export takes its input from a file.
        const std::string line = run("ssh-keygen -y -f " + trad);
        const std::string pubFile = dir.write("k.pub", line);
        const std::string rfc = run("ssh-keygen -e -m RFC4716 -f " + pubFile);
        // Both texts hold the same public key, so one set of expected numbers serves for the two.
        for (const std::string& text : {line, rfc}) {
            _zvPublicKey key;
            zvtest::RecordingLog log;
            ASSERT_TRUE(loadString(key, text, log)) << log.text();
            EXPECT_FALSE(key.isPrivateKey());
            EXPECT_EQ(keyNumbers(key, false), pub);
        }
        const std::string ppk = dir.file("k.ppk");
        // The empty passphrase file keeps puttygen from prompting and leaves the key unencrypted,
        // which is why it loads below with the default empty password.
        run("puttygen " + trad +
            " -O private --ppk-param version=2 --new-passphrase /dev/null -o " + ppk);
        EXPECT_EQ(privateKeyObjectNumbers(zvtest::TempDir::read(ppk)), priv);
    }
    // Ed25519 stands outside the loop because keyPem has no case for it. ssh-keygen writes the
    // private file and, beside it, the .pub line that is loaded here.
    const std::string ed = dir.file("ed");
    run("ssh-keygen -q -t ed25519 -N '' -f " + ed);
    _zvPublicKey key;
    zvtest::RecordingLog log;
    ASSERT_TRUE(loadString(key, zvtest::TempDir::read(ed + ".pub"), log)) << log.text();
    ASSERT_NE(key.getEd25519Key(), nullptr);
    // Python reads the private file but is asked for the public numbers, so the .pub line is
    // checked against the key it was made from.
    EXPECT_EQ(keyNumbers(key, false), pythonKeyNumbers(ed, false));
}

// ---- Detection edge cases ----

// DER of a SEQUENCE of the given INTEGER values (each one byte).
std::string intSequence(const std::vector<uint8_t>& values) {
    // Each value takes three bytes, 02 01 and itself, so {0, 1, 2, 3, 4} gives 30 0f and 15 bytes
    // of body. The length is a single byte in short form, which holds up to 127 bytes of body, or
    // 42 values.
    std::string body;
    for (uint8_t v : values) {
        body += std::string("\x02\x01", 2) + static_cast<char>(v);
    }
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

TEST(KeyDetection, ShapesAndRefusals) {
    const std::string rsaPkcs1 =
        zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/rsakey/rsa1024.pkcs1.der");
    const std::string rsaPub =
        zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/rsakey/rsa1024.rsapub.der");
    const std::string jwk =
        zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/rsakey/rsa1024.jwk");
    ASSERT_FALSE(rsaPkcs1.empty());
    // Adds a member whose text is the word that marks XML key values. The input is still JSON, so
    // detection must not go by finding that word somewhere in the text.
    std::string jwkWithWord = jwk;
    jwkWithWord.insert(jwkWithWord.find('{') + 1, "\"note\": \"KeyValue\", ");
    // RFC 8410's example Ed25519 PrivateKeyInfo.
    const zvtest::Bytes ed25519Pkcs8 = zvtest::fromHex(
        "302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44"
        "75"
        "5842");
    const std::string ed8(ed25519Pkcs8.begin(), ed25519Pkcs8.end());
    // A P-256 point: the generator, 04 X Y.
    const zvtest::Bytes g = zvtest::fromHex(
        "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a"
        "7c"
        "0f9e162bce33576b315ececbb6406837bf51f5");
    std::string point(g.begin(), g.end());
    // Has the same 65 bytes except for the first, so a loader that went by the length alone would
    // take it for a point.
    std::string notPoint = point;
    notPoint[0] = 0x05;

    struct Case {
        const char* what;
        std::string text;
        int kind;  // 1 RSA, 2 DSA, 3 EC, 0 none
        bool isPrivate;
        const char* logged;
        // Has two meanings. For a case that loads, this text must be absent from the log; for a
        // refused one (kind 0) it is a second text that must be present.
        const char* notLogged;
    };
    // Five INTEGERs starting with 0 are close to two known shapes but fit neither: the DSA
    // sequence has six and an RSA private key nine. The OKP and Ed25519 rows are well formed but
    // of a kind these loaders refuse.
    const Case cases[] = {
        {"PKCS #1 private", b64(rsaPkcs1), 1, true, nullptr, nullptr},
        {"python's RSAKeyValue",
         zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/rsakey/rsa1024.xml"), 1, true,
         "enter: loadAnyXml", nullptr},
        {"two INTEGERs: RSA public", b64(rsaPub), 1, false, nullptr, nullptr},
        {"JWK with the word KeyValue", jwkWithWord, 1, true, "enter: loadAnyJwk", "loadAnyXml"},
        {"JWK of kty OKP", "{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"AAAA\"}", 0, false,
         "enter: loadAnyJwk", nullptr},
        {"JWK without kty member", "{\"kty\" : 1}", 0, false, nullptr, nullptr},
        {"raw P-256 point", b64(point), 3, false, "enter: loadEccPublicRaw",
         "Invalid ASN.1 for public/private key"},
        {"65 bytes not starting 04", b64(notPoint), 0, false, "enter: loadAnyDer", nullptr},
        {"RFC 8410 Ed25519 key", b64(ed8), 0, false, "data: oid = 1.3.101.112",
         "error: Unrecognized PKCS8 OID."},
        {"SEQUENCE of five INTEGERs starting 0", b64(intSequence({0, 1, 2, 3, 4})), 0, false,
         "error: Invalid ASN.1 for public/private key", nullptr},
        {"unknown XML", "<PublicKeyThing/>", 0, false, "error: Unrecognized key XML.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _zvPublicKey key;
        zvtest::RecordingLog log;
        const bool ok = loadString(key, c.text, log);
        EXPECT_EQ(ok, c.kind != 0) << log.text();
        EXPECT_EQ(key.isRsa(), c.kind == 1);
        // No row has kind 2, so in this table the check makes sure that nothing is mistaken for
        // DSA.
        EXPECT_EQ(key.isDsa(), c.kind == 2);
        EXPECT_EQ(key.isEcc(), c.kind == 3);
        if (c.kind != 0) {
            EXPECT_EQ(key.isPrivateKey(), c.isPrivate);
        } else {
            // A refused input must leave the key empty, with no part of it filled in on the way to
            // the error.
            EXPECT_TRUE(key.isEmpty());
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(contains(log.text(), c.logged)) << log.text();
        }
        if (c.notLogged != nullptr && c.kind != 0) {
            EXPECT_FALSE(contains(log.text(), c.notLogged)) << log.text();
        }
        if (c.notLogged != nullptr && c.kind == 0) {
            EXPECT_TRUE(contains(log.text(), c.notLogged)) << log.text();
        }
    }
}

TEST(KeyDetection, ThirtyTwoBytesAreAlwaysARawScalar) {
    // 32 bytes that decode as DER (an OCTET STRING of 30 bytes) are still a P-256 scalar, and a
    // secp256k1 one under the password "bitcoin".
    std::string bytes = std::string("\x04\x1e", 2) + std::string(30, '\x11');
    DataBuffer db;
    ASSERT_TRUE(db.append(bytes.data(), 32));
    for (const char* pw : {"", "Bitcoin", "SECP256K1"}) {
        SCOPED_TRACE(pw);
        _zvPublicKey key;
        XString password;
        (void)password.appendUtf8(pw);
        zvtest::RecordingLog log;
        ASSERT_TRUE(key.loadAnyDerPw(db, password, log)) << log.text();
        ASSERT_TRUE(key.isEcc());
        EXPECT_TRUE(key.isPrivateKey());
        // The ASN.1 decoder must not even be entered. This shows that the length is looked at
        // first, and not that DER was tried and given up.
        EXPECT_FALSE(contains(log.text(), "DecodeToAsn"));
    }
}

TEST(KeyDetection, DsaSequenceAndSec1ShapesThroughDer) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    zvtest::TempDir dir;
    // The -w0 option turns off line wrapping, so the DER arrives as one base64 line. Without it
    // the loader would get text with line breaks in it.
    const std::string dsa = run(std::string("openssl dsa -in ") + zvtest::testDataDir() +
                                "/crypto/dsakey/dsa1024_160.pkcs8.pem -outform DER | base64 -w0");
    // Here -noout leaves out the separate curve parameters, so the pipe carries only the key, and
    // -no_public drops the optional public point from it.
    const std::string ec =
        run("openssl ecparam -genkey -name prime256v1 -noout -outform DER "
            "| openssl ec -inform DER -no_public -outform DER "
            "| base64 -w0");
    _zvPublicKey key;
    zvtest::RecordingLog log;
    ASSERT_TRUE(loadString(key, dsa, log)) << log.text();
    EXPECT_TRUE(key.isDsa() && key.isPrivateKey());
    // SEC 1 without the public key: three children whose first INTEGER is 1.
    _zvPublicKey eckey;
    zvtest::RecordingLog elog;
    ASSERT_TRUE(loadString(eckey, ec, elog)) << elog.text();
    EXPECT_TRUE(eckey.isEcc() && eckey.isPrivateKey());
}

TEST(KeyDetection, PemBlocksGoToTheirLoaders) {
    // What the PEM container hands over: decoded bodies with their labels.
    struct Case {
        const char* label;
        std::string file;
        // True when the file is PEM text whose body must be decoded first; false when its bytes
        // are already the DER that a decoded block would hold.
        bool pem;
        const char* password;
        int kind;  // 1 RSA, 3 EC, 5 Ed25519, 0 refused
        bool isPrivate;
    };
    const std::string data = zvtest::testDataDir() + "/crypto/";
    // The CERTIFICATE row hands over the very bytes that load under PUBLIC KEY, so its refusal can
    // only come from the label.
    const Case cases[] = {
        {"OPENSSH PRIVATE KEY", data + "sshkeys/ed25519_ctr", true, "fixture", 5, true},
        {"OPENSSH PRIVATE KEY", data + "sshkeys/ecdsa256", true, "", 3, true},
        {"RSA PRIVATE KEY", data + "rsakey/rsa1024.pkcs1.der", false, "", 1, true},
        {"PRIVATE KEY", data + "rsakey/rsa1024.pkcs8.der", false, "", 1, true},
        {"PUBLIC KEY", data + "rsakey/rsa1024.spki.der", false, "", 1, false},
        {"RSA PUBLIC KEY", data + "rsakey/rsa1024.rsapub.der", false, "", 1, false},
        {"CERTIFICATE", data + "rsakey/rsa1024.spki.der", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DataBuffer body;
        if (c.pem) {
            ASSERT_TRUE(sshkeytest::pemBody(zvtest::TempDir::read(c.file), body));
        } else {
            const std::string s = zvtest::TempDir::read(c.file);
            ASSERT_TRUE(body.append(s.data(), static_cast<uint32_t>(s.size())));
        }
        XString pw;
        (void)pw.appendUtf8(c.password);
        _zvPublicKey key;
        zvtest::RecordingLog log;
        // EXPECT lets the test go on after a refusal, so the three kind checks below also run for
        // kind 0, where each must come out false.
        EXPECT_EQ(key.loadPemBlock(c.label, body, pw, log), c.kind != 0) << log.text();
        EXPECT_EQ(key.isRsa(), c.kind == 1);
        EXPECT_EQ(key.isEcc(), c.kind == 3);
        EXPECT_EQ(key.getEd25519Key() != nullptr, c.kind == 5);
        if (c.kind != 0) {
            EXPECT_EQ(key.isPrivateKey(), c.isPrivate);
        }
    }
}

}  // namespace
