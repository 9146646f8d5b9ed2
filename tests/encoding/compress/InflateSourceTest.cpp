// Decoding whole streams from data sources (InflateState::inflateSource,
// inflateFromSource) and the packet decoder of DeflateCodec, against python's
// zlib.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogNull.h"
#include "encoding/compress/DeflateCodec.h"
#include "encoding/compress/InflateState.h"
#include "encoding/compress/InflateTestUtil.h"
#include "encoding/compress/ZlibFormat.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;

namespace {

// What one decode left behind, copied out so that a test can still read it after the source, sink
// and log are gone.
struct SourceResult {
    bool ok = false;
    Bytes out;
    // Where the source stands after the decode. It equals the length of the compressed stream when
    // bytes behind the stream were not counted as consumed.
    int64_t position = 0;
    std::string log;
};

// Runs one decode with a source, sink and log of its own, so cases can't affect each other. The
// caller keeps ownership of `pm`, which must outlive the call and may be null.
SourceResult fromSource(const Bytes& in, bool zlib, bool d64 = false,
                        ProgressMonitor* pm = nullptr) {
    _zvMemoryDataSource src;
    src.initializeMemSource(in.data(), static_cast<uint32_t>(in.size()));
    DataBuffer db;
    OutputDataBuffer sink(&db);
    _zvIoParams params(pm);
    zvtest::RecordingLog log;
    SourceResult r;
    r.ok = inflateFromSource(zlib, src, sink, d64, params, 0, log);
    // Copied whether or not the decode succeeded, because a failed decode may already have written
    // part of its output.
    r.out.assign(db.getData(), db.getData() + db.getSize());
    r.position = src.getSourcePosition();
    r.log = log.text();
    return r;
}

// A source whose reads fail.
class FailingSource : public _zvDataSource {
public:
    bool _readSource(uint8_t*, uint32_t, uint32_t& count, bool& eos, _zvIoParams&, uint32_t,
                     LogBase&) override {
        // No bytes but also no end of data, so the false return is the one sign of failure and
        // can't be mistaken for an empty source.
        count = 0;
        eos = false;
        return false;
    }
};

// An application that asks to stop at its first heartbeat.
class AbortingEvent : public ProgressEvent {
public:
    void AbortQuery(bool* abort) override { *abort = true; }
};

}  // namespace

TEST(InflateFromSource, DecodesPythonStreams) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    for (const auto& s : c.streams) {
        // Format 2 is gzip, whose header neither mode of the decoder reads. Levels 0 and 6 cover
        // stored and compressed blocks.
        if (s.format == 2 || s.strategy != 0 || (s.level != 0 && s.level != 6)) {
            continue;
        }
        SCOPED_TRACE("item " + std::to_string(s.item) + " level " + std::to_string(s.level));
        // What follows the stream stays in the source.
        Bytes in = s.data;
        in.insert(in.end(), {1, 2, 3});
        const SourceResult r = fromSource(in, s.format == 1);
        ASSERT_TRUE(r.ok) << r.log;
        ASSERT_TRUE(r.out == c.items[s.item]);
        EXPECT_EQ(r.position, static_cast<int64_t>(s.data.size()));
    }
}

TEST(InflateFromSource, AdlerMismatchFails) {
    // The letter "a" as a zlib stream: header 789c, deflate data 4b0400, then the Adler-32
    // 00620062.
    Bytes in = fromHex("789c4b040000620062");
    // Turns the last Adler byte from 62 into 63. The deflate data stays valid, so the failure has
    // to come from the checksum comparison.
    in[8] ^= 1;
    const SourceResult r = fromSource(in, true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("error: Computed and received Adler checksums do NOT match."),
              std::string::npos)
        << r.log;
}

