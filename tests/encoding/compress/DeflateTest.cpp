// The deflate compressor stream, zlib-format compression and gzip members,
// checked against python's zlib and gzip module, the gzip program and our own
// decoder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "core/time/UnixTime.h"
#include "encoding/compress/DeflateCodec.h"
#include "encoding/compress/Gzip.h"
#include "encoding/compress/InflateTestUtil.h"
#include "encoding/compress/ZeeStream.h"
#include "encoding/compress/ZlibFormat.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::DataBuffer;
using zavora::DeflateCodec;
using zavora::LogNull;
using zavora::ZeeStream;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::TempDir;
using zvtest::toHex;

namespace {

// For an empty buffer both ends are the same pointer, which gives an empty vector.
Bytes bytesOfDb(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

// A failed ASSERT_TRUE returns from this helper alone. The failure is recorded, but the calling
// test goes on.
void setDb(DataBuffer& db, const Bytes& b) {
    db.clear();
    ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
}

// deflateFromSource over a memory source into a byte buffer.
Bytes deflateMem(const Bytes& in, int32_t level, bool zlibFormat, zavora::LogBase& log, bool* ok) {
    zavora::_zvMemoryDataSource src;
    src.initializeMemSource(in.data(), static_cast<uint32_t>(in.size()));
    DataBuffer out;
    // The sink writes into out, so a failed run still returns the bytes produced up to that point.
    // Callers have to look at ok before they use the result.
    zavora::OutputDataBuffer sink(&out);
    zavora::_zvIoParams params(nullptr);
    *ok = zavora::deflateFromSource(zlibFormat, src, sink, level, params, log);
    return bytesOfDb(out);
}

// Has the same shape as deflateMem, so the corpus test can switch between the two by format. The
// result is a whole member: header, raw deflate data and trailer.
Bytes gzipMem(const Bytes& in, int32_t level, zavora::LogBase& log, bool* ok) {
    DataBuffer inDb;
    DataBuffer out;
    EXPECT_TRUE(inDb.append(in.data(), static_cast<uint32_t>(in.size())));
    *ok = zavora::gzipSource(inDb, level, out, log, nullptr);
    return bytesOfDb(out);
}

// Whole-stream finish on a fresh ZeeStream with no input.
Bytes finishEmpty(int32_t level) {
    ZeeStream zs;
    // The true flag adds no zlib header or trailer at this level. The expected bytes in
    // EmptyStreamBytes are bare deflate data.
    EXPECT_TRUE(zs.initDeflate(level, true));
    uint8_t buf[64];
    zs.m_nextOut = buf;
    // The longest expected result is the 5-byte stored block of level 0, so 64 bytes let a single
    // call finish. m_availOut counts down, and the bytes produced are the size minus what is left.
    zs.m_availOut = sizeof(buf);
    bool done = false;
    EXPECT_TRUE(zs.deflate(true, done));
    EXPECT_TRUE(done);
    return Bytes(buf, buf + (sizeof(buf) - zs.m_availOut));
}

// The corpus the inflate tests use (empty to 4 MB: text, noise, runs, mixed),
// written by its generator.
const std::vector<Bytes>& corpus() {
    // The list is filled on the first call and shared by later tests in the same process. The flag
    // is set before the generator runs, so a failed run leaves an empty list and is not tried
    // again. Tests must therefore check the size or index with at().
    static std::vector<Bytes> items;
    static bool made = false;
    if (made) {
        return items;
    }
    made = true;
    TempDir dir;
    const std::string gen = zvtest::testDataDir() + "/encoding/compress";
    bool ok = false;
    zvtest::runPython("import sys\nsys.path.insert(0, '" + gen +
                          "')\nimport make_streams\n"
                          "for i, it in enumerate(make_streams.corpus()):\n"
                          "    open('" +
                          dir.path() +
                          "/c%d' % i, 'wb').write(it)\n"
                          "print(i + 1)\n",
                      &ok);
    // The generator numbers its files from 0 without gaps, so the first one that does not open
    // ends the list. The index of an item here is its index in the generator's corpus.
    for (int i = 0;; ++i) {
        const std::string path = dir.path() + "/c" + std::to_string(i);
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            break;
        }
        items.push_back(zvtest::readFileBytes(path));
    }
    return items;
}

void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

// ---- The compressor stream ----

TEST(ZeeStream, EmptyStreamBytes) {
    struct Case {
        int32_t level;
        const char* hex;
    };
    // Levels outside 0 to 9 (negative ones included) act as 6.
    const Case cases[] = {{6, "0300"},  {0, "010000ffff"}, {9, "0300"},
                          {12, "0300"}, {-1, "0300"},      {-7, "0300"}};
    // 0300 is one final block with the fixed codes: the final bit, the two type bits and the seven
    // zero bits of the end code make 10 bits, padded to 2 bytes. Level 0 writes a final stored
    // block instead: 01, the length 0000 and its complement ffff.
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(finishEmpty(c.level)), c.hex) << "level " << c.level;
    }
}

