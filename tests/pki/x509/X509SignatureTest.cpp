// Certificate signature checks: certificates signed by openssl with each
// algorithm verify with their issuer exactly when `openssl verify` says so
// and fail with one signature bit flipped; forged PKCS #1 v1.5 blocks under
// an exponent-3 key (built in python with the test key) are refused; MD5,
// mismatched and unknown algorithms are refused by name; an RSASSA-PSS
// signature must use the hash, MGF1 hash and salt length its parameters name.
//
// The per-algorithm public-key operations may not be built yet: a check
// that reports "... verification is not available." still has to reach the
// operation of its algorithm, and its verdict is then waited for (skipped).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log/LogNull.h"
#include "pki/x509/X509TestUtil.h"
#include "support/TempDir.h"

using zavora::LogNull;
using zvtest::Bytes;
using zvtest::CertRef;

namespace {

// A true result means the check stopped for want of its public-key operation, so its false return
// says nothing about the signature. Callers look here before they judge the verdict.
bool notAvailable(const zvtest::RecordingLog& log) {
    return log.text().find("verification is not available.") != std::string::npos;
}

// The "error: " in front pins the start of the message. Without it "DSA signature verification is
// not available." would also be found inside the ECDSA message, and a check that reached the wrong
// operation would pass. The end is not pinned, so text may follow the message.
bool hasError(const zvtest::RecordingLog& log, const std::string& message) {
    return log.text().find("error: " + message) != std::string::npos;
}

// The "NAME<TAB>HEX" lines of a python script's output, as names and bytes.
std::vector<std::pair<std::string, Bytes>> namedHexLines(const std::string& out) {
    std::vector<std::pair<std::string, Bytes>> rows;
    for (const std::string& line : zvtest::splitLines(out)) {
        const size_t tab = line.find('\t');
        // Lines without a tab are dropped silently, so callers compare the number of rows with the
        // number they expect. Rows keep the order in which the script printed them, and the PSS
        // test relies on that.
        if (tab != std::string::npos) {
            rows.emplace_back(line.substr(0, tab), zvtest::fromHex(line.substr(tab + 1)));
        }
    }
    return rows;
}

// The DER with one bit of its last byte (inside the signature) flipped.
Bytes flipLastBit(Bytes der) {
    // The signature BIT STRING is the last element of a certificate, so this changes neither a
    // length nor the signed part, and the result still loads. The parameter is a copy, which
    // leaves the caller's bytes intact; it must not be empty.
    der.back() ^= 0x01;
    return der;
}

// GoogleTest builds a new fixture for each test, so each one has its own directory, and file names
// such as leaf.csr in two tests do not collide.
class X509Signature : public ::testing::Test {
protected:
    std::string run(const std::string& cmd) { return zvtest::runIn(m_dir.path(), cmd); }
    zvtest::TempDir m_dir;
};

// Each row makes a key, a self-signed CA and a leaf signed by that CA, then compares our verdict
// on the leaf with the exit status of openssl. One leaf request serves all the rows, since the
// leaf's own key plays no part in checking the signature on it.
TEST_F(X509Signature, AgreesWithOpensslVerify) {
    struct Row {
        // Also the stem of the row's file names and part of the CA's common name, so it must be
        // unique and free of characters special to the shell.
        const char* name;
        const char* keyGen;    // writes <name>.key
        const char* signOpts;  // options of the signing commands
        const char* operation;  // the message of an operation not built yet
    };
    // The order matters: the other RSA and PSS rows copy rsa-sha1.key, so the row that generates
    // it has to come first.
    const Row rows[] = {
        {"rsa-sha1", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha1",
         "RSA signature verification is not available."},
        {"rsa-sha256", "cp rsa-sha1.key rsa-sha256.key", "-sha256",
         "RSA signature verification is not available."},
        {"rsa-sha384", "cp rsa-sha1.key rsa-sha384.key", "-sha384",
         "RSA signature verification is not available."},
        {"rsa-sha512", "cp rsa-sha1.key rsa-sha512.key", "-sha512",
         "RSA signature verification is not available."},
        {"pss-salt20", "cp rsa-sha1.key pss-salt20.key",
         "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20",
         "RSA-PSS signature verification is not available."},
        {"pss-salt32", "cp rsa-sha1.key pss-salt32.key",
         "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32",
         "RSA-PSS signature verification is not available."},
        // SHA-1, MGF1 with SHA-1 and salt 20 are written as an empty
        // parameters SEQUENCE.
        {"pss-defaults", "cp rsa-sha1.key pss-defaults.key",
         "-sha1 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20",
         "RSA-PSS signature verification is not available."},
        {"dsa", "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                "-out dsa.params && openssl genpkey -paramfile dsa.params",
         "-sha256", "DSA signature verification is not available."},
        {"p256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256",
         "ECDSA signature verification is not available."},
        {"p384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "-sha384",
         "ECDSA signature verification is not available."},
        {"p521", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521", "-sha512",
         "ECDSA signature verification is not available."},
    };
    (void)run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key && "
              "openssl req -new -key leaf.key -subj /CN=leaf -out leaf.csr");
    // Counts the rows whose operation gave a real answer; rows still waiting for theirs are left
    // out.
    int verdicts = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string n = r.name;
        // A "cp " command already names its target; any other gets " -out <name>.key" appended.
        // For dsa, which chains two commands, the option lands on the second, so the parameters go
        // to dsa.params and the key to dsa.key.
        const std::string keyGen(r.keyGen);
        (void)run(keyGen + (keyGen.rfind("cp ", 0) == 0 ? "" : " -out " + n + ".key") +
                  " && openssl req -x509 -new -key " + n + ".key " + r.signOpts +
                  " -subj '/CN=" + n + " CA' -days 2 -out " + n + "-ca.pem"
                  " && openssl x509 -req -in leaf.csr -CA " + n + "-ca.pem -CAkey " + n +
                  ".key " + r.signOpts + " -set_serial 2 -days 1 -out " + n + "-leaf.pem");
        // The reference verdict. Security level 0 keeps openssl from turning down SHA-1 signatures
        // and the 1024-bit DSA key for their strength, which would hide what it thinks of the
        // signature itself.
        bool opensslOk = false;
        (void)zvtest::runCommand("cd '" + m_dir.path() + "' && openssl verify -auth_level 0 "
                                 "-partial_chain -CAfile " + n + "-ca.pem " + n +
                                 "-leaf.pem >/dev/null 2>&1", &opensslOk);
        const Bytes caDer = zvtest::firstPemDer(m_dir.file(n + "-ca.pem"));
        const Bytes leafDer = zvtest::firstPemDer(m_dir.file(n + "-leaf.pem"));
        CertRef ca;
        CertRef leaf;
        CertRef flipped;
        ASSERT_TRUE(ca.load(caDer));
        ASSERT_TRUE(leaf.load(leafDer));
        // The damaged leaf must still load, because loading does not check the signature;
        // otherwise the refusal further down would prove nothing about verification.
        ASSERT_TRUE(flipped.load(flipLastBit(leafDer)));