// Data that ends early is a failure, never a short success.
TEST(InflateFromSource, TruncatedStreamsFail) {
    const Bytes zlibA = fromHex("789c4b040000620062");
    // Of the 9 bytes these keep 5 (header and deflate data), 8 (one trailer byte short), 3 (header
    // and the first deflate byte) and none.
    const Bytes cases[] = {
        Bytes(zlibA.begin(), zlibA.end() - 4),  // no trailer
        Bytes(zlibA.begin(), zlibA.end() - 1),  // part of the trailer
        Bytes(zlibA.begin(), zlibA.begin() + 3),
        Bytes(),
    };
    for (const auto& in : cases) {
        const SourceResult r = fromSource(in, true);
        EXPECT_FALSE(r.ok) << zvtest::toHex(in);
        EXPECT_NE(r.log.find("error: Inflate from source failed."), std::string::npos) << r.log;
    }
    // A raw stream whose final block never comes (a non-final stored block).
    const SourceResult r = fromSource(fromHex("000500faff68656c6c6f"), false);
    EXPECT_FALSE(r.ok);
    // The block is 00 (not final, stored), length 0005, its complement fffa and five bytes. Those
    // bytes reach the sink before the missing next block is noticed, so output alone doesn't prove
    // success.
    EXPECT_EQ(r.out, zvtest::bytesOf("hello"));
    EXPECT_NE(r.log.find("error: Compressed data ended before the end of the deflate stream."),
              std::string::npos)
        << r.log;
}

TEST(InflateFromSource, DamagedStreamLogsDecodeError) {
    // 0x789d is 30877, which leaves 1 when divided by 31, so the header check refuses it before
    // any block is read.
    const SourceResult r = fromSource(fromHex("789d0300"), true);
    EXPECT_FALSE(r.ok);
    const char* expected[] = {"enter: inflateFromSource", "enter: inflateSource",
                              "data: zlib_header = 0x789d", "data: decodeErrNum = 1",
                              "error: inflate decode error.", "error: inflateBlock failed.",
                              "error: Inflate from source failed."};
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, though others may stand between them.
    size_t at = 0;
    for (const char* line : expected) {
        at = r.log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.log;
    }
}

TEST(InflateFromSource, ReadFailureAndAbortFail) {
    FailingSource src;
    DataBuffer db;
    OutputDataBuffer sink(&db);
    _zvIoParams params(nullptr);
    zvtest::RecordingLog log;
    EXPECT_FALSE(inflateFromSource(true, src, sink, false, params, 0, log));
    EXPECT_NE(log.text().find("error: Data source read failed."), std::string::npos);

    AbortingEvent ev;
    ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 1, 100, 0);
    ASSERT_NE(pm, nullptr);
    // The stream itself is valid, so the abort is what makes this decode fail.
    const SourceResult r = fromSource(fromHex("789c4b040000620062"), true, false, pm);
    // Nothing in `r` refers to the monitor, and the parameters that held it ended with fromSource.
    delete pm;
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("aborted by application callback."), std::string::npos) << r.log;
}

TEST(InflateSource, ChunkSizesAndLeftover) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    const zvtest::PyStream* pick = nullptr;
    for (const auto& s : c.streams) {
        // A raw stream with output much longer than deflate's 32 KiB window. If several match, the
        // last one is used.
        if (s.format == 0 && s.level == 9 && s.strategy == 0 && c.items[s.item].size() == 200000) {
            pick = &s;
        }
    }
    ASSERT_NE(pick, nullptr);
    Bytes in = pick->data;
    in.insert(in.end(), 8, 0xEE);  // as a gzip trailer would follow
    // From one byte per read to chunks larger than the whole input. Zero must work too.
    for (uint32_t chunk : {0u, 1u, 256u, 1000u, 262144u, 1000000u}) {
        _zvMemoryDataSource src;
        src.initializeMemSource(in.data(), static_cast<uint32_t>(in.size()));
        DataBuffer db;
        OutputDataBuffer sink(&db);
        _zvIoParams params(nullptr);
        LogNull log;
        InflateState st({.zlibWrapper = false});
        ASSERT_TRUE(st.inflateSource(&src, chunk, &sink, params, 0, log)) << chunk;
        EXPECT_TRUE(Bytes(db.getData(), db.getData() + db.getSize()) == c.items[pick->item]);
        // A large chunk pulls in the 0xEE bytes together with the end of the stream, yet the
        // position must stop right before them.
        EXPECT_EQ(src.getSourcePosition(), static_cast<int64_t>(pick->data.size())) << chunk;
    }
}