TEST(ZeeStream, FinishingIsFinal) {
    ZeeStream zs;
    ASSERT_TRUE(zs.initDeflate(6, true));
    const Bytes in = zvtest::bytesOf("hello hello hello");
    uint8_t buf[128];
    // The caller hands over input and room through these four fields and sets them again for each
    // new buffer. The stream itself keeps the totals and the checksum.
    zs.m_nextIn = in.data();
    zs.m_availIn = static_cast<uint32_t>(in.size());
    zs.m_nextOut = buf;
    zs.m_availOut = sizeof(buf);
    bool done = false;
    ASSERT_TRUE(zs.deflate(true, done));
    ASSERT_TRUE(done);
    EXPECT_EQ(zs.getStatus(), ZeeStream::kStatusFinishing);
    EXPECT_EQ(zs.m_totalIn, in.size());
    // After a single call the room used up must equal the running output total.
    const uint32_t produced = sizeof(buf) - zs.m_availOut;
    EXPECT_EQ(zs.m_totalOut, produced);
    // Adler-32 of the input (python's zlib as the reference).
    bool ok = false;
    const std::string adler =
        zvtest::runPython("import zlib\nprint('%08x' % zlib.adler32(b'hello hello hello'))\n", &ok);
    ASSERT_TRUE(ok);
    char mine[16];
    // The newline matches the one that python's print adds, so the two texts can be compared
    // whole.
    std::snprintf(mine, sizeof(mine), "%08x\n", zs.getAdler32());
    EXPECT_EQ(adler, mine);

    // Again with finishing: success, done, nothing produced.
    zs.m_nextOut = buf;
    // With the full room restored, any stray output would show as a smaller m_availOut.
    zs.m_availOut = sizeof(buf);
    done = false;
    EXPECT_TRUE(zs.deflate(true, done));
    EXPECT_TRUE(done);
    EXPECT_EQ(zs.m_availOut, sizeof(buf));
    // Without finishing, or with new input: refused, nothing touched.
    EXPECT_FALSE(zs.deflate(false, done));
    EXPECT_FALSE(done);
    zs.m_nextIn = in.data();
    zs.m_availIn = 3;
    EXPECT_FALSE(zs.deflate(true, done));
    EXPECT_EQ(zs.m_availIn, 3u);
    EXPECT_EQ(zs.m_availOut, sizeof(buf));
    // A packet after finishing is a stream error.
    zvtest::RecordingLog log;
    // deflate reports a refusal by its return value alone, while deflatePacket also writes a
    // message to the log it is given.
    EXPECT_FALSE(zs.deflatePacket(false, log));
    EXPECT_EQ(log.text(), "error: Zlib compression stream error (2).");
}

TEST(ZeeStream, RefusedCalls) {
    const Bytes in = zvtest::bytesOf("some input");
    uint8_t buf[64];
    struct Case {
        const char* what;
        bool init;
        bool nullOut;
        uint32_t room;
        bool nullIn;
        uint32_t availIn;
    };
    // Each row breaks one condition of deflate and keeps the others valid. In the last row the
    // pointers and the room are fine, but there is no input and no request to finish, so the call
    // has nothing it could do.
    const Case cases[] = {
        {"no deflater", false, false, 64, false, 10},
        {"no output pointer", true, true, 64, false, 10},
        {"no output room", true, false, 0, false, 10},
        {"input count without pointer", true, false, 64, true, 10},
        {"nothing to do", true, false, 64, false, 0},
    };
    for (const Case& c : cases) {
        ZeeStream zs;
        if (c.init) {
            ASSERT_TRUE(zs.initDeflate(6, false));
        }
        zs.m_nextIn = c.nullIn ? nullptr : in.data();
        zs.m_availIn = c.availIn;
        zs.m_nextOut = c.nullOut ? nullptr : buf;
        zs.m_availOut = c.room;
        // done starts as true, so the check below shows that a refused call clears it and does not
        // merely leave it alone.
        bool done = true;
        EXPECT_FALSE(zs.deflate(false, done)) << c.what;
        EXPECT_FALSE(done) << c.what;
        EXPECT_EQ(zs.m_availIn, c.availIn) << c.what;
        EXPECT_EQ(zs.m_availOut, c.room) << c.what;
        EXPECT_EQ(zs.m_totalIn, 0u) << c.what;
    }
    // deflatePacket refuses missing pointers and room without a message.
    ZeeStream zs;
    ASSERT_TRUE(zs.initDeflate(6, false));
    zvtest::RecordingLog log;
    zs.m_nextOut = nullptr;
    zs.m_availOut = 64;
    EXPECT_FALSE(zs.deflatePacket(false, log));
    zs.m_nextOut = buf;
    zs.m_availOut = 0;
    EXPECT_FALSE(zs.deflatePacket(false, log));
    zs.m_availOut = 64;
    zs.m_nextIn = nullptr;
    zs.m_availIn = 5;
    EXPECT_FALSE(zs.deflatePacket(false, log));
    EXPECT_TRUE(log.lines.empty());
    // No input: nothing to do, success.
    zs.m_availIn = 0;
    // m_nextIn is still null here, so a null pointer is refused only together with a nonzero
    // count. The full 64 bytes of room afterwards show that an empty packet does not even write a
    // flush marker.
    EXPECT_TRUE(zs.deflatePacket(false, log));
    EXPECT_EQ(zs.m_availOut, 64u);
}

