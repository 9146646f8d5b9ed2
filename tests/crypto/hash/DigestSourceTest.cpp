// Digests of data sources (progress, abort, copy), of buffer sets, and the NT hash.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvBufferSet.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvFileDataSource.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/Ripemd.h"
#include "crypto/hash/zvMd2.h"
#include "crypto/hash/zvMd4.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/hash/zvSha2.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace zavora;
using zvtest::Bytes;
using zvtest::RecordingLog;
using zvtest::toHex;

// The application side of the progress callbacks: asks to stop at the first
// percentage (the digest's own check) or at the first heartbeat (the source read's check).
class StopEvent : public ProgressEvent {
public:
    // The flag is written on each call, so a false setting clears the caller's variable instead of
    // leaving it as it was.
    void PercentDone(uint32_t, bool* abort) override { *abort = stopOnPercent; }
    void AbortQuery(bool* abort) override { *abort = stopOnQuery; }
    // With both flags at their defaults the monitor runs to the end, which is how the copy test
    // uses this class. A test sets one of them to pick the place where the stop is asked for.
    bool stopOnPercent = false;
    bool stopOnQuery = false;
};

// Every data-source digest behind one signature.
using SourceFn = bool (*)(_zvDataSource&, ProgressMonitor*, LogBase&, uint8_t*, DataBuffer*);

// Turns a non-static digestDataSource into a plain function pointer that fits SourceFn. The digest
// object lives for one call, so no state passes from one case to the next. SHA-1 needs no such
// wrapper because its function is static and already has this signature.
template <class D>
bool viaMember(_zvDataSource& s, ProgressMonitor* pm, LogBase& log, uint8_t* out, DataBuffer* c) {
    D d;
    return d.digestDataSource(s, pm, log, out, c);
}

