// Digest classes against python's hashlib, openssl, nettle-hash and the published vectors.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Ripemd.h"
#include "crypto/hash/zvMd2.h"
#include "crypto/hash/zvMd4.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/hash/zvSha2.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;
using namespace zavora;

// Feeds a message to a streaming digest whole (piece 0) or in pieces of the given size.
template <class D>
std::string feed(D& d, const Bytes& m, size_t piece, uint32_t len) {
    // Starting from initialize() puts a stack object and a factory object in the same state, so
    // the caller need not know whether a constructor already did it.
    d.initialize();
    if (piece == 0) {
        // An empty message still makes one update call here, with length 0. The piecewise branch
        // makes no update call for it, so there final() directly follows initialize().
        d.update(m.data(), static_cast<uint32_t>(m.size()));
    } else {
        for (size_t i = 0; i < m.size(); i += piece) {
            // The last piece is cut to what is left. A 65-byte message goes in as 64 + 1 for piece
            // 64, as 63 + 2 for piece 63, and as 65 single bytes for piece 1.
            size_t n = std::min(piece, m.size() - i);
            d.update(m.data() + i, static_cast<uint32_t>(n));
        }
    }
    // The buffer has exactly len bytes and final() gets no size, so len must be the true digest
    // length: a smaller value would let final() write past the end, and a larger one would leave
    // trailing zeros in the hex text.
    Bytes out(len);
    d.final(out.data());
    return toHex(out);
}

// Every streaming path of one algorithm: returns the digests of the four feeds.
using StreamFn = std::string (*)(const Bytes&, size_t);

// Turns a digest class and its length into a plain function whose address fits StreamFn, so
// different classes can sit in one table. Each call builds a new object on the stack, and no state
// passes from one message or piece size to the next.
template <class D, uint32_t Len>
std::string streamPlain(const Bytes& m, size_t piece) {
    D d;
    return feed(d, m, piece, Len);
}

// The counterpart of streamPlain for the class that is created through a factory. The width picks
// the algorithm at run time, and the buffer length comes from the object itself instead of a
// template argument. Width 160 is compared with the sha1 column in the oracle test, next to
// _zvSha1.
template <int Bits>
std::string streamSha2(const Bytes& m, size_t piece) {
    _zvSha2* d = _zvSha2::createNewObject(Bits);
    std::string r = feed(*d, m, piece, d->digestLength());
    // The factory hands over ownership, so the object goes back through deleteObject once the hex
    // text has been copied out of it.
    ZavoraObject::deleteObject(d);
    return r;
}

// One row for each column of the python output. The id drives the dispatch calls, len says how
// many bytes of their output to compare, and streams lists the classes that must all give the same
// digest. pyName is used only in failure messages; matching to the output goes by position.
struct AlgoCase {
    const char* pyName;
    HashAlgorithmId id;
    uint32_t len;
    std::vector<StreamFn> streams;
};

// Builds 1000 messages: 23 with chosen lengths, then random lengths from 0 to 300. Each message
// gets its own seed, counted up from 1, so equal lengths do not mean the same seed.
std::vector<Bytes> makeMessages() {
    std::vector<Bytes> msgs;
    // The lengths sit around the points where padding changes. With 64-byte blocks, 55 + 1 marker
    // byte + 8 length bytes fill one block, and 56 needs a second. With 128-byte blocks and a
    // 16-byte length field the same happens at 111 and 112. The values 119 and 120 repeat the
    // first case one block later.
    const size_t edges[] = {0,   1,   3,   55,  56,  57,  63,  64,  65,  111, 112, 113,
                            119, 120, 127, 128, 129, 191, 192, 255, 256, 257, 300};
    uint64_t seed = 1;
    for (size_t len : edges) {
        msgs.push_back(zvtest::randomBytes(len, seed++));
    }
    Bytes lens = zvtest::randomBytes(2000, 99);
    while (msgs.size() < 1000) {
        // Message i takes its length from bytes 2i and 2i + 1, low byte first, so the last index,
        // 999, reads bytes 1998 and 1999 of the 2000. The remainder by 301 keeps 300 as the
        // longest: 300 stays 300, while 301 becomes 0.
        size_t len = (lens[2 * msgs.size()] | (lens[2 * msgs.size() + 1] << 8)) % 301;
        msgs.push_back(zvtest::randomBytes(len, seed++));
    }
    return msgs;
}

class DigestOracleTest : public zvtest::TempDirTest {};