        zvtest::RecordingLog log;
        const bool ok = leaf->verifyCertSignature(ca.get(), log);
        // Even without a verdict the row shows that the algorithm was recognised and led to the
        // right operation. The continue comes before the count, so such a row does not hold off
        // the skip at the end.
        if (notAvailable(log)) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(hasError(log, r.operation)) << log.text();
            continue;
        }
        ++verdicts;
        EXPECT_EQ(ok, opensslOk) << log.text();
        zvtest::RecordingLog selfLog;
        // With a null issuer the certificate is checked against its own key, which works here
        // because the CA is self-signed.
        EXPECT_TRUE(ca->verifyCertSignature(nullptr, selfLog)) << selfLog.text();
        zvtest::RecordingLog flippedLog;
        EXPECT_FALSE(flipped->verifyCertSignature(ca.get(), flippedLog));
        // Another authority's key does not verify the leaf.
        const std::string other = n == "p256" ? "p384" : "p256";
        // The other CA's file exists only once its own row has run, and an empty read means there
        // is no key to try yet. In the table's order this leaves p384 and p521, both tried against
        // p256-ca.pem.
        if (zvtest::TempDir::read(m_dir.file(other + "-ca.pem")).size() > 0) {
            CertRef otherCa;
            ASSERT_TRUE(otherCa.load(zvtest::firstPemDer(m_dir.file(other + "-ca.pem"))));
            LogNull quiet;
            EXPECT_FALSE(leaf->verifyCertSignature(otherCa.get(), quiet));
        }
    }
    // Without the skip, a run in which no row gave a verdict would show up as a plain pass.
    if (verdicts == 0) {
        GTEST_SKIP() << "the RSA, DSA and ECDSA operations are not built yet";
    }
}