// One row per digest. The tests loop over the rows and call fn the same way for each, so a new
// data-source digest gets the whole set of checks by adding a row here.
struct SourceCase {
    const char* name;
    HashAlgorithmId id;  // the byte digest the result must equal
    // Digest length in bytes. Output arrays are kMaxHashLen long, so comparisons take just the
    // first len bytes.
    uint32_t len;
    SourceFn fn;
    // The text without the "error: " prefix, which the abort test puts in front before it compares
    // log lines.
    const char* abortMsg;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<SourceCase>& sourceCases() {
    static const std::vector<SourceCase> cases = {
        {"MD5", 5, 16, &viaMember<_zvMd5>, "Digest MD5 aborted by application"},
        {"SHA-1", 1, 20, &_zvSha1::digestDataSource, "Digest SHA1 aborted by application"},
        {"SHA-256", 7, 32,
         [](_zvDataSource& s, ProgressMonitor* pm, LogBase& l, uint8_t* o, DataBuffer* c) {
             // The SHA-2 functions take the output before the monitor and the log, so each lambda
             // reorders the arguments. It captures nothing, which is what lets it convert to the
             // SourceFn pointer.
             return _zvSha2::sha256DataSource(s, o, pm, l, c);
         },
         "SHA-256 aborted by application"},
        {"SHA-384", 2, 48,
         [](_zvDataSource& s, ProgressMonitor* pm, LogBase& l, uint8_t* o, DataBuffer* c) {
             return _zvSha2::sha384DataSource(s, o, pm, l, c);
         },
         "SHA-384 aborted by application"},
        {"SHA-512", 3, 64,
         [](_zvDataSource& s, ProgressMonitor* pm, LogBase& l, uint8_t* o, DataBuffer* c) {
             return _zvSha2::sha512DataSource(s, o, pm, l, c);
         },
         "SHA-512 aborted by application"},
        {"tree", 17, 32,
         [](_zvDataSource& s, ProgressMonitor* pm, LogBase& l, uint8_t* o, DataBuffer* c) {
             // Id 17 behaves differently from the other rows in two ways the tests allow for: it
             // fails on an empty source, and it takes in up to a whole 1 MiB leaf before an abort
             // is seen.
             return _zvSha2::treeHashDataSource(s, o, pm, l, c);
         },
         "SHA256 tree hash aborted by application"},
        {"MD2", 4, 16, &viaMember<_zvMd2>, "Digest MD2 aborted by application"},
        {"MD4", 8, 16, &viaMember<_zvMd4>, "MD4 aborted by application"},
        {"RIPEMD-128", 9, 16, &viaMember<Ripemd128>, "RIPEMD128 aborted by application"},
        {"RIPEMD-160", 10, 20, &viaMember<Ripemd160>, "RIPEMD160 aborted by application"},
        {"RIPEMD-256", 11, 32, &viaMember<Ripemd256>, "RIPEMD256 aborted by application"},
        {"RIPEMD-320", 12, 40, &viaMember<Ripemd320>, "RIPEMD320 aborted by application"},
    };
    return cases;
}

// The reference value for the source and buffer-set tests: one call over contiguous bytes, cut to
// hashLength(id) and given as hex. For id 7 that is 32 bytes, so 64 hex digits.
std::string byteDigest(HashAlgorithmId id, const Bytes& m) {
    uint8_t out[kMaxHashLen];
    hashBytesRaw(m.data(), static_cast<uint32_t>(m.size()), id, out);
    return toHex(out, hashLength(id));
}

// Delivers its bytes in reads of at most `step`, then fails the read after
// `failAfter` bytes (when set), or stalls (0 bytes, never at the end).
class ScriptedSource : public _zvDataSource {
public:
    // The bytes are copied, so the source does not depend on the caller's buffer. The step must be
    // above zero, or each read would return nothing although data remains.
    ScriptedSource(const Bytes& b, uint32_t step) : m_bytes(b), m_step(step) {}
    bool _readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos, _zvIoParams&, uint32_t,
                     LogBase& log) override {
        // Set before any return, so a failed or stalled read reports 0 bytes and not an old count.
        count = 0;
        ++reads;
        // Checked before any data is delivered. With step 20000 and failAfter 20000, the first
        // read starts at 0 and succeeds, and the second starts at 20000 and fails. Zero turns the
        // failure off.
        if (failAfter != 0 && m_pos >= failAfter) {
            log.logError("disk on fire");
            return false;
        }
        // Reports success with no bytes and leaves eos alone, so the caller has to notice the lack
        // of progress by itself.
        if (stall) {
            return true;
        }
        // The read size is the smallest of what remains, what the caller has room for and the
        // step. With 2,109,497 bytes and step 7777, 271 full reads leave a last one of 1,930
        // bytes.
        uint32_t n = static_cast<uint32_t>(m_bytes.size() - m_pos);
        n = n < max ? n : max;
        n = n < m_step ? n : m_step;
        std::memcpy(buf, m_bytes.data() + m_pos, n);
        m_pos += n;
        count = n;
        // Worked out after the position has moved, so the read that delivers the last bytes also
        // reports the end, with no extra empty read.
        eos = isEndOfStream();
        return true;
    }
    bool isEndOfStream() override { return !stall && m_pos >= m_bytes.size(); }

    size_t failAfter = 0;
    bool stall = false;
    // Counts failed and stalled reads too, since it goes up before those checks.
    int reads = 0;

private:
    Bytes m_bytes;
    uint32_t m_step;
    size_t m_pos = 0;
};