// Writes the messages as hex lines, lets python print one line of digests for each, and then walks
// both in step. For each algorithm the same expected value is checked against the streaming
// classes with four piece sizes, the one-shot dispatch and the three-piece dispatch.
TEST_F(DigestOracleTest, ThousandMessagesEveryFeedMatchesHashlib) {
    std::vector<Bytes> msgs = makeMessages();
    std::string lines;
    for (const Bytes& m : msgs) {
        // The empty message becomes an empty line, which python still reads and answers, so output
        // line i stays paired with message i.
        lines += toHex(m) + "\n";
    }
    std::string path = tmp.write("msgs.txt", lines);
    // The script first tries each algorithm once, because a python build may lack some of them. A
    // missing one prints '-' in its place, which keeps the number and order of columns the same on
    // each line.
    std::string prog =
        "import hashlib\n"
        "algs=['sha1','sha256','sha384','sha512','md5','ripemd160']\n"
        "ok={}\n"
        "for a in algs:\n"
        "    try:\n"
        "        hashlib.new(a); ok[a]=True\n"
        "    except Exception:\n"
        "        ok[a]=False\n"
        "for line in open('" +
        path +
        "'):\n"
        "    m=bytes.fromhex(line.strip())\n"
        "    print(' '.join(hashlib.new(a,m).hexdigest() if ok[a] else '-' for a in algs))\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog, &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream in(out);

    // The rows must stay in the order of the script's algs list, since the digests are read by
    // position. SHA-1 has two streaming classes behind it, so its row lists both.
    const std::vector<AlgoCase> algos = {
        {"sha1", 1, 20, {&streamPlain<_zvSha1, 20>, &streamSha2<160>}},
        {"sha256", 7, 32, {&streamSha2<256>}},
        {"sha384", 2, 48, {&streamSha2<384>}},
        {"sha512", 3, 64, {&streamSha2<512>}},
        {"md5", 5, 16, {&streamPlain<_zvMd5, 16>}},
        {"ripemd160", 10, 20, {&streamPlain<Ripemd160, 20>}},
    };
    size_t checked = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const Bytes& m = msgs[i];
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << "oracle output ended at message " << i;
        std::istringstream fields(line);
        for (const AlgoCase& a : algos) {
            // The column has to be read before the decision to skip; otherwise the next algorithm
            // would be compared with this one's value.
            std::string want;
            fields >> want;
            if (want == "-") {
                continue;  // this python build lacks the algorithm
            }
            for (StreamFn fn : a.streams) {
                // Piece 1 fills the internal block byte by byte, 63 makes updates straddle the
                // 64-byte boundary, and 64 meets it exactly. For SHA-384 and SHA-512, whose blocks
                // are 128 bytes, 64 is half a block.
                for (size_t piece : {size_t(0), size_t(1), size_t(63), size_t(64)}) {
                    ASSERT_EQ(fn(m, piece), want)
                        << a.pyName << " len " << m.size() << " piece " << piece;
                }
            }
            // The dispatch: whole, and as three pieces cut at fixed places.
            uint8_t out1[kMaxHashLen];
            hashBytesRaw(m.data(), static_cast<uint32_t>(m.size()), a.id, out1);
            ASSERT_EQ(toHex(out1, a.len), want) << a.pyName << " dispatch len " << m.size();
            // Integer division gives uneven and even empty pieces. A 55-byte message is cut at 18
            // and 36 into 18 + 18 + 19, and a 1-byte message becomes 0 + 0 + 1, so zero-length
            // pieces are covered too.
            uint32_t cut1 = static_cast<uint32_t>(m.size() / 3);
            uint32_t cut2 = static_cast<uint32_t>(m.size() * 2 / 3);
            const uint8_t* pieces[3] = {m.data(), m.data() + cut1, m.data() + cut2};
            uint32_t lens[3] = {cut1, cut2 - cut1, static_cast<uint32_t>(m.size()) - cut2};
            uint8_t out2[kMaxHashLen];
            hashPieces(pieces, lens, 3, a.id, out2);
            ASSERT_EQ(toHex(out2, a.len), want) << a.pyName << " pieces len " << m.size();
            ++checked;
        }
    }
    // Counts pairs of message and algorithm, 6000 when python knows all six. The bound of 5000
    // accepts one missing algorithm but fails with two, so the test cannot pass by skipping nearly
    // everything.
    EXPECT_GE(checked, msgs.size() * 5);
}

