// Security-package authentication on this platform: the package list (NTLM
// only), default credentials refused, the password kept out of the log, and
// the NTLM exchange checked with python3-ntlm-auth.

#include "net/auth/ZavoraSSPI.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "net/socket/NetTestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::XString;
using zavora::ZavoraSSPI;
using zvtest::Bytes;

namespace {

// Runs the security-package code through full and broken handshakes and judges it by its return
// values, its output buffers and the text it logs. Each case makes its own object and recording
// log, calls startSspi to get the first client message, then hands nextSspi a server message,
// which type2 builds by hand. The accepted exchange goes further: the client's proof is cut out of
// the last message and recomputed by an independent Python implementation. The tests share only
// this password, whose text is distinctive enough to search for in a log.
constexpr char kPassword[] = "Pw0rd-Secret";

bool has(const zvtest::RecordingLog& log, const std::string& s) {
    return log.text().find(s) != std::string::npos;
}

// A Type 2 message: target name "Srv" (UTF-16LE), Unicode + NTLM + extended
// session security + target info, the challenge, and target info holding
// only the terminator.
Bytes type2(const Bytes& challenge) {
    // The explicit length keeps the trailing NUL, which is part of the 8-byte signature.
    Bytes m = zvtest::bytesOf(std::string("NTLMSSP\0", 8));
    auto le32 = [&m](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            m.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    le32(2);
    // Two 16-bit fields, length and allocated length, written as one little-endian word: the bytes
    // come out as 06 00 06 00.
    le32(0x00060006);  // target name: 6 bytes at offset 48
    le32(48);
    le32(0x00880205 | 0x800000);
    // The challenge must be exactly 8 bytes: it fills offsets 24 to 31, and any other size would
    // shift the payload away from the fixed offsets 48 and 54.
    m.insert(m.end(), challenge.begin(), challenge.end());
    m.insert(m.end(), 8, 0);
    le32(0x00040004);  // target info: 4 bytes at offset 54
    le32(54);
    for (char c : std::string("Srv")) {
        m.push_back(static_cast<uint8_t>(c));
        m.push_back(0);
    }
    m.insert(m.end(), 4, 0);
    return m;
}

}  // namespace

TEST(ZavoraSspiTest, OnlyNtlmIsInThePackageList) {
    for (const char* name : {"negotiate", "Kerberos", "Negotiate", "Digest", ""}) {
        ZavoraSSPI s;
        XString d, u("user"), p(kPassword);
        DataBuffer out;
        zvtest::RecordingLog log;
        EXPECT_FALSE(s.startSspi(name, d, u, p, out, log)) << name;
        EXPECT_TRUE(has(log, "Failed to get SSPI package index by name")) << log.text();
        // For the empty name this looks for the bare label, so the line must be logged even when
        // there is no name to show.
        EXPECT_TRUE(has(log, std::string("packageName = ") + name)) << log.text();
        EXPECT_EQ(out.getSize(), 0u);
    }
}

TEST(ZavoraSspiTest, DefaultCredentialsAreRefusedWithoutLoggingThePassword) {
    struct Case {
        const char* user;
        const char* password;
        const char* logged;
    };
    // An empty user name selects default credentials even when a password is given, and so does
    // the literal pair default/default.
    const Case cases[] = {{"", kPassword, "(set)"}, {"", "", "(empty)"},
                          {"default", "default", "(set)"}};
    for (const Case& c : cases) {
        for (bool verbose : {false, true}) {
            ZavoraSSPI s;
            XString d("DOM"), u(c.user), p(c.password);
            DataBuffer out;
            zvtest::RecordingLog log;
            log.m_verboseLogging = verbose;
            EXPECT_FALSE(s.startSspi("NTLM", d, u, p, out, log));
            EXPECT_TRUE(has(log, "Using default NTLM credentials.")) << log.text();
            EXPECT_TRUE(has(log, "status_code = SEC_E_NO_CREDENTIALS")) << log.text();
            EXPECT_TRUE(has(log, "ZavoraSSPI.sspiBegin: cannot acquire alternate credentials"));
            EXPECT_TRUE(has(log, std::string("sspi_password = ") + c.logged)) << log.text();
            EXPECT_FALSE(has(log, kPassword)) << log.text();
            if (std::string(c.password) == "default") {
                // The label is part of the search because the word "default" alone already occurs
                // in the message about default NTLM credentials.
                EXPECT_FALSE(has(log, "sspi_password = default"));
            }
        }
    }
}

TEST(ZavoraSspiTest, NextBeforeStartHasNoPackage) {
    ZavoraSSPI s;
    DataBuffer in, out;
    // Both flags start at the opposite of the expected result, so the checks below prove that the
    // failing call sets them.
    bool finished = false, authenticated = true;
    zvtest::RecordingLog log;
    EXPECT_FALSE(s.nextSspi(in, out, finished, authenticated, log));
    EXPECT_TRUE(has(log, "No SSPI package is selected.")) << log.text();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(authenticated);
}

TEST(ZavoraSspiTest, EmptyServerTokenPassesNoInput) {
    ZavoraSSPI s;
    XString d, u("user"), p(kPassword);
    DataBuffer out;
    zvtest::RecordingLog log;
    ASSERT_TRUE(s.startSspi("ntlm", d, u, p, out, log));
    DataBuffer empty;
    bool finished = false, authenticated = true;
    EXPECT_FALSE(s.nextSspi(empty, out, finished, authenticated, log));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(authenticated);
    // This is the buffer startSspi was given for its first message, so a size of zero means the
    // failed step leaves no stale token to send.
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(has(log, "MS SSPI authentication failed.")) << log.text();
    EXPECT_FALSE(has(log, kPassword));
}

TEST(ZavoraSspiTest, NtlmExchangeIsAcceptedByPythonNtlmAuth) {
    ZavoraSSPI s;
    XString d("Domain"), u("User"), p(kPassword);
    DataBuffer t1;
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    ASSERT_TRUE(s.startSspi("ntlm", d, u, p, t1, log)) << log.text();
    // Guards the raw reads of the signature and of the message type at offset 8.
    ASSERT_GE(t1.getSize(), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t1.getData()), 8),
              std::string("NTLMSSP\0", 8));
    EXPECT_EQ(zavora::loadLe32(t1.getData() + 8), 1u);
    EXPECT_TRUE(has(log, "SSPI not finished yet..."));

    const Bytes challenge = zvtest::fromHex("0123456789abcdef");
    const Bytes t2 = type2(challenge);
    DataBuffer in, t3;
    ASSERT_TRUE(in.append(t2.data(), static_cast<uint32_t>(t2.size())));
    bool finished = false, authenticated = false;
    ASSERT_TRUE(s.nextSspi(in, t3, finished, authenticated, log)) << log.text();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(authenticated);
    EXPECT_TRUE(has(log, "SSPI finished."));
    EXPECT_FALSE(has(log, kPassword));
    ASSERT_GE(t3.getSize(), 64u);
    EXPECT_EQ(zavora::loadLe32(t3.getData() + 8), 3u);
    const uint8_t* m = t3.getData();
    // The NT response is described at offset 20 by a 16-bit length, a 16-bit allocated length and,
    // at 24, a 32-bit offset. The size check of 64 above covers these reads.
    const uint16_t ntLen = zavora::loadLe16(m + 20);
    const uint32_t ntOff = zavora::loadLe32(m + 24);
    // An NTLMv1 response is exactly 24 bytes; version 2 has a 16-byte proof followed by a
    // variable-length blob.
    ASSERT_GT(ntLen, 24u);  // an NTLMv2 response
    ASSERT_LE(ntOff + ntLen, t3.getSize());
    const std::string nt = zvtest::toHex(m + ntOff, ntLen);

    // A third step has nothing left to answer.
    DataBuffer t4;
    EXPECT_FALSE(s.nextSspi(in, t4, finished, authenticated, log));
    // A new start begins a new handshake on the same object.
    DataBuffer again;
    ASSERT_TRUE(s.startSspi("ntlm", d, u, p, again, log)) << log.text();
    ASSERT_GE(again.getSize(), 32u);
    EXPECT_EQ(zavora::loadLe32(again.getData() + 8), 1u);
    DataBuffer t3again;
    // The same server message serves again, since it depends only on the fixed challenge.
    ASSERT_TRUE(s.nextSspi(in, t3again, finished, authenticated, log)) << log.text();
    EXPECT_TRUE(authenticated);
    EXPECT_EQ(zavora::loadLe32(t3again.getData() + 8), 3u);

    bool ok = false;
    zvtest::runPython("import ntlm_auth\n", &ok);
    if (!ok) {
        // Skipping this late means the checks above still run on machines without the Python
        // module.
        GTEST_SKIP() << "python3-ntlm-auth is not installed";
    }
    zvtest::TempDir dir;
    // The NT hash is built on MD4, which OpenSSL 3 provides only through its legacy provider.
    const std::string conf = zvtest::writeLegacyOpensslConf(dir);
    // The script splits the response into the first 16 bytes, the proof, and the rest, the blob.
    // It recomputes the proof as HMAC-MD5 over challenge plus blob, keyed by the version 2 hash of
    // user, password and domain. The names and the challenge written here must match those used in
    // the handshake above, or a correct response is rejected.
    const std::string script = dir.write(
        "check.py",
        "import sys, hmac, hashlib\n"
        "import ntlm_auth.compute_hash as h\n"
        "nt = bytes.fromhex(sys.argv[1])\n"
        "k = h._ntowfv2('User', '" + std::string(kPassword) + "', 'Domain')\n"
        "proof = hmac.new(k, bytes.fromhex('0123456789abcdef') + nt[16:], hashlib.md5).digest()\n"
        "print('accepted' if proof == nt[:16] else 'rejected')\n");
    const std::string res = zvtest::runCommand("OPENSSL_CONF=" + conf + " /usr/bin/python3 " +
                                               script + " " + nt);
    // An exact match also fails the test if the script stops before printing a verdict.
    EXPECT_EQ(res, "accepted\n");
}