// Packets compressed by python with a full flush after each, decoded one by
// one as they arrive.
TEST(DeflateCodec, DecodesPacketsAsTheyArrive) {
    bool ok = false;
    // One compressor makes all four packets, so the zlib header is in the first alone. No packet
    // holds a final block or a trailer, and each must still decode successfully.
    const std::string out = zvtest::runPython(
        "import zlib\n"
        "c = zlib.compressobj(6, zlib.DEFLATED, 15)\n"
        "for p in [b'', b'first packet ' * 20, bytes(range(256)) * 3, b'x']:\n"
        "    print((c.compress(p) + c.flush(zlib.Z_FULL_FLUSH)).hex())\n",
        &ok);
    ASSERT_TRUE(ok);
    std::vector<Bytes> packets;
    size_t pos = 0;
    // Relies on print ending each line with a newline: after the last one `pos` equals the size
    // and the loop stops.
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        packets.push_back(fromHex(out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    ASSERT_EQ(packets.size(), 4u);
    Bytes p1;
    for (int i = 0; i < 20; ++i) {
        const std::string s = "first packet ";
        p1.insert(p1.end(), s.begin(), s.end());
    }
    Bytes p2;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 256; ++i) {
            p2.push_back(static_cast<uint8_t>(i));
        }
    }
    const Bytes expect[] = {Bytes(), p1, p2, zvtest::bytesOf("x")};

    DeflateCodec codec;
    zvtest::RecordingLog log;
    DataBuffer in;
    DataBuffer dec;
    // Continuing needs a stream begun earlier. The exact log comparison below also shows that
    // nothing else is logged.
    EXPECT_FALSE(codec.moreInflate(in, dec, log, nullptr));
    EXPECT_EQ(log.text(), "error: Inflator not initialized.");
    for (size_t i = 0; i < packets.size(); ++i) {
        in.clear();
        ASSERT_TRUE(in.append(packets[i].data(), static_cast<uint32_t>(packets[i].size())));
        // Emptied so that the comparison sees the output of this packet alone.
        dec.clear();
        if (i == 0) {
            ASSERT_TRUE(codec.beginInflate(true, in, dec, log, nullptr));
        } else {
            ASSERT_TRUE(codec.moreInflate(in, dec, log, nullptr));
        }
        EXPECT_TRUE(Bytes(dec.getData(), dec.getData() + dec.getSize()) == expect[i]) << i;
    }
    // A new stream replaces the old one; no bytes is success.
    in.clear();
    EXPECT_TRUE(codec.beginInflate(false, in, dec, log, nullptr));
    // Damage is a failure.
    const Bytes bad = fromHex("07");
    // The low bits of 07 are 1 (final block) and 11 (type 3), a block type that deflate reserves.
    EXPECT_FALSE(codec.beginInflateBytes(false, bad.data(), 1, dec, log, nullptr));
}

// The output limit of one decode call: a packet that inflates to exactly the
// limit passes, one byte more fails (growth stops there) and says so.
TEST(DeflateCodec, OutputLimitStopsOneCallFromGrowingPastIt) {
    bool ok = false;
    // Zeros compress to very small packets, so it is the output size that meets the limit. The
    // sync flush lets each packet decode completely without ending the stream.
    const std::string out = zvtest::runPython(
        "import zlib\n"
        "c = zlib.compressobj(6, zlib.DEFLATED, 15)\n"
        "for n in [100000, 100001]:\n"
        "    print((c.compress(b'\\0' * n) + c.flush(zlib.Z_SYNC_FLUSH)).hex())\n",
        &ok);
    ASSERT_TRUE(ok);
    const size_t nl = out.find('\n');
    DataBuffer first;
    DataBuffer second;
    Bytes a = fromHex(out.substr(0, nl));
    // The second line runs from nl + 1 up to the next newline, hence the length less nl and 1.
    Bytes b = fromHex(out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1));
    ASSERT_TRUE(first.append(a.data(), static_cast<uint32_t>(a.size())));
    ASSERT_TRUE(second.append(b.data(), static_cast<uint32_t>(b.size())));

    DeflateCodec codec;
    // Set before the first call, so both calls run under the same limit.
    codec.m_maxInflateOut = 100000;
    DataBuffer result;
    zvtest::RecordingLog log;
    ASSERT_TRUE(codec.beginInflate(true, first, result, log, nullptr));
    EXPECT_EQ(result.getSize(), 100000u);
    EXPECT_FALSE(codec.m_inflateLimitHit);
    // Without this the size checked at the end would include the 100000 bytes of the first call.
    result.clear();
    EXPECT_FALSE(codec.moreInflate(second, result, log, nullptr));
    // The flag lets a caller tell a reached limit from damaged data, since both return false.
    EXPECT_TRUE(codec.m_inflateLimitHit);
    EXPECT_LE(result.getSize(), 100000u);
    EXPECT_NE(log.text().find("error: Inflated data exceeds the limit."), std::string::npos);
}