TEST(ZeeStream, PacketStoredBelow64BytesCompressedFrom64) {
    const Bytes text = zvtest::bytesOf(
        "abcdefgh abcdefgh abcdefgh abcdefgh abcdefgh abcdefgh abcdefgh abcdefgh abcdefgh");
    struct Case {
        size_t n;
        bool storeOnly;
        bool stored;
    };
    // 63 and 64 sit on either side of the limit. The two rows of 80, the whole length of the text,
    // differ only in storeOnly, so the flag alone turns a compressed packet into a stored one.
    const Case cases[] = {{63, false, true},
                          {64, false, false},
                          {80, false, false},
                          {80, true, true},
                          {1, false, true}};
    for (const Case& c : cases) {
        const Bytes in(text.begin(), text.begin() + static_cast<long>(c.n));
        ZeeStream zs;
        ASSERT_TRUE(zs.initDeflate(6, false));
        uint8_t buf[256];
        zs.m_nextIn = in.data();
        zs.m_availIn = static_cast<uint32_t>(in.size());
        zs.m_nextOut = buf;
        zs.m_availOut = sizeof(buf);
        LogNull log;
        ASSERT_TRUE(zs.deflatePacket(c.storeOnly, log));
        EXPECT_EQ(zs.m_availIn, 0u);
        const Bytes out(buf, buf + (sizeof(buf) - zs.m_availOut));
        const std::string hex = toHex(out);
        // Every packet ends with the empty stored block of the full flush.
        ASSERT_GE(out.size(), 5u);
        // These four bytes are the length 0 and its complement in the empty stored block. The
        // three header bits before them share a byte with the end of the preceding data or its
        // padding, so only the last four bytes are fixed.
        EXPECT_EQ(hex.substr(hex.size() - 8), "0000ffff") << c.n;
        if (c.stored) {
            // One stored block (BFINAL 0, BTYPE 00, LEN, NLEN, the bytes),
            // then the empty stored block.
            Bytes want = {0x00, static_cast<uint8_t>(c.n), 0x00, static_cast<uint8_t>(~c.n & 0xFF),
                          0xFF};
            // For 63 bytes the packet starts 00 3f 00 c0 ff: the length 003f and its complement
            // ffc0, low byte first. The rows stay below 256 bytes, so the high bytes can be
            // constants.
            want.insert(want.end(), in.begin(), in.end());
            const Bytes marker = fromHex("000000ffff");
            want.insert(want.end(), marker.begin(), marker.end());
            EXPECT_EQ(hex, toHex(want)) << c.n;
        } else {
            // Compressed at level 3: the same bytes as python's zlib.
            bool ok = false;
            // Window bits of -15 ask python for raw data without a header, and 8 is zlib's default
            // memory level. Deflate output is not unique, so equal bytes need the same level and
            // the same matching rules. That ties the packet to level 3 although initDeflate was
            // given 6.
            const std::string py = zvtest::runPython(
                "import zlib\nc = zlib.compressobj(3, zlib.DEFLATED, -15, 8)\n"
                "d = bytes.fromhex('" +
                    toHex(in) +
                    "')\n"
                    "print((c.compress(d) + c.flush(zlib.Z_FULL_FLUSH)).hex())\n",
                &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(hex + "\n", py) << c.n;
            EXPECT_LT(out.size(), in.size());
        }
    }
}

// Packets continue one raw stream: the Adler-32 covers every packet's input
// and the concatenated output decodes to the concatenated input. The full
// flush drops the match history, so a later packet also decodes on its own.
TEST(ZeeStream, PacketsContinueOneStream) {
    // p1 and p3 share their first 300 bytes. If the match history survived the flush, p3 could
    // point back into p1 and would not decode alone. The 50 bytes of p2 stay under the limit and
    // go out stored, so the stream mixes both kinds of packet.
    const Bytes p1 = zvtest::bytesOf(std::string(300, 'a') + "the first packet");
    const Bytes p2 = zvtest::randomBytes(50, 9);
    const Bytes p3 = zvtest::bytesOf(std::string(300, 'a') + "the third packet");
    ZeeStream zs;
    ASSERT_TRUE(zs.initDeflate(6, true));
    LogNull log;
    std::string prog = "import zlib\nparts = []\n";
    Bytes all;
    // The output buffer is new in each round while zs carries the stream on. 1024 bytes hold any
    // of these packets, so one call takes all the input, which the check on m_availIn confirms.
    for (const Bytes* p : {&p1, &p2, &p3}) {
        uint8_t buf[1024];
        zs.m_nextIn = p->data();
        zs.m_availIn = static_cast<uint32_t>(p->size());
        zs.m_nextOut = buf;
        zs.m_availOut = sizeof(buf);
        ASSERT_TRUE(zs.deflatePacket(false, log));
        ASSERT_EQ(zs.m_availIn, 0u);
        prog += "parts.append(bytes.fromhex('" +
                toHex(Bytes(buf, buf + (sizeof(buf) - zs.m_availOut))) + "'))\n";
        all.insert(all.end(), p->begin(), p->end());
    }
    EXPECT_EQ(zs.m_totalIn, all.size());
    // The packets never close the stream with a final block, so the script uses decompressobj,
    // which accepts an unfinished stream where zlib.decompress would raise an error. The third
    // packet also goes to a new decompressor that has seen nothing before it.
    prog +=
        "o = zlib.decompressobj(-15)\n"
        "whole = o.decompress(b''.join(parts))\n"
        "alone = zlib.decompressobj(-15).decompress(parts[2])\n"
        "print(whole.hex(), alone.hex(), '%08x' % zlib.adler32(whole))\n";
    bool ok = false;
    const std::string py = zvtest::runPython(prog, &ok);
    ASSERT_TRUE(ok);
    char adler[16];
    std::snprintf(adler, sizeof(adler), "%08x", zs.getAdler32());
    EXPECT_EQ(py, toHex(all) + " " + toHex(p3) + " " + adler + "\n");
}

// ---- Whole streams ----

TEST(DeflateFromSource, ExactBytesOfEmptyInput) {
    LogNull log;
    bool ok = false;
    // The zlib form wraps the same 0300 in the header 789c and the checksum 00000001, since
    // Adler-32 starts at 1. The header is 789c at level 0 too, so it does not tell the level used.
    EXPECT_EQ(toHex(deflateMem({}, 6, true, log, &ok)), "789c030000000001");
    EXPECT_TRUE(ok);
    EXPECT_EQ(toHex(deflateMem({}, 6, false, log, &ok)), "0300");
    EXPECT_TRUE(ok);
    EXPECT_EQ(toHex(deflateMem({}, 0, true, log, &ok)), "789c010000ffff00000001");
    EXPECT_TRUE(ok);
    // Ten header bytes come first, then the deflate data, then a CRC-32 and a length that are both
    // zero for empty input.
    EXPECT_EQ(toHex(gzipMem({}, 6, log, &ok)),
              "1f8b080000000000000b0300"
              "0000000000000000");
    EXPECT_TRUE(ok);
    EXPECT_EQ(toHex(gzipMem({}, 0, log, &ok)),
              "1f8b080000000000000b010000ffff"
              "0000000000000000");
    EXPECT_TRUE(ok);
}

TEST(DeflateFromSource, ZlibTrailerIsBigEndianAdler) {
    LogNull log;
    bool ok = false;
    // The Adler-32 of "Wikipedia" is 0x11E60398 (the usual worked example).
    const Bytes z = deflateMem(zvtest::bytesOf("Wikipedia"), 6, true, log, &ok);
    ASSERT_TRUE(ok);
    // Two header and four trailer bytes must be there before the iterator arithmetic below is
    // valid.
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(toHex(Bytes(z.begin(), z.begin() + 2)), "789c");
    // The low half 0398 is 920, which is 1 plus the sum 919 of the nine character codes. It comes
    // last because the high half is written first.
    EXPECT_EQ(toHex(Bytes(z.end() - 4, z.end())), "11e60398");
}

TEST(DeflateFromSource, LevelOutsideRangeIsSix) {
    // at() throws if the generator gave too few items, where a plain index would read past the
    // end.
    const Bytes& in = corpus().at(7);  // mixed text, noise and runs
    LogNull log;
    bool ok = false;
    const Bytes six = deflateMem(in, 6, false, log, &ok);
    ASSERT_TRUE(ok);
    for (int32_t level : {10, 12, -1, 1000}) {
        EXPECT_EQ(deflateMem(in, level, false, log, &ok), six) << level;
        EXPECT_TRUE(ok);
    }
    // Level 1 has to differ. Otherwise the equal results above would also hold for a compressor
    // that ignores its level.
    EXPECT_NE(deflateMem(in, 1, false, log, &ok), six);
}

// Every level and format over the corpus, decoded by python's zlib (raw,
// zlib, gzip), the gzip program and our own decoder.
TEST(DeflateFromSource, CorpusRoundTripsAtEveryLevel) {
    const std::vector<Bytes>& items = corpus();
    // With an empty corpus the loops below would not run and most of the test would pass without
    // checking anything.
    ASSERT_GE(items.size(), 10u) << "corpus generator did not run";
    TempDir dir;
    LogNull log;
    const char* kFormats[] = {"raw", "zlib", "gz"};
    for (size_t i = 0; i < items.size(); ++i) {
        writeFile(dir.file("i" + std::to_string(i)), items[i]);
        for (int32_t level = 0; level <= 9; ++level) {
            for (int fmt = 0; fmt < 3; ++fmt) {
                bool ok = false;
                const Bytes out = fmt == 2 ? gzipMem(items[i], level, log, &ok)
                                           : deflateMem(items[i], level, fmt == 1, log, &ok);
                ASSERT_TRUE(ok) << i << " " << level << " " << fmt;
                // The python script takes these names apart again: the number after 'o' selects
                // the original file 'i', and the ending selects the format. A change to the
                // pattern has to be made in both places.
                writeFile(dir.file("o" + std::to_string(i) + "_" + std::to_string(level) + "." +
                                   kFormats[fmt]),
                          out);

                // Our decoder: raw and zlib directly, gzip past its 10-byte
                // header with the 8-byte trailer left over.
                const bool raw = fmt != 1;
                // Ten bytes are enough to skip because gzipMem writes no name, comment or extra
                // field; any of these would make the header longer.
                const size_t skip = fmt == 2 ? 10 : 0;
                zvtest::Decoded d =
                    zvtest::inflateChunks(out.data() + skip, out.size() - skip, 0, raw, false, log);
                ASSERT_TRUE(d.ok && d.done) << i << " " << level << " " << fmt;
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing buffers of up to 4
                // MB.
                EXPECT_TRUE(d.out == items[i]) << i << " " << level << " " << fmt;
                // For zlib, nothing left over means that the decoder also consumed the four
                // checksum bytes. Raw data has no trailer to leave.
                EXPECT_EQ(d.leftover, fmt == 2 ? 8 : 0);
                // And through the whole-stream decoders: the zlib trailer and
                // the gzip trailer are checked there.
                if (fmt == 1 && level % 3 == 0) {
                    // The slower second pass runs at levels 0, 3, 6 and 9.
                    zavora::_zvMemoryDataSource src;
                    src.initializeMemSource(out.data(), static_cast<uint32_t>(out.size()));
                    DataBuffer back;
                    zavora::OutputDataBuffer sink(&back);
                    zavora::_zvIoParams params(nullptr);
                    EXPECT_TRUE(zavora::inflateFromSource(true, src, sink, false, params, 0, log));
                    EXPECT_TRUE(bytesOfDb(back) == items[i]) << i << " " << level;
                } else if (fmt == 2 && level % 3 == 0) {
                    DataBuffer gz;
                    setDb(gz, out);
                    DataBuffer back;
                    EXPECT_TRUE(zavora::unGzipSource(gz, back, log, nullptr));
                    EXPECT_TRUE(bytesOfDb(back) == items[i]) << i << " " << level;
                }
            }
        }
    }
    bool ok = false;
    // Window bits of -15, 15 and 31 select raw, zlib and gzip. Besides equal data, the script
    // wants the stream to have ended (eof) with no bytes after it (unused_data). The gzip files
    // must also pass the gzip program's own test and unpack to the same bytes. Failing names are
    // collected, so the report says which level and format went wrong.
    const std::string report = zvtest::runPython(
        "import glob, os, subprocess, zlib\n"
        "d = '" +
            dir.path() +
            "'\n"
            "bad = []\n"
            "n = 0\n"
            "for p in sorted(glob.glob(d + '/o*')):\n"
            "    name = os.path.basename(p)\n"
            "    item, rest = name[1:].split('_')\n"
            "    fmt = rest.split('.')[1]\n"
            "    want = open(d + '/i' + item, 'rb').read()\n"
            "    got = open(p, 'rb').read()\n"
            "    wbits = {'raw': -15, 'zlib': 15, 'gz': 31}[fmt]\n"
            "    o = zlib.decompressobj(wbits)\n"
            "    if o.decompress(got) != want or not o.eof or o.unused_data:\n"
            "        bad.append(name)\n"
            "    if fmt == 'gz':\n"
            "        if subprocess.run(['gzip', '-t', p]).returncode != 0:\n"
            "            bad.append('gzip -t ' + name)\n"
            "        r = subprocess.run(['gzip', '-dc', p], capture_output=True)\n"
            "        if r.returncode != 0 or r.stdout != want:\n"
            "            bad.append('gzip -dc ' + name)\n"
            "    n += 1\n"
            "print(n, bad)\n",
        &ok);
    ASSERT_TRUE(ok);
    // Ten levels in three formats give 30 files per item. The count catches a run that found too
    // few files, which an empty list of failures alone would hide.
    EXPECT_EQ(report, std::to_string(items.size() * 30) + " []\n");
}

namespace {

// A source whose reads fail from the given read on.
class FailingSource : public zavora::_zvMemoryDataSource {
public:
    // Reads are counted from 1, so failAt = 1 fails the very first one, and a failing read
    // delivers no bytes. The others are cut to at most 1000 bytes, so an input of 5000 takes
    // several reads and a failure on the second or third can be reached.
    bool _readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos,
                     zavora::_zvIoParams& params, uint32_t waitMs, zavora::LogBase& log) override {
        if (++reads >= failAt) {
            count = 0;
            return false;
        }
        return zavora::_zvMemoryDataSource::_readSource(buf, max < 1000 ? max : 1000, count, eos,
                                                        params, waitMs, log);
    }
    int reads = 0;
    int failAt = 2;
};

// A sink that refuses every write from the given one on.
class FailingSink : public zavora::_zvOutput {
public:
    // The bytes are dropped and only the calls counted. With failAt = 3 the first two writes
    // succeed and the third is refused.
    bool writeOutputBytes(const uint8_t*, uint32_t, zavora::_zvIoParams&,
                          zavora::LogBase&) override {
        return ++writes < failAt;
    }
    int writes = 0;
    int failAt = 1;
};

}  // namespace