// These refusals have to come from looking at the signature algorithm and the issuer's key type,
// before any public-key operation is attempted. The test therefore gives the same result whether
// or not those operations are built, and never skips.
TEST_F(X509Signature, AlgorithmsRefusedByName) {
    (void)run(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key && "
        "openssl req -x509 -new -key rsa.key -subj '/CN=RSA CA' -days 2 -out rsa-ca.pem && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
        "openssl req -x509 -new -key ec.key -subj '/CN=EC CA' -days 2 -out ec-ca.pem && "
        "openssl genpkey -algorithm ED25519 -out ed.key && "
        "openssl req -x509 -new -key ed.key -subj '/CN=Ed CA' -days 2 -out ed-ca.pem && "
        "openssl req -new -key ec.key -subj /CN=leaf -out leaf.csr && "
        "openssl x509 -req -in leaf.csr -CA rsa-ca.pem -CAkey rsa.key -md5 -set_serial 3 "
        "-days 1 -out md5-leaf.pem && "
        "openssl x509 -req -in leaf.csr -CA rsa-ca.pem -CAkey rsa.key -sha224 -set_serial 4 "
        "-days 1 -out sha224-leaf.pem && "
        "openssl x509 -req -in leaf.csr -CA ec-ca.pem -CAkey ec.key -sha256 -set_serial 5 "
        "-days 1 -out ec-leaf.pem");
    // The lambda returns void because a fatal GoogleTest assertion needs that. Such an assertion
    // leaves only the lambda, not the test around it.
    auto load = [&](CertRef& c, const std::string& file) {
        ASSERT_TRUE(c.load(zvtest::firstPemDer(m_dir.file(file)))) << file;
    };
    CertRef rsaCa, edCa, md5Leaf, sha224Leaf, ecLeaf;
    load(rsaCa, "rsa-ca.pem");
    load(edCa, "ed-ca.pem");
    load(md5Leaf, "md5-leaf.pem");
    load(sha224Leaf, "sha224-leaf.pem");
    load(ecLeaf, "ec-leaf.pem");
    struct Case {
        const char* what;
        // A reference, and the issuer below is a plain pointer, so the certificates declared above
        // must outlive the table. A null issuer means that none is passed.
        CertRef& cert;
        zavora::ZavoraX509* issuer;
        const char* message;
    };
    // One leaf, ecLeaf, gives three different messages depending on the issuer: an RSA key does
    // not fit its ECDSA signature, an Ed25519 key is of no known type, and with no issuer there is
    // no key to use, as the leaf is not self-issued.
    const Case cases[] = {
        {"md5WithRSAEncryption", md5Leaf, rsaCa.get(),
         "Unsupported certificate signature algorithm."},
        {"sha224WithRSAEncryption", sha224Leaf, rsaCa.get(),
         "Unsupported certificate signature algorithm."},
        {"ECDSA signature, RSA issuer key", ecLeaf, rsaCa.get(),
         "Unsupported certificate signature algorithm."},
        {"Ed25519 issuer key", ecLeaf, edCa.get(), "Unrecognized public key type."},
        {"self-issued Ed25519 root", edCa, nullptr, "Unrecognized public key type."},
        {"no issuer for a leaf", ecLeaf, nullptr,
         "Cannot verify certificate without issuer's public key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::RecordingLog log;
        EXPECT_FALSE(c.cert->verifyCertSignature(c.issuer, log));
        EXPECT_TRUE(hasError(log, c.message)) << log.text();
        // Shows that the refusal came before the public-key operation and not from its absence.
        EXPECT_FALSE(notAvailable(log)) << log.text();
        // A self-issued root such as the Ed25519 one must be refused outright, not waved through
        // with a note in the log that it is trusted.
        EXPECT_EQ(log.text().find("implicitly trusted"), std::string::npos);
    }
}

// Builds, from a self-signed sha256WithRSAEncryption certificate of an
// exponent-3 key, certificates whose signature opens to a forged block.
const char* const kForger = R"PY(
import hashlib, sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization

key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
cert = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
n = key.private_numbers().public_numbers.n
d = key.private_numbers().d
k = (n.bit_length() + 7) // 8

def der_len(b):
    if len(b) < 128:
        return bytes([len(b)])
    s = len(b).to_bytes((len(b).bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(s)]) + s

def tlv(tag, b):
    return bytes([tag]) + der_len(b) + b

SHA256 = bytes.fromhex('0609608648016503040201')
MD5 = bytes.fromhex('06082a864886f70d0205')
ALG = tlv(0x30, bytes.fromhex('06092a864886f70d01010b0500'))

def digest_info(oid, params, digest):
    return tlv(0x30, tlv(0x30, oid + params) + tlv(0x04, digest))

def sign_block(em):
    assert len(em) == k
    return pow(int.from_bytes(em, 'big'), d, n).to_bytes(k, 'big')

def pad(payload, trailing=b''):
    return b'\x00\x01' + b'\xff' * (k - 3 - len(payload) - len(trailing)) + b'\x00' + payload + trailing

def certificate(tbs, sig):
    return tlv(0x30, tbs + ALG + tlv(0x03, b'\x00' + sig))

tbs = cert.tbs_certificate_bytes
h = hashlib.sha256(tbs).digest()
out = {
    'good': pad(digest_info(SHA256, b'\x05\x00', h)),
    'trailing bytes': pad(digest_info(SHA256, b'\x05\x00', h), b'\x00' * 8),
    'garbage parameters': pad(digest_info(SHA256, tlv(0x04, b'\xde\xad\xbe\xef'), h)),
    'MD5 DigestInfo': pad(digest_info(MD5, b'\x05\x00', hashlib.md5(tbs).digest())),
}
for name, em in out.items():
    print(name + '\t' + certificate(tbs, sign_block(em)).hex())

# A to-be-signed part whose SHA-256 starts with a zero byte (the serial is
# changed until it does), signed with the digest lacking that byte.
marker = bytes.fromhex('02080102030405060708')
at = tbs.index(marker)
for i in range(1 << 16):
    t = tbs[:at + 6] + i.to_bytes(4, 'big') + tbs[at + 10:]
    h2 = hashlib.sha256(t).digest()
    if h2[0] == 0:
        break
print('good, digest with a leading zero\t' +
      certificate(t, sign_block(pad(digest_info(SHA256, b'\x05\x00', h2)))).hex())
print('shortened digest\t' +
      certificate(t, sign_block(pad(digest_info(SHA256, b'\x05\x00', h2[1:])))).hex())
)PY";

