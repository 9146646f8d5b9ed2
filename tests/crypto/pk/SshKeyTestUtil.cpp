/*
 * Reduces a key to one line of text by two independent routes, so that a plain string comparison
 * shows whether the library and python3-cryptography read the same numbers. One route formats the
 * members of a loaded key, the other runs a script that prints the same fields in the same order,
 * so a change to either text needs the same change in the other. The remaining helpers open
 * armoured key files and run commands. They share no state, and failures they record with EXPECT
 * do not stop the calling test.
 */
#include "SshKeyTestUtil.h"

#include <gtest/gtest.h>

#include "crypto/bignum/mp_int.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvEd25519.h"
#include "support/Hex.h"

namespace sshkeytest {

namespace {

// Bytes 0a 05 become "a05". Zero becomes an empty string, as the script's h() prints it, so an
// absent number leaves the same extra space in both texts.
std::string numHex(const zavora::mp_int& v) {
    zavora::DataBuffer b;
    EXPECT_TRUE(v.appendUnsignedBytes(b));
    std::string h = zvtest::toHex(b.getData(), b.getSize());
    const size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "" : h.substr(nz);
}

// Keeps leading zeros, unlike numHex: Ed25519 keys are fixed-length byte strings, and the script
// prints them with hex().
std::string bufHex(const zavora::DataBuffer& b) { return zvtest::toHex(b.getData(), b.getSize()); }

}  // namespace

// The first kind found decides the text, with Ed25519 tried last.
std::string keyNumbers(const zavora::_zvPublicKey& key, bool withPrivate) {
    if (key.m_rsa != nullptr) {
        const zavora::rsa_key& k = *key.m_rsa;
        std::string s = "rsa " + numHex(k.n) + " " + numHex(k.e);
        if (withPrivate) {
            s += " " + numHex(k.d) + " " + numHex(k.p) + " " + numHex(k.q);
        }
        return s;
    }
    if (key.m_dsa != nullptr) {
        const zavora::dsa_key& k = *key.m_dsa;
        std::string s =
            "dsa " + numHex(k.p) + " " + numHex(k.q) + " " + numHex(k.g) + " " + numHex(k.y);
        if (withPrivate) {
            s += " " + numHex(k.x);
        }
        return s;
    }
    if (key.m_ecc != nullptr) {
        const zavora::_zvEccKey& k = *key.m_ecc;
        std::string s = "ec " + numHex(k.m_point.x) + " " + numHex(k.m_point.y);
        if (withPrivate) {
            s += " " + numHex(k.m_scalar);
        }
        return s;
    }
    if (const zavora::_zvEd25519* ed = key.getEd25519Key()) {
        std::string s = "ed25519 " + bufHex(ed->m_pubKey);
        if (withPrivate) {
            s += " " + bufHex(ed->m_privKey);
        }
        return s;
    }
    return "empty";
}

// The path is pasted into a single-quoted Python literal, so it must contain no quote or
// backslash.
std::string pythonKeyNumbers(const std::string& path, bool withPrivate) {
    const std::string program =
        "from cryptography.hazmat.primitives import serialization as s\n"
        "from cryptography.hazmat.primitives.asymmetric import rsa, dsa, ec, ed25519\n"
        "data = open('" +
        path +
        "', 'rb').read()\n"
        "k = s.load_ssh_private_key(data, None) if b'OPENSSH PRIVATE' in data "
        "else s.load_pem_private_key(data, None)\n"
        "h = lambda v: format(v, 'x') if v else ''\n"
        "priv = " +
        std::string(withPrivate ? "True" : "False") +
        "\n"
        "if isinstance(k, rsa.RSAPrivateKey):\n"
        "    n = k.private_numbers()\n"
        "    out = ['rsa', h(n.public_numbers.n), h(n.public_numbers.e)]\n"
        "    out += [h(n.d), h(n.p), h(n.q)] if priv else []\n"
        "elif isinstance(k, dsa.DSAPrivateKey):\n"
        "    n = k.private_numbers(); pn = n.public_numbers.parameter_numbers\n"
        "    out = ['dsa', h(pn.p), h(pn.q), h(pn.g), h(n.public_numbers.y)]\n"
        "    out += [h(n.x)] if priv else []\n"
        "elif isinstance(k, ec.EllipticCurvePrivateKey):\n"
        "    n = k.private_numbers()\n"
        "    out = ['ec', h(n.public_numbers.x), h(n.public_numbers.y)]\n"
        "    out += [h(n.private_value)] if priv else []\n"
        "else:\n"
        "    raw = s.Encoding.Raw\n"
        "    pub = k.public_key().public_bytes(raw, s.PublicFormat.Raw).hex()\n"
        "    out = ['ed25519', pub]\n"
        "    out += [k.private_bytes(raw, s.PrivateFormat.Raw, s.NoEncryption()).hex()] "
        "if priv else []\n"
        "print(' '.join(out))\n";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    EXPECT_TRUE(ok) << out;
    // Strips line ends only: a trailing space left by an empty last number must stay to match
    // keyNumbers.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    // An empty result cannot equal a keyNumbers text, which is at least "empty".
    return ok ? out : "";
}

bool pemBody(const std::string& text, zavora::DataBuffer& out) {
    const size_t begin = text.find("-----BEGIN");
    if (begin == std::string::npos) {
        return false;
    }
    const size_t start = text.find('\n', begin);
    // If no newline follows the BEGIN marker, start is npos and this search fails too; the check
    // below must precede the use of start + 1.
    const size_t end = text.find("-----END", start);
    if (start == std::string::npos || end == std::string::npos) {
        return false;
    }
    // For "-----BEGIN X-----\nQUJD\n-----END", start is 17 and end 23, giving the five characters
    // "QUJD\n"; line breaks go to the decoder.
    std::string b64 = text.substr(start + 1, end - start - 1);
    // Cleared only once both markers are found, so a missing marker leaves out unchanged.
    out.clear();
    return out.appendEncoded(b64.c_str(), "base64");
}

// The raw literal passes \n and \0 to Python unchanged. Each string() call advances the shared
// pos, so the calls must follow the file's field order, even where the result is dropped. With a
// 16-byte salt, opts[4:20] is the salt and opts[20:24] the rounds.
const char* const kPythonOpenSshFields = R"PY(
import base64, struct
def openssh_fields(path):
    text = open(path).read().split('\n')
    body = base64.b64decode(''.join(l for l in text if l and not l.startswith('-----')))
    magic = b'openssh-key-v1\0'
    assert body.startswith(magic)
    pos = len(magic)
    def string():
        nonlocal pos
        n, = struct.unpack('>I', body[pos:pos + 4])
        pos += 4 + n
        return body[pos - n:pos]
    cipher, kdf, opts = string(), string(), string()
    pos += 4  # the number of keys
    string()  # the public key
    private = string()
    sn, = struct.unpack('>I', opts[:4])
    salt, rounds = opts[4:4 + sn], struct.unpack('>I', opts[4 + sn:8 + sn])[0]
    return cipher, kdf, salt, rounds, private
)PY";

// Standard error is merged into the output so that the failure message shows it; the output is
// returned even on failure.
std::string run(const std::string& cmd) {
    bool ok = false;
    const std::string out = zvtest::runCommand("timeout 120 " + cmd + " 2>&1", &ok);
    EXPECT_TRUE(ok) << cmd << "\n" << out;
    return out;
}

}  // namespace sshkeytest