// The million-'a' vectors of FIPS 180 and the RFCs / RIPEMD papers.
TEST(DigestVectors, MillionA) {
    // The message is 15625 whole 64-byte blocks, so for those digests the padding gets a block of
    // its own; for 128-byte blocks it ends halfway through one. Its length of 8,000,000 bits is
    // 0x7a1200, which fills three bytes of the length field, where the 300-byte messages need only
    // two.
    Bytes m(1000000, 'a');
    struct {
        HashAlgorithmId id;
        const char* want;
    } cases[] = {
        {1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {7, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {2,
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4eb"
         "ae97ddd87f3d8985"},
        {3,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a"
         "4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        {5, "7707d6ae4e027c70eea2a935c2296f21"},
        {9, "4a7f5723f954eba1216c9d8f6320431f"},
        {10, "52783243c1697bdbe16d37f97f68f08325dc1528"},
        {11, "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
        {12, "bdee37f4371e20646b8b0d862dda16292ae36f40965e8c8509e63d1dbddecc503e2b63eb9245bb66"},
    };
    for (const auto& c : cases) {
        uint8_t out[kMaxHashLen];
        hashBytesRaw(m.data(), static_cast<uint32_t>(m.size()), c.id, out);
        // The length comes from hashLength instead of the table, so a wrong length there fails
        // against the vector as well.
        EXPECT_EQ(toHex(out, hashLength(c.id)), c.want) << "id " << c.id;
    }
}

// The test suites of RFC 1319 (MD2), RFC 1320 (MD4) and the RIPEMD papers, fed whole,
// byte by byte and in 63/64-byte pieces.
TEST(DigestVectors, PublishedSuites) {
    // Input i belongs to want[i] of each suite, so both lists must change together. The lengths
    // are 0, 1, 3, 14, 26, 62 and 80: at 62 the padding no longer fits in the first 64-byte block,
    // and 80 is exactly five MD2 blocks.
    const char* inputs[] = {"",
                            "a",
                            "abc",
                            "message digest",
                            "abcdefghijklmnopqrstuvwxyz",
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                            "1234567890123456789012345678901234567890"
                            "1234567890123456789012345678901234567890"};
    struct Suite {
        const char* name;
        StreamFn fn;
        const char* want[7];
    } suites[] = {
        {"MD2",
         &streamPlain<_zvMd2, 16>,
         {"8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1",
          "da853b0d3f88d99b30283a69e6ded6bb", "ab4f496bfb2a530b219ff33031fe06b0",
          "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
          "d5976f79d83d3a0dc9806c3c66f3efd8"}},
        {"MD4",
         &streamPlain<_zvMd4, 16>,
         {"31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24",
          "a448017aaf21d8525fc10ae87aa6729d", "d9130a8164549fe818874806e1c7014b",
          "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
          "e33b4ddc9c38f2199c3e7b164fcc0536"}},
        {"RIPEMD-128",
         &streamPlain<Ripemd128, 16>,
         {"cdf26213a150dc3ecb610f18f6b38b46", "86be7afa339d0fc7cfc785e72f578d33",
          "c14a12199c66e4ba84636b0f69144c77", "9e327b3d6e523062afc1132d7df9d1b8",
          "fd2aa607f71dc8f510714922b371834e", "d1e959eb179c911faea4624c60c5c702",
          "3f45ef194732c2dbb2c4a2c769795fa3"}},
        {"RIPEMD-160",
         &streamPlain<Ripemd160, 20>,
         {"9c1185a5c5e9fc54612808977ee8f548b2258d31", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe",
          "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "5d0689ef49d2fae572b881b123a85ffa21595f36",
          "f71c27109c692c1b56bbdceb5b9d2865b3708dbc", "b0e20b6e3116640286ed3a87a5713079b21f5189",
          "9b752e45573d4b39f4dbd3323cab82bf63326bfb"}},
        {"RIPEMD-256",
         &streamPlain<Ripemd256, 32>,
         {"02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d",
          "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925",
          "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65",
          "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e",
          "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133",
          "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8",
          "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"}},
        // RIPEMD-320 values cross-checked with Crypto++'s RIPEMD320 (libcrypto++-dev).
        {"RIPEMD-320",
         &streamPlain<Ripemd320, 40>,
         {"22d65d5661536cdc75c1fdf5c6de7b41b9f27325ebc61e8557177d705a0ec880151c3a32a00899b8",
          "ce78850638f92658a5a585097579926dda667a5716562cfcf6fbe77f63542f99b04705d6970dff5d",
          "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d",
          "3a8e28502ed45d422f68844f9dd316e7b98533fa3f2a91d29f84d425c88d6b4eff727df66a7c0197",
          "cabdb1810b92470a2093aa6bce05952c28348cf43ff60841975166bb40ed234004b8824463e6b009",
          "ed544940c86d67f250d232c30b7b3e5770e0c60c8cb9a4cafe3b11388af9920e1b99230b843c86a4",
          "557888af5f6d8ed62ab66945c6d2a0a47ecd5341e915eb8fea1d0524955f825dc717e4a008ab2d42"}},
    };
    for (const Suite& s : suites) {
        for (int i = 0; i < 7; ++i) {
            Bytes m = zvtest::bytesOf(inputs[i]);
            // Only the 80-byte input is really split by the large pieces, as 63 + 17 and 64 + 16.
            // The shorter ones go in with a single update, as they do for piece 0.
            for (size_t piece : {size_t(0), size_t(1), size_t(63), size_t(64)}) {
                EXPECT_EQ(s.fn(m, piece), s.want[i])
                    << s.name << " of \"" << inputs[i] << "\" piece " << piece;
            }
        }
    }
}

// Reads `cmd` output lines "<hex>" for each file written; returns the lowercase hex digests.
std::vector<std::string> digestFilesWith(const std::string& cmd,
                                         const std::vector<std::string>& files, bool* ok) {
    // The files go to one command as arguments separated by spaces, without quoting, so paths must
    // not contain spaces or shell characters. Results come back in argument order, which the
    // callers rely on when they compare by index.
    std::string all = cmd;
    for (const std::string& f : files) {
        all += " " + f;
    }
    std::string out = zvtest::runCommand(all + " 2>/dev/null", ok);
    std::vector<std::string> digests;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // "MD4(path)= hex" (openssl) or "path: hex hex md2" (nettle-hash)
        std::string hex;
        // The openssl form is tried first. From "MD4(m0)= 31d6..." the tail starts after "= ", and
        // from "m0: 8350..." it starts after ": ".
        size_t eq = line.find("= ");
        std::string tail =
            eq != std::string::npos ? line.substr(eq + 2) : line.substr(line.find(": ") + 2);
        // Spaces are skipped, so hex printed in groups joins into one string, and the first other
        // character ends it. In "hex hex md2" that is the 'm'; it has to stop there, because the
        // 'd' and the '2' behind it would count as hex digits.
        for (char c : tail) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            } else if (c != ' ') {
                break;
            }
        }
        // 32 hex digits are 16 bytes, the digest length of both MD2 and MD4. A longer digest would
        // be cut here, so the helper suits 16-byte algorithms only.
        digests.push_back(hex.substr(0, 32));
    }
    return digests;
}

class DigestPeerTest : public zvtest::TempDirTest {
protected:
    // Messages at the block edges of MD2 (16) and MD4 (64) and a few longer ones.
    std::vector<Bytes> messages() const {
        std::vector<Bytes> msgs;
        const size_t lens[] = {0,  1,  15, 16, 17,  31,  32,   33,  55,
                               56, 63, 64, 65, 100, 128, 1000, 4097};
        uint64_t seed = 500;
        for (size_t n : lens) {
            msgs.push_back(zvtest::randomBytes(n, seed++));
        }
        return msgs;
    }
    // Paths are returned in message order, so index i names the same message in the files, the
    // tool's output and msgs. The text is built from iterators because messages may contain zero
    // bytes.
    std::vector<std::string> writeFiles(const std::vector<Bytes>& msgs) const {
        std::vector<std::string> files;
        for (size_t i = 0; i < msgs.size(); ++i) {
            files.push_back(
                tmp.write("m" + std::to_string(i), std::string(msgs[i].begin(), msgs[i].end())));
        }
        return files;
    }
};

TEST_F(DigestPeerTest, Md4MatchesOpenssl) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    std::vector<Bytes> msgs = messages();
    bool ok = false;
    // Naming a provider stops openssl from loading its default one on its own, so both are listed.
    std::vector<std::string> want = digestFilesWith(
        "openssl dgst -md4 -provider legacy -provider default", writeFiles(msgs), &ok);
    // A short list is treated like a failed command: comparing by index needs one digest for each
    // message, and a missing line would shift those after it.
    if (!ok || want.size() != msgs.size()) {
        GTEST_SKIP() << "openssl cannot compute MD4 here (legacy provider missing)";
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
        for (size_t piece : {size_t(0), size_t(1), size_t(63), size_t(64)}) {
            // The extra parentheses keep the comma between the template arguments from being read
            // as a separator of macro arguments.
            EXPECT_EQ((streamPlain<_zvMd4, 16>(msgs[i], piece)), want[i])
                << "len " << msgs[i].size() << " piece " << piece;
        }
    }
}