// Each digest runs twice per size, first with a copy buffer and no monitor, then with a monitor
// and no copy. Both runs must give the same result, so neither option may change what is hashed.
TEST(DigestSource, EqualsTheByteDigestAndCopiesEveryByte) {
    // The sizes sit on and beside the 20000-byte read chunk, then past 64 KiB. The last one passes
    // 1 MiB, so the tree hash gets two leaves, one full and one of 20001 bytes.
    const size_t sizes[] = {0, 1, 19999, 20000, 20001, 65537, 1048576 + 20001};
    for (const SourceCase& c : sourceCases()) {
        for (size_t n : sizes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n) + " bytes");
            Bytes m = zvtest::randomBytes(n, n + 11);
            _zvMemoryDataSource src;
            src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
            RecordingLog log;
            DataBuffer copy;
            uint8_t out[kMaxHashLen] = {};
            bool ok = c.fn(src, nullptr, log, out, &copy);
            if (c.id == 17 && n == 0) {
                // An empty source has no leaf: the tree hash refuses it.
                EXPECT_FALSE(ok);
                continue;
            }
            ASSERT_TRUE(ok) << log.text();
            EXPECT_EQ(toHex(out, c.len), byteDigest(c.id, m));
            EXPECT_TRUE(copy.equalsBytes(m.data(), static_cast<uint32_t>(m.size())));
            // A successful digest writes nothing to the log.
            EXPECT_TRUE(log.lines.empty()) << log.text();
            // Without a copy buffer, through a monitor that never stops.
            StopEvent ev;
            ProgressMonitorPtr pmp(&ev, 0, 100, static_cast<int64_t>(n));
            // The first digest used the source up, so it must be set to its start again before the
            // second run.
            src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
            uint8_t again[kMaxHashLen] = {};
            ASSERT_TRUE(c.fn(src, pmp.getPm(), log, again, nullptr));
            EXPECT_EQ(toHex(again, c.len), toHex(out, c.len));
            // Each byte must be counted exactly once: a total of 2n would mean that both the
            // source read and the digest loop had reported it.
            EXPECT_EQ(pmp.getPm()->amountConsumed(), static_cast<int64_t>(n));
        }
    }
}

// A null output fails before anything is read.
TEST(DigestSource, NullOutputFailsWithoutReading) {
    Bytes m = zvtest::randomBytes(100, 1);
    for (const SourceCase& c : sourceCases()) {
        _zvMemoryDataSource src;
        src.initializeMemSource(m.data(), 100);
        LogNull log;
        EXPECT_FALSE(c.fn(src, nullptr, log, nullptr, nullptr)) << c.name;
        // The result alone would not show when the check was made; the counter proves that it
        // comes before the first read.
        EXPECT_EQ(src.m_totalRead, 0u) << c.name;
    }
}

TEST(DigestSource, AbortLogsTheMessageAndLeavesTheOutputUntouched) {
    // 50,000 bytes: the monitor asks to stop at the first percentage, so the loop
    // stops after its first read. 100 bytes: the stop comes after the last read,
    // and still fails the digest.
    for (size_t n : {size_t(50000), size_t(100)}) {
        Bytes m = zvtest::randomBytes(n, 5);
        for (const SourceCase& c : sourceCases()) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n) + " bytes");
            _zvMemoryDataSource src;
            src.initializeMemSource(m.data(), static_cast<uint32_t>(n));
            StopEvent ev;
            // At 50,000 bytes a first chunk of 20,000 is 40 percent, so a percentage is reported
            // and the stop is asked for there. At 100 bytes the first report is already 100
            // percent.
            ev.stopOnPercent = true;
            ProgressMonitorPtr pmp(&ev, 0, 100, static_cast<int64_t>(n));
            RecordingLog log;
            DataBuffer copy;
            uint8_t out[kMaxHashLen];
            // A fixed fill makes any write visible. The loop below checks the whole array, so
            // bytes past the digest length are covered as well.
            std::memset(out, 0xa5, sizeof out);
            EXPECT_FALSE(c.fn(src, pmp.getPm(), log, out, &copy));
            EXPECT_EQ(log.lines, std::vector<std::string>{std::string("error: ") + c.abortMsg});
            for (uint8_t b : out) {
                ASSERT_EQ(b, 0xa5);
            }
            // The abort is seen right after the chunk in which it was asked for.
            size_t firstRead = c.id == 17 ? n : std::min<size_t>(n, 20000);
            // The copy keeps the bytes read before the abort. For 50,000 bytes that is 20,000, or
            // all 50,000 for the tree hash, whose leaf holds more than the source has. For 100
            // bytes it is 100 in both cases.
            EXPECT_EQ(copy.getSize(), firstRead);
        }
    }
}