// The script holds the private key, so it can sign any block and the public key opens it to
// exactly those bytes. For a 2048-bit key the block is 256 bytes: the good one has 2 header bytes,
// 202 of FF, a zero and a 51-byte DigestInfo; with 8 trailing bytes the FF run shrinks to 194. The
// serial is fixed because the script searches for its encoding, 02 08 01 to 08, and varies the
// last four bytes until the digest starts with zero.
TEST_F(X509Signature, ForgedPkcs1BlocksAreRefused) {
    (void)run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
              "-pkeyopt rsa_keygen_pubexp:3 -out e3.key && "
              "openssl req -x509 -new -key e3.key -sha256 -subj '/CN=Exponent 3' "
              "-set_serial 0x0102030405060708 -days 2 -out e3.pem");
    bool ok = false;
    // The argument list is set in a line put before the script, as the script reads its key and
    // certificate paths from sys.argv as soon as it starts.
    const std::string out = zvtest::runPython(
        "import sys\nsys.argv = ['x', '" + m_dir.file("e3.key") + "', '" + m_dir.file("e3.pem") +
            "']\n" + kForger,
        &ok);
    ASSERT_TRUE(ok) << out;
    int rows = 0;
    bool waiting = false;
    for (const auto& [name, der] : namedHexLines(out)) {
        SCOPED_TRACE(name);
        // Counted before anything can leave the iteration, so rows that wait for the operation are
        // included in the total.
        ++rows;
        CertRef cert;
        ASSERT_TRUE(cert.load(der));
        zvtest::RecordingLog log;
        const bool verified = cert->verifyCertSignature(nullptr, log);
        if (notAvailable(log)) {
            EXPECT_FALSE(verified);
            EXPECT_TRUE(hasError(log, "RSA signature verification is not available."));
            waiting = true;
            continue;
        }
        // The name carries the expected verdict. The two rows starting with "good" must verify,
        // and the second of them shows that a digest with a leading zero byte is valid when
        // complete, while the same digest cut to 31 bytes is not.
        EXPECT_EQ(verified, name.rfind("good", 0) == 0) << log.text();
    }
    // Four rows come from the script's table and two from the leading-zero search. The count
    // catches output that was lost or had no tab.
    EXPECT_EQ(rows, 6);
    if (waiting) {
        GTEST_SKIP() << "RSA verification is not built yet";
    }
}

// Re-signs the to-be-signed part of an RSASSA-PSS certificate whose
// parameters say SHA-256, MGF1 with SHA-256 and a salt of 32 bytes, with
// other salt lengths and another MGF1 hash; the parameters stay as they are.
const char* const kPssResigner = R"PY(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
der = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read()).public_bytes(
    serialization.Encoding.DER)

def read(data, pos):
    n = data[pos + 1]
    start = pos + 2
    if n & 0x80:
        count = n & 0x7f
        n = int.from_bytes(data[start:start + count], 'big')
        start += count
    return start, start + n