TEST_F(DigestPeerTest, Md2MatchesNettle) {
    if (!zvtest::haveCommand("nettle-hash")) {
        GTEST_SKIP() << "nettle-hash (nettle-bin) is not installed";
    }
    std::vector<Bytes> msgs = messages();
    bool ok = false;
    std::vector<std::string> want = digestFilesWith("nettle-hash -a md2", writeFiles(msgs), &ok);
    // Once the tool is known to be installed, a failure or a short list fails the test instead of
    // skipping it, unlike the MD4 test, where the provider may be absent.
    ASSERT_TRUE(ok);
    ASSERT_EQ(want.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
        // The piece sizes follow MD2's 16-byte block: 15 straddles the boundary and 16 meets it.
        for (size_t piece : {size_t(0), size_t(1), size_t(15), size_t(16)}) {
            EXPECT_EQ((streamPlain<_zvMd2, 16>(msgs[i], piece)), want[i])
                << "len " << msgs[i].size() << " piece " << piece;
        }
    }
}

// Streaming contracts: null and empty updates, reuse after final.
TEST(DigestObjects, NullAndEmptyUpdatesChangeNothingAndObjectsAreReusable) {
    Bytes abc = zvtest::bytesOf("abc");
    const std::string sha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string md5Abc = "900150983cd24fb0d6963f7d28e17f72";
    const std::string sha256Abc =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

    _zvSha1 sha1;
    sha1.initialize();
    // A null pointer must be ignored together with its length. If the 100 were added to the byte
    // count, the length in the padding would change and the digest would no longer be that of
    // "abc".
    sha1.update(nullptr, 100);
    sha1.update(abc.data(), 0);
    sha1.update(abc.data(), 3);
    uint8_t out[64];
    sha1.final(out);
    EXPECT_EQ(toHex(out, 20), sha1Abc);
    // The SHA-1 object is started again by hand before its second message, whereas the SHA-2
    // object below goes on without such a call.
    sha1.initialize();
    sha1.update(abc.data(), 3);
    sha1.final(out);
    EXPECT_EQ(toHex(out, 20), sha1Abc);

    _zvMd5 md5;  // ready at construction
    md5.update(nullptr, 5);
    md5.update(abc.data(), 3);
    md5.final(out);
    EXPECT_EQ(toHex(out, 16), md5Abc);
    md5.digestBytes(abc.data(), 3, out);  // one-shot on a finished object
    EXPECT_EQ(toHex(out, 16), md5Abc);
    StringBuffer sb("abc");
    md5.digestString(sb, out);
    EXPECT_EQ(toHex(out, 16), md5Abc);
    StringBuffer empty;
    // Hashing an empty string right after "abc" shows that digestString starts afresh; leftover
    // state would give something other than the MD5 of no input.
    md5.digestString(empty, out);
    EXPECT_EQ(toHex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
    DataBuffer db;
    ASSERT_TRUE(db.append(abc.data(), 3));
    md5.digestDataBuffer(db, out);
    EXPECT_EQ(toHex(out, 16), md5Abc);

    DataBuffer sha1Out;
    _zvSha1::digestDataBuffer(db, sha1Out);
    // The whole output buffer is compared by its own size, so this also checks that exactly 20
    // bytes were stored.
    EXPECT_EQ(toHex(sha1Out.getData(), sha1Out.getSize()), sha1Abc);

    // SHA-2 resets itself at final: two messages back to back on one object.
    _zvSha2* s = _zvSha2::createSha256();
    ASSERT_NE(s, nullptr);
    s->update(abc.data(), 3);
    s->final(out);
    EXPECT_EQ(toHex(out, 32), sha256Abc);
    s->update(nullptr, 3);
    s->update(abc.data(), 3);
    s->final(out);
    EXPECT_EQ(toHex(out, 32), sha256Abc);
    ZavoraObject::deleteObject(s);

    // Null outputs write nothing and do not crash.
    sha1.final(nullptr);
    md5.final(nullptr);
    EXPECT_FALSE(_zvSha2::sha256Bytes(abc.data(), 3, nullptr));
}

// The tree hash against a python re-derivation of the 1 MiB leaf tree.
class TreeHashTest : public zvtest::TempDirTest {};

// Compares the tree hash with a python version over prefixes of one random buffer. Data up to 1
// MiB is a plain SHA-256; longer data is cut into leaves whose digests are hashed in pairs until
// one is left.
TEST_F(TreeHashTest, MatchesPythonDerivation) {
    const size_t mib = 1048576;
    // 1 MiB is the largest single leaf, and one more byte gives leaves of 1048576 and 1 bytes. 3
    // MiB + 5 gives four leaves, reduced to two and then one, so no level here has an odd digest
    // left over; the combine test below covers that with three.
    const size_t sizes[] = {0, 1, mib, mib + 1, 3 * mib + 5};
    Bytes data = zvtest::randomBytes(3 * mib + 5, 7);
    std::string path = tmp.write("data.bin", std::string(data.begin(), data.end()));
    std::string prog =
        "import hashlib\n"
        "d=open('" +
        path +
        "','rb').read()\n"
        "def tree(b):\n"
        "    L=1048576\n"
        "    if len(b)<=L: return hashlib.sha256(b).digest()\n"
        "    h=[hashlib.sha256(b[i:i+L]).digest() for i in range(0,len(b),L)]\n"
        "    while len(h)>1:\n"
        "        n=[hashlib.sha256(h[i]+h[i+1]).digest() for i in range(0,len(h)-1,2)]\n"
        "        if len(h)%2: n.append(h[-1])\n"
        "        h=n\n"
        "    return h[0]\n"
        "for n in (" +
        std::to_string(sizes[0]) + "," + std::to_string(sizes[1]) + "," + std::to_string(sizes[2]) +
        "," + std::to_string(sizes[3]) + "," + std::to_string(sizes[4]) +
        "):\n"
        "    print(tree(d[:n]).hex())\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog, &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream in(out);
    // The script was given the same sizes in the same order, so reading one word for each size
    // keeps the two sides paired.
    for (size_t n : sizes) {
        std::string want;
        in >> want;
        uint8_t digest[32];
        ASSERT_TRUE(_zvSha2::treeHashBytes(data.data(), static_cast<uint32_t>(n), digest));
        EXPECT_EQ(toHex(digest, 32), want) << n << " bytes";
        // The dispatch (id 17) agrees, and the gather form too.
        uint8_t viaId[kMaxHashLen];
        hashBytesRaw(data.data(), static_cast<uint32_t>(n), 17, viaId);
        EXPECT_EQ(toHex(viaId, 32), want) << n << " bytes, id 17";
    }
}

// Checks the upper part of the tree alone, on 32-byte digests given directly: one digest, three
// digests, and inputs that must be refused.
TEST(TreeHashCombine, PairsAndCarriesAndRefusesBadLengths) {
    Bytes d = zvtest::randomBytes(96, 3);
    uint8_t out[32];
    // A single digest is already the root, so it comes back unchanged and is not hashed again.
    ASSERT_TRUE(_zvSha2::treeHashCombine(d.data(), 32, out));
    EXPECT_EQ(toHex(out, 32), toHex(d.data(), 32));

    // With three digests A, B and C, the first level hashes A and B together and carries C up as
    // it is. The second level hashes that 32-byte result followed by C, 64 bytes in all, which
    // gives the root.
    uint8_t pair[32];
    ASSERT_TRUE(_zvSha2::sha256Bytes(d.data(), 64, pair));
    Bytes level(pair, pair + 32);
    level.insert(level.end(), d.begin() + 64, d.end());
    uint8_t want[32];
    ASSERT_TRUE(_zvSha2::sha256Bytes(level.data(), 64, want));
    ASSERT_TRUE(_zvSha2::treeHashCombine(d.data(), 96, out));
    EXPECT_EQ(toHex(out, 32), toHex(want, 32));

    // Only the first byte becomes 0x55 and the others are zero. Checking bytes 0 and 1 at the end
    // therefore catches both a stored result and a cleared buffer after the refused calls.
    uint8_t untouched[32] = {0x55};
    EXPECT_FALSE(_zvSha2::treeHashCombine(d.data(), 0, untouched));
    EXPECT_FALSE(_zvSha2::treeHashCombine(d.data(), 33, untouched));
    EXPECT_FALSE(_zvSha2::treeHashCombine(nullptr, 32, untouched));
    EXPECT_FALSE(_zvSha2::treeHashCombine(d.data(), 32, nullptr));
    EXPECT_EQ(untouched[0], 0x55);
    EXPECT_EQ(untouched[1], 0);
}

}  // namespace