TEST(DigestSource, ReadFailuresAndReadAbortsFail) {
    // 70,000 bytes take four chunks of up to 20,000, so a failure in the second one falls in the
    // middle of the stream.
    Bytes m = zvtest::randomBytes(70000, 9);
    for (const SourceCase& c : sourceCases()) {
        SCOPED_TRACE(c.name);
        uint8_t out[kMaxHashLen];
        // One fill serves the three failures below. The check at the end of the loop body shows
        // that none of them wrote to the output.
        std::memset(out, 0x3c, sizeof out);
        // The read fails in the second chunk: the read's own message only.
        {
            ScriptedSource src(m, 20000);
            src.failAfter = 20000;
            RecordingLog log;
            EXPECT_FALSE(c.fn(src, nullptr, log, out, nullptr));
            // Comparing the whole list proves that the digest adds no line of its own to the one
            // from the source.
            EXPECT_EQ(log.lines, std::vector<std::string>{"error: disk on fire"});
        }
        // The source read itself sees the abort (at its heartbeat).
        {
            _zvMemoryDataSource src;
            src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
            StopEvent ev;
            ev.stopOnQuery = true;
            // The second argument is 1 here and 0 in the percentage tests, since this case depends
            // on the heartbeat query and not on a percentage.
            ProgressMonitorPtr pmp(&ev, 1, 100, static_cast<int64_t>(m.size()));
            RecordingLog log;
            EXPECT_FALSE(c.fn(src, pmp.getPm(), log, out, nullptr));
            EXPECT_EQ(log.lines, std::vector<std::string>{
                                     "error: Source read aborted by application callback."});
        }
        // A source that keeps answering nothing without reaching its end is not read
        // for ever.
        {
            ScriptedSource src(m, 20000);
            src.stall = true;
            RecordingLog log;
            EXPECT_FALSE(c.fn(src, nullptr, log, out, nullptr));
            // The first empty read is enough to give up; there is no second try.
            EXPECT_EQ(src.reads, 1);
            EXPECT_EQ(log.lines,
                      std::vector<std::string>{
                          "error: Data source returned no data before reaching its end."});
        }
        for (uint8_t b : out) {
            ASSERT_EQ(b, 0x3c);
        }
    }
}

// Reads shorter than a leaf are gathered into full leaves: the tree hash of a source
// does not depend on how the source cuts its reads.
TEST(DigestSource, TreeHashGathersShortReadsIntoLeaves) {
    const size_t mib = 1048576;
    // Two full leaves and one of 12,345 bytes, so an odd leaf is left over when the first level is
    // paired.
    Bytes m = zvtest::randomBytes(2 * mib + 12345, 21);
    uint8_t want[32];
    ASSERT_TRUE(_zvSha2::treeHashBytes(m.data(), static_cast<uint32_t>(m.size()), want));
    // Neither 7777 nor 20000 divides 1,048,576, so a leaf cannot be filled by whole steps: 134
    // reads of 7777 leave 6,458 bytes to go. The last step equals a full leaf.
    for (uint32_t step : {7777u, 20000u, 1048576u}) {
        ScriptedSource src(m, step);
        LogNull log;
        uint8_t got[32];
        ASSERT_TRUE(_zvSha2::treeHashDataSource(src, got, nullptr, log, nullptr)) << step;
        EXPECT_EQ(toHex(got, 32), toHex(want, 32)) << step;
    }
}

// The tree hash of a file source against a python re-derivation of the 1 MiB leaf tree.
class TreeHashFileTest : public zvtest::TempDirTest {};

TEST_F(TreeHashFileTest, FileSourceMatchesPython) {
    const size_t mib = 1048576;
    // These give 1, 1, 2 and 4 leaves: a short leaf, an exactly full one, one byte over, and a
    // tree with two levels of pairing.
    const size_t sizes[] = {1, mib, mib + 1, 3 * mib + 5};
    Bytes data = zvtest::randomBytes(3 * mib + 5, 77);
    std::vector<std::string> paths;
    std::string list;
    for (size_t n : sizes) {
        paths.push_back(
            tmp.write("t" + std::to_string(n), std::string(data.begin(), data.begin() + n)));
        // The comma after each path also keeps the Python expression a tuple if the list holds a
        // single path.
        list += "'" + paths.back() + "',";
    }
    // A file of at most 1 MiB is hashed directly. Otherwise each leaf is hashed, neighbouring raw
    // digests are joined and hashed in pairs, and an odd last digest moves up unchanged until one
    // is left.
    std::string prog =
        "import hashlib\n"
        "def tree(b):\n"
        "    L=1048576\n"
        "    if len(b)<=L: return hashlib.sha256(b).digest()\n"
        "    h=[hashlib.sha256(b[i:i+L]).digest() for i in range(0,len(b),L)]\n"
        "    while len(h)>1:\n"
        "        n=[hashlib.sha256(h[i]+h[i+1]).digest() for i in range(0,len(h)-1,2)]\n"
        "        if len(h)%2: n.append(h[-1])\n"
        "        h=n\n"
        "    return h[0]\n"
        "for p in (" +
        list +
        "):\n"
        "    print(tree(open(p,'rb').read()).hex())\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog, &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream in(out);
    // Python prints one hex line per path in the order of the list, so reading one word per turn
    // keeps results and files in step.
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string want;
        in >> want;
        _zvFileDataSource src;
        RecordingLog log;
        ASSERT_TRUE(src.openDataSourceFileUtf8(paths[i].c_str(), log));
        DataBuffer digest;
        // Goes through the dispatcher with id 17, which covers the route from id to tree hash as
        // well as the hash itself.
        ASSERT_TRUE(hashDataSource(src, 17, nullptr, digest, nullptr, log)) << log.text();
        EXPECT_EQ(toHex(digest.getData(), digest.getSize()), want) << sizes[i] << " bytes";
    }
}