TEST(DeflateFromSource, FailuresAreReported) {
    const Bytes in = zvtest::randomBytes(100000, 7);
    zavora::_zvIoParams params(nullptr);
    struct Case {
        int sourceFailAt;
        int sinkFailAt;
        bool zlibFormat;
        uint32_t inputLen;
        const char* message;
    };
    // 99 keeps that side from failing before the other one does. The message then tells which step
    // broke: the first read, a later read, a write while reading, the finishing write or the
    // header.
    const Case cases[] = {
        {1, 99, false, 5000, "Failed to read 1st chunk for deflate"},
        {2, 99, false, 5000, "Failed to read Nth chunk for file deflate"},
        {3, 99, true, 5000, "Failed to read Nth chunk for file deflate"},
        // Stored data comes out while the source is read.
        {99, 1, false, 100000, "Failed to write compressed data to output file."},
        // Nothing to read: the first write is the finishing one.
        {99, 1, false, 0, "Failed to write compressed data to output. (2)"},
        // The zlib header itself cannot be written (the sink says why).
        {99, 1, true, 5000, "Failed to write bytes."},
    };
    for (const Case& c : cases) {
        FailingSource src;
        src.failAt = c.sourceFailAt;
        src.initializeMemSource(in.data(), c.inputLen);
        FailingSink sink;
        sink.failAt = c.sinkFailAt;
        zvtest::RecordingLog log;
        // Level 0 stores the random data, so 100000 bytes produce output well before the source
        // ends. Other log lines may surround the expected one, so the check searches the text and
        // does not compare it whole.
        EXPECT_FALSE(zavora::deflateFromSource(c.zlibFormat, src, sink, 0, params, log))
            << c.message;
        EXPECT_NE(log.text().find(std::string("error: ") + c.message), std::string::npos)
            << log.text();
    }
    // The trailer write failing.
    {
        // Here the source works and holds just 10 bytes, so the compressed data fits one finishing
        // write and the trailer becomes the third.
        zavora::_zvMemoryDataSource src;
        src.initializeMemSource(in.data(), 10);
        FailingSink sink;
        sink.failAt = 3;  // header, one finishing write, then the trailer
        zvtest::RecordingLog log;
        EXPECT_FALSE(zavora::deflateFromSource(true, src, sink, 6, params, log));
        EXPECT_NE(log.text().find("error: Failed to write adler checksum."), std::string::npos)
            << log.text();
    }
}