def tlv(tag, body):
    n = len(body)
    size = (n.bit_length() + 7) // 8
    head = bytes([n]) if n < 0x80 else bytes([0x80 | size]) + n.to_bytes(size, 'big')
    return bytes([tag]) + head + body

start, _ = read(der, 0)
_, tbs_end = read(der, start)
_, alg_end = read(der, tbs_end)
tbs, alg = der[start:tbs_end], der[tbs_end:alg_end]
for name, mgf, salt in [('salt 32, MGF1 with SHA-256', hashes.SHA256(), 32),
                        ('salt 20', hashes.SHA256(), 20),
                        ('salt 0', hashes.SHA256(), 0),
                        ('salt 48', hashes.SHA256(), 48),
                        ('MGF1 with SHA-1', hashes.SHA1(), 32)]:
    sig = key.sign(tbs, padding.PSS(mgf=padding.MGF1(mgf), salt_length=salt), hashes.SHA256())
    print(name + '\t' + tlv(0x30, tbs + alg + tlv(0x03, b'\x00' + sig)).hex())
# The salt length written as a negative INTEGER (-96), signed with the 160
# bytes its content reads as unsigned.
neg = lambda b: b.replace(b'\xa2\x03\x02\x01\x20', b'\xa2\x03\x02\x01\xa0')
assert neg(alg) != alg and neg(tbs) != tbs
sig = key.sign(neg(tbs), padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=160),
               hashes.SHA256())
print('a negative salt length\t' + tlv(0x30, neg(tbs) + neg(alg) + tlv(0x03, b'\x00' + sig)).hex())
)PY";

// Only the first of the script's rows is signed the way its parameters say. The last one changes
// the salt length byte from 20 to A0 hex, which is -96 as a signed INTEGER but 160 if read as
// unsigned, and signs with a 160-byte salt, so a reader that ignores the sign would accept it. The
// byte is changed in both copies of the algorithm, inside and after the signed part, so that they
// still agree.
TEST_F(X509Signature, PssSignatureMustUseTheParametersItNames) {
    (void)run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pss.key && "
              "openssl req -x509 -new -key pss.key -sha256 -sigopt rsa_padding_mode:pss "
              "-sigopt rsa_pss_saltlen:32 -subj '/CN=PSS' -days 2 -out pss.pem");
    bool ok = false;
    const std::string out = zvtest::runPython(
        "import sys\nsys.argv = ['x', '" + m_dir.file("pss.key") + "', '" +
            m_dir.file("pss.pem") + "']\n" + kPssResigner,
        &ok);
    ASSERT_TRUE(ok) << out;
    int rows = 0;
    for (const auto& [name, der] : namedHexLines(out)) {
        SCOPED_TRACE(name);
        ++rows;
        CertRef cert;
        ASSERT_TRUE(cert.load(der));
        zvtest::RecordingLog log;
        const bool verified = cert->verifyCertSignature(nullptr, log);
        // openssl checks the same self-signature with the parameters.
        const std::string file = "case" + std::to_string(rows) + ".der";
        // The file is named by row number because the row names contain spaces and commas.
        m_dir.write(file, std::string(der.begin(), der.end()));
        // The certificate is its own trust anchor, and openssl does not check the signature of a
        // self-signed anchor unless -check_ss_sig is given. Without that option the wrongly signed
        // rows could pass.
        bool opensslOk = false;
        (void)zvtest::runCommand("cd '" + m_dir.path() + "' && openssl x509 -inform DER -in " +
                                     file + " -out " + file + ".pem && openssl verify "
                                     "-auth_level 0 -check_ss_sig -CAfile " + file + ".pem " +
                                     file + ".pem >/dev/null 2>&1",
                                 &opensslOk);
        // Both verdicts are held against the row number and not just against each other, so
        // agreeing on a wrong answer fails too. This depends on the script printing the matching
        // signature first.
        EXPECT_EQ(verified, rows == 1) << log.text();
        EXPECT_EQ(opensslOk, rows == 1);
        // Selects the rows with salts of 20, 0 and 48 bytes, where the parameters say 32. The
        // first row's name also begins with "salt", hence the second condition. The MGF1 and
        // negative-length rows must be refused as well, but no particular message is asked of
        // them.
        if (name.rfind("salt", 0) == 0 && rows != 1) {
            EXPECT_TRUE(hasError(log, "The PSS salt length is not the one expected."))
                << log.text();
        }
    }
    // Five rows from the script's loop and the negative salt length.
    EXPECT_EQ(rows, 6);
}

}  // namespace