TEST(HashDataSource, DispatchRefusalsAndLengths) {
    Bytes m = zvtest::randomBytes(30000, 4);
    // Refused ids: two log lines, the source unread, the output unchanged.
    for (HashAlgorithmId id : {18, 6, 13, 16, 0, 14, 99, -1}) {
        // Being known to the byte and buffer-set forms is not enough: id 13 is hashed in the
        // buffer-set test but refused for a data source.
        _zvMemoryDataSource src;
        src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
        RecordingLog log;
        DataBuffer out;
        ASSERT_TRUE(out.append("keep", 4));
        DataBuffer copy;
        EXPECT_FALSE(hashDataSource(src, id, &copy, out, nullptr, log)) << id;
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "error: Invalid hash algorithm ID for hashing data source",
                                 "data: hashAlg = " + std::to_string(id)}));
        // The read counter and the position are both checked, so the refusal must come before the
        // source is touched.
        EXPECT_EQ(src.m_totalRead, 0u);
        EXPECT_EQ(src.getSourcePosition(), 0);
        EXPECT_TRUE(out.equalsBytes("keep", 4));
        EXPECT_EQ(copy.getSize(), 0u);
    }
    // Accepted ids append hashLength(id) bytes after what the output held.
    for (HashAlgorithmId id : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 15, 17}) {
        _zvMemoryDataSource src;
        src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
        RecordingLog log;
        DataBuffer out;
        ASSERT_TRUE(out.append("ab", 2));
        DataBuffer copy;
        ASSERT_TRUE(hashDataSource(src, id, &copy, out, nullptr, log)) << id;
        // The two bytes already there must survive, so id 7 gives 2 + 32 = 34 bytes and the digest
        // starts at offset 2.
        ASSERT_EQ(out.getSize(), 2 + hashLength(id)) << id;
        EXPECT_EQ(toHex(out.getData() + 2, hashLength(id)), byteDigest(id, m)) << id;
        EXPECT_TRUE(copy.equalsBytes(m.data(), static_cast<uint32_t>(m.size()))) << id;
    }
    // An abort appends nothing.
    _zvMemoryDataSource src;
    src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
    StopEvent ev;
    // The stop comes after the first 20,000 of the 30,000 bytes, when the hash has data but no
    // result to append.
    ev.stopOnPercent = true;
    ProgressMonitorPtr pmp(&ev, 0, 100, static_cast<int64_t>(m.size()));
    RecordingLog log;
    DataBuffer out;
    EXPECT_FALSE(hashDataSource(src, 7, nullptr, out, pmp.getPm(), log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(log.lines, std::vector<std::string>{"error: SHA-256 aborted by application"});
}

// The NT hash: MD4 of the UTF-16LE code units of the password.
class NtHashTest : public zvtest::TempDirTest {};

// Returns a value, so it uses EXPECT_TRUE: the ASSERT macros need a function that returns void.
std::string ntHash(const char* utf8) {
    XString pw;
    EXPECT_TRUE(pw.setFromUtf8(utf8));
    DataBuffer out;
    _zvMd4 md4;
    md4.ntHashOfString(pw, out);
    return toHex(out.getData(), out.getSize());
}

TEST_F(NtHashTest, PublishedValuesAndOpensslOverPythonUtf16) {
    // Widely published NT hashes.
    EXPECT_EQ(ntHash("password"), "88323d4fbf6258dd0f1e22eb939a2da0");
    // An empty password has no code units, so this is the MD4 of empty input.
    EXPECT_EQ(ntHash(""), "31d6cfe0d16ae931b73c59d7e0c089c0");

    // Non-ASCII passwords: python writes the UTF-16LE bytes, openssl digests them.
    const std::vector<std::string> pws = {"password", "Pässwörd",
                                          "\xe5\xaf\x86\xe7\xa0\x81",  // two CJK characters
                                          "a\xf0\x9f\x94\x91z",        // U+1F511: a surrogate pair
                                          "p@ss w0rd!\t\xc3\xa9"};
    std::string prog = "import sys\n";
    for (size_t i = 0; i < pws.size(); ++i) {
        // Passed as hex, so quotes, control characters and non-ASCII bytes cannot disturb the
        // Python source.
        std::string hex = toHex(pws[i].data(), pws[i].size());
        // The utf-16-le codec writes no byte order mark, which would change the hash. For the key
        // emoji between "a" and "z" the file holds four code units, 8 bytes.
        prog += "open('" + tmp.file("pw" + std::to_string(i)) + "','wb').write(bytes.fromhex('" +
                hex + "').decode('utf-8').encode('utf-16-le'))\n";
    }
    bool ok = false;
    zvtest::runPython(prog, &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 is not available";
    }
    for (size_t i = 0; i < pws.size(); ++i) {
        // OpenSSL 3 keeps MD4 in its legacy provider. The default one is named too, because it is
        // no longer loaded by itself once a provider is given. With -r the digest comes first on
        // the line, so its first 32 characters are the hash.
        std::string line = zvtest::runCommand(
            "openssl dgst -md4 -provider legacy -provider default "
            "-r " +
                tmp.file("pw" + std::to_string(i)) + " 2>/dev/null",
            &ok);
        if (!ok || line.size() < 32) {
            GTEST_SKIP() << "openssl cannot compute MD4 here (legacy provider missing)";
        }
        EXPECT_EQ(ntHash(pws[i].c_str()), line.substr(0, 32)) << i;
    }
    // The output is appended to, not replaced.
    XString pw;
    ASSERT_TRUE(pw.setFromUtf8("password"));
    DataBuffer out;
    ASSERT_TRUE(out.append("x", 1));
    _zvMd4 md4;
    md4.ntHashOfString(pw, out);
    // The two literals join into one string: 78 is the "x" already in the buffer, followed by the
    // hash of "password".
    EXPECT_EQ(toHex(out.getData(), out.getSize()),
              "78"
              "88323d4fbf6258dd0f1e22eb939a2da0");
}

// The buffer-set forms equal the contiguous ones.
TEST(BufferSetForms, EqualTheContiguousForms) {
    Bytes joined = zvtest::randomBytes(300, 8);
    const uint32_t cuts[] = {0, 3, 3, 64, 200, 300};  // an empty piece included
    // The set holds pointers into joined and not copies, so joined must stay alive and unchanged
    // while the set is in use.
    _zvBufferSet set;
    // Six cuts give five pieces, of 3, 0, 61, 136 and 100 bytes, 300 in all. The third piece
    // starts at 3 and ends at 64, on a block boundary of MD5 and SHA-1.
    for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i) {
        set.data[set.count] = joined.data() + cuts[i];
        set.lengths[set.count] = cuts[i + 1] - cuts[i];
        ++set.count;
    }
    for (HashAlgorithmId id : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 15, 17}) {
        uint8_t got[kMaxHashLen];
        uint8_t want[kMaxHashLen];
        hashBufferSet(set, id, got);
        hashBytesRaw(joined.data(), 300, id, want);
        EXPECT_EQ(toHex(got, hashLength(id)), toHex(want, hashLength(id))) << id;
    }
    const std::string sha1 = byteDigest(1, joined);
    const std::string md5 = byteDigest(5, joined);
    uint8_t out[kMaxHashLen];
    // The same array is reused for each class below; a comparison covers just that digest's own
    // length, so bytes left from a longer one do not matter.
    _zvSha1::digestBufferSet(set, out);
    EXPECT_EQ(toHex(out, 20), sha1);
    _zvMd5 md5obj;
    md5obj.digestBufferSet(set, out);
    EXPECT_EQ(toHex(out, 16), md5);
    _zvMd2 md2obj;
    md2obj.digestBufferSet(set, out);
    EXPECT_EQ(toHex(out, 16), byteDigest(4, joined));
    ASSERT_TRUE(_zvSha2::sha256BufferSet(set, out));
    EXPECT_EQ(toHex(out, 32), byteDigest(7, joined));
    ASSERT_TRUE(_zvSha2::sha384BufferSet(set, out));
    EXPECT_EQ(toHex(out, 48), byteDigest(2, joined));
    ASSERT_TRUE(_zvSha2::sha512BufferSet(set, out));
    EXPECT_EQ(toHex(out, 64), byteDigest(3, joined));

    // No pieces: the digest of empty input.
    _zvBufferSet none;
    // Count is 0, so no pointer in the set is followed.
    hashBufferSet(none, 10, out);
    EXPECT_EQ(toHex(out, 20), byteDigest(10, Bytes()));
}