TEST(DeflateFromSource, VerboseLogNamesItsSteps) {
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    bool ok = false;
    deflateMem(zvtest::bytesOf("Wikipedia"), 6, true, log, &ok);
    ASSERT_TRUE(ok);
    const std::string t = log.text();
    for (const char* line :
         {"enter: deflateFromSource", "data: firstChunkNumBytes = 9", "info: End of data source.",
          "info: Finalizing compressed output...", "data: outputComplete = True",
          "info: Adding adler checksum.", "data: adlerChecksum = 0x11e60398", "leave"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    }
    // 2 header + deflate data + 4 trailer bytes.
    EXPECT_NE(t.find("data: outputByteCount = "), std::string::npos);
    // The same call without the verbose flag must log nothing, so all the lines above belong to
    // verbose logging and a successful run is silent.
    zvtest::RecordingLog quiet;
    deflateMem(zvtest::bytesOf("Wikipedia"), 6, true, quiet, &ok);
    EXPECT_TRUE(quiet.lines.empty()) << quiet.text();
}

// ---- gzip header ----

TEST(GzipHeader, FieldsAsWritten) {
    struct Case {
        const char* name;
        const char* comment;
        size_t extraLen;
        bool withTime;
        const char* hexStart;
    };
    // MTIME 0x5F5E1000 little-endian; XLEN little-endian; zero-ended texts.
    // ID, CM, FLG | MTIME | XFL, OS | the optional fields.
    const Case cases[] = {
        {"", "", 0, false,
         "1f8b0800"
         "00000000"
         "000b"},
        {"", "", 0, true,
         "1f8b0800"
         "00105e5f"
         "000b"},
        {"a.txt", "", 0, false,
         "1f8b0808"
         "00000000"
         "000b"
         "612e74787400"},
        {"", "hi", 0, false,
         "1f8b0810"
         "00000000"
         "000b"
         "686900"},
        {"", "", 3, false,
         "1f8b0804"
         "00000000"
         "000b"
         "0300"
         "000102"},
        {"n", "c", 2, true,
         "1f8b081c"
         "00105e5f"
         "000b"
         "0200"
         "0001"
         "6e00"
         "6300"},
    };
    // The flag byte adds 04 for the extra field, 08 for the name and 10 for the comment, which
    // makes 1c in the last row. The fields follow in that order too, although the name is passed
    // before the extra data.
    for (const Case& c : cases) {
        DataBuffer out;
        zavora::XString name(c.name);
        zavora::XString comment(c.comment);
        DataBuffer extra;
        for (size_t i = 0; i < c.extraLen; ++i) {
            ASSERT_TRUE(extra.appendByte(static_cast<uint8_t>(i)));
        }
        zavora::UnixTime t;
        // The time is set in every row, so the rows without withTime show that a valid time is
        // left out and written as zero.
        t.m_seconds = 0x5F5E1000;
        LogNull log;
        ASSERT_TRUE(zavora::writeGzipHeader(out, name, c.withTime, t, extra, comment, log));
        EXPECT_EQ(toHex(bytesOfDb(out)), c.hexStart) << c.name << "/" << c.comment;
    }
}

TEST(GzipHeader, ExtraCutTo16BitsAndNameInAnsi) {
    DataBuffer out;
    zavora::XString name("caf\xc3\xa9.txt");  // UTF-8 e-acute: 0xE9 in the ANSI page
    zavora::XString none;
    DataBuffer extra;
    // 65541 bytes leave 5 in a 16-bit length (65541 - 65536), and just as many bytes are written.
    // A reader that follows XLEN therefore lands on the first byte of the name.
    ASSERT_TRUE(extra.appendByteN(0xAB, 65536 + 5));
    zavora::UnixTime t;
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    ASSERT_TRUE(zavora::writeGzipHeader(out, name, false, t, extra, none, log));
    EXPECT_EQ(log.text(), "info: Not including file last-mod time in Gzip");
    const Bytes b = bytesOfDb(out);
    // 10 + XLEN(2) + 5 extra bytes + name + zero.
    ASSERT_EQ(b.size(), 10u + 2 + 5 + 9);
    // 04 for the extra field plus 08 for the name. The two UTF-8 bytes of the accented letter
    // become one, so the name takes 8 bytes and its zero.
    EXPECT_EQ(b[3], 0x0C);
    EXPECT_EQ(toHex(Bytes(b.begin() + 10, b.begin() + 17)), "0500ababababab");
    EXPECT_EQ(toHex(Bytes(b.begin() + 17, b.end())), "636166e92e74787400");
}

// A member with every header field we write, read back by python's gzip
// module and the gzip program.
TEST(GzipHeader, FullHeaderMemberReadByPeers) {
    const Bytes data = zvtest::bytesOf("The quick brown fox jumps over the lazy dog. The quick.");
    DataBuffer member;
    zavora::XString name("fox.txt");
    zavora::XString comment("a comment");
    DataBuffer extra;
    // The subfield is a two-byte id, the length 4 with its low byte first, and four data bytes.
    // The size 8 has to be passed because the length contains a zero byte that would end a C
    // string.
    ASSERT_TRUE(extra.append("AB\x04\x00wxyz", 8));  // one subfield "AB" of 4 bytes
    zavora::UnixTime t;
    t.m_seconds = 1700000000;
    LogNull log;
    ASSERT_TRUE(zavora::writeGzipHeader(member, name, true, t, extra, comment, log));
    bool ok = false;
    // Raw data is needed here, since the gzip header takes the place of the zlib one.
    const Bytes body = deflateMem(data, 9, false, log, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(member.append(body.data(), static_cast<uint32_t>(body.size())));
    // Trailer from python's CRC-32 so the header is what is under test.
    const std::string crcHex = zvtest::runPython(
        "import zlib, struct\nprint(struct.pack('<II', zlib.crc32(bytes.fromhex('" + toHex(data) +
            "')), " + std::to_string(data.size()) + ").hex())\n",
        &ok);
    ASSERT_TRUE(ok);
    // The script packs the CRC-32 and the length as two little-endian 32-bit numbers, 8 bytes or
    // 16 hex digits. Cutting there also drops the newline from print.
    const Bytes trailer = fromHex(crcHex.substr(0, 16));
    ASSERT_TRUE(member.append(trailer.data(), 8));

    TempDir dir;
    writeFile(dir.file("m.gz"), bytesOfDb(member));
    // python's gzip takes mtime from the member header while reading, so the script reads the data
    // before it prints the time.
    const std::string py = zvtest::runPython("import gzip\nf = gzip.open('" + dir.file("m.gz") +
                                                 "')\nd = f.read()\n"
                                                 "print(d.hex(), f.mtime)\n",
                                             &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(py, toHex(data) + " 1700000000\n");
    // The N option makes gzip list the name stored in the header. Without it the listing would
    // show a name derived from m.gz, and the check would not test the header.
    const std::string listing = zvtest::runCommand("gzip -lvN " + dir.file("m.gz"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(listing.find("fox.txt"), std::string::npos) << listing;
}

// ---- The packet codec ----

namespace {

// Ties a codec to a work buffer that lives as long as it does. The codec holds a bare pointer into
// work, so a copy of this struct would still point at the buffer of the first one, and resizing
// work would leave the pointer stale.
struct PacketCodec {
    DeflateCodec codec;
    std::vector<uint8_t> work;
    explicit PacketCodec(uint32_t workSize) : work(workSize) {
        codec.m_workBuf = work.data();
        codec.m_workBufSize = workSize;
    }
};

}  // namespace

// Three packets: each ends on the flush marker and decodes at once, one after
// another, with one python decompressor that sees the stream from its header.
TEST(DeflateCodec, ThreePacketsDecodeOneByOne) {
    const Bytes text = zvtest::bytesOf(
        "SSH_MSG_CHANNEL_DATA carries the data of a channel; "
        "SSH_MSG_CHANNEL_DATA carries the data of a channel again. ");
    const std::vector<Bytes> packets = {text, zvtest::randomBytes(40, 3),
                                        Bytes(text.rbegin(), text.rend())};
    // 65536 bytes take each packet in one go, while 16 force the output through the work buffer in
    // many small pieces. Both must give a stream that decodes packet by packet.
    for (uint32_t workSize : {65536u, 16u}) {
        PacketCodec pc(workSize);
        LogNull log;
        DataBuffer header;
        ASSERT_TRUE(pc.codec.beginDeflate(header, log));
        EXPECT_EQ(toHex(bytesOfDb(header)), "789c");
        // The header goes in on its own and yields no bytes, which is the empty first result that
        // the last print shows as a dash.
        std::string prog =
            "import zlib\no = zlib.decompressobj(15)\nr = []\n"
            "r.append(o.decompress(bytes.fromhex('789c')).hex())\n";
        for (const Bytes& p : packets) {
            DataBuffer in;
            setDb(in, p);
            DataBuffer out;
            ASSERT_TRUE(pc.codec.moreDeflate(in, false, out, log, nullptr));
            const std::string hex = toHex(bytesOfDb(out));
            // This check has to come first, because hex.size() - 8 would wrap around on a shorter
            // text.
            ASSERT_GE(hex.size(), 8u);
            EXPECT_EQ(hex.substr(hex.size() - 8), "0000ffff") << workSize;
            prog += "r.append(o.decompress(bytes.fromhex('" + hex + "')).hex())\n";
        }
        // Writing '-' for an empty result keeps four visible fields in the line. eof stays False
        // because a packet ends with a flush and not with a final block.
        prog += "print(' '.join(x or '-' for x in r), o.eof)\n";
        bool ok = false;
        const std::string py = zvtest::runPython(prog, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(py, "- " + toHex(packets[0]) + " " + toHex(packets[1]) + " " + toHex(packets[2]) +
                          " False\n")
            << workSize;
    }
}

// The stream carries on from packet to packet: our decoding codec, begun once
// on the header, decodes each later packet as it comes; the second packet
// (stored, under 64 bytes) and the third (compressed) are not new streams.
TEST(DeflateCodec, StreamContinuesAcrossPacketsWithOurDecoder) {
    PacketCodec pc(4096);
    pc.codec.m_level = 9;
    LogNull log;
    DataBuffer header;
    ASSERT_TRUE(pc.codec.beginDeflate(header, log));
    // The peer gets no work buffer; in this test just the deflating side is given one. It keeps
    // its own stream state, so it has to see every packet once and in order.
    DeflateCodec peer;
    DataBuffer none;
    ASSERT_TRUE(peer.beginInflate(true, header, none, log, nullptr));
    EXPECT_EQ(none.getSize(), 0u);
    // Random bytes do not shrink, so 3000 fit the 4096-byte work buffer while 20000 need several
    // rounds. The 500 equal bytes compress well, and "short" would be stored for its length even
    // without the flag.
    const std::vector<Bytes> packets = {zvtest::randomBytes(3000, 1), zvtest::bytesOf("short"),
                                        Bytes(500, 'x'), zvtest::randomBytes(20000, 2)};
    for (size_t i = 0; i < packets.size(); ++i) {
        DataBuffer in;
        setDb(in, packets[i]);
        DataBuffer out;
        // The second packet is sent store-only; the last one does not fit
        // the work buffer in one go.
        ASSERT_TRUE(pc.codec.moreDeflate(in, i == 1, out, log, nullptr));
        DataBuffer back;
        ASSERT_TRUE(peer.moreInflate(out, back, log, nullptr)) << i;
        EXPECT_TRUE(bytesOfDb(back) == packets[i]) << i;
    }
}

TEST(DeflateCodec, Errors) {
    DataBuffer in;
    setDb(in, zvtest::bytesOf("data"));
    DataBuffer out;
    {
        PacketCodec pc(0);
        // data() of an empty vector may or may not be null, so the pointer is cleared by hand.
        pc.codec.m_workBuf = nullptr;
        zvtest::RecordingLog log;
        // This codec was not begun either, yet the message names the buffer, so the buffer is
        // checked before the stream.
        EXPECT_FALSE(pc.codec.moreDeflate(in, false, out, log, nullptr));
        EXPECT_EQ(log.text(), "error: No deflate buffer.");
    }
    {
        PacketCodec pc(1024);
        zvtest::RecordingLog log;
        EXPECT_FALSE(pc.codec.moreDeflate(in, false, out, log, nullptr));
        EXPECT_EQ(log.text(), "error: Deflate not initialized.");
        DataBuffer empty;
        ASSERT_TRUE(pc.codec.beginDeflate(out, log));
        // An empty packet succeeds and adds nothing, not even a flush marker: out still holds just
        // the two header bytes.
        EXPECT_TRUE(pc.codec.moreDeflate(empty, false, out, log, nullptr));
        EXPECT_EQ(toHex(bytesOfDb(out)), "789c");
        // A second beginDeflate starts a new stream with a new header.
        ASSERT_TRUE(pc.codec.beginDeflate(out, log));
        // beginDeflate appends to the buffer it is given, so the first header is still in front of
        // the second.
        EXPECT_EQ(toHex(bytesOfDb(out)), "789c789c");
    }
}