TEST(BufferSetForms, HmacPieceZeroBelongsToHmac) {
    const std::string key = "key";
    const std::string msg = "abcdef";
    for (HashAlgorithmId id : {1, 3, 5, 7, 10}) {
        uint8_t want[kMaxHashLen];
        ASSERT_TRUE(Hmac::hmacRaw(msg.data(), 6, key.data(), 3, id, want));
        _zvBufferSet set;
        // Slot 0 is kept free for what HMAC hashes ahead of the message, so the message pieces
        // start at slot 1.
        set.data[0] = nullptr;
        set.lengths[0] = 0;
        set.data[1] = reinterpret_cast<const uint8_t*>("abc");
        set.lengths[1] = 3;
        set.data[2] = reinterpret_cast<const uint8_t*>("def");
        set.lengths[2] = 3;
        // The count includes slot 0, so two message pieces make 3. A count of 2 would drop "def".
        set.count = 3;
        uint8_t got[kMaxHashLen];
        ASSERT_TRUE(Hmac::hmacBufferSetRaw(set, key.data(), 3, id, got));
        EXPECT_EQ(toHex(got, hashLength(id)), toHex(want, hashLength(id))) << id;
        // HMAC must hand slot 0 back as it found it. The set can then be used again, as the append
        // call below does without filling it in anew.
        EXPECT_EQ(set.data[0], nullptr);
        EXPECT_EQ(set.lengths[0], 0u);
        DataBuffer appended;
        ASSERT_TRUE(appended.append("z", 1));
        ASSERT_TRUE(Hmac::hmacBufferSetAppend(set, key.data(), 3, id, appended));
        ASSERT_EQ(appended.getSize(), 1 + hashLength(id));
        EXPECT_EQ(toHex(appended.getData() + 1, hashLength(id)), toHex(want, hashLength(id)));
    }
    // RFC 2202 test case 2 through the gather form.
    _zvBufferSet set;
    set.data[1] = reinterpret_cast<const uint8_t*>("what do ya want ");
    // 16 and 12 bytes make up the 28-byte message; the space at the end of the first piece is part
    // of it.
    set.lengths[1] = 16;
    set.data[2] = reinterpret_cast<const uint8_t*>("for nothing?");
    set.lengths[2] = 12;
    set.count = 3;
    uint8_t mac[20];
    ASSERT_TRUE(Hmac::hmacBufferSetRaw(set, "Jefe", 4, 1, mac));
    EXPECT_EQ(toHex(mac, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // No piece at all, not even HMAC's own: refused.
    _zvBufferSet empty;
    // With a count of 0 there is no slot 0 for HMAC to use. An empty message would still need a
    // count of 1.
    EXPECT_FALSE(Hmac::hmacBufferSetRaw(empty, "k", 1, 1, mac));
}

}  // namespace
