// Data sources: memory and file sources, the read and copy loops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/OutputFile.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/TestEvents.h"
#include "core/io/ZipCRC.h"
#include "core/io/zvFileDataSource.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogNull.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::RecordingEvent;
using zvtest::RecordingLog;
using zvtest::TempDirTest;

// Compares complete lines, so an expected text has to carry its "error: " prefix and a mere part
// of a line does not match. Other recorded lines before or after it do no harm.
bool hasLine(const RecordingLog& log, const std::string& line) {
    for (const std::string& l : log.lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// The text is built from an iterator range, so zero bytes inside the random data reach the file
// instead of ending the string early.
std::string writeBytesFile(const zvtest::TempDir& tmp, const std::string& name, const Bytes& b) {
    return tmp.write(name, std::string(b.begin(), b.end()));
}

// A source that reports no bytes and no end: the loops over it must stop.
class StalledSource : public _zvDataSource {
public:
    // Answers success with a count of zero and no end, so neither the result nor the end flag
    // gives a loop a reason to stop. The call counter lets a test tell one attempt from many.
    bool _readSource(uint8_t*, uint32_t, uint32_t& count, bool& eos, _zvIoParams&, uint32_t,
                     LogBase&) override {
        count = 0;
        eos = false;
        ++reads;
        return true;
    }
    bool isEndOfStream() override { return false; }
    int reads = 0;
};

TEST(MemoryDataSource, ReadsInPiecesAndReportsTheEnd) {
    const char* text = "0123456789";
    _zvMemoryDataSource src;
    src.initializeMemSource(text, 10);
    EXPECT_EQ(src.m_sourceKind, 1);
    LogNull log;
    _zvIoParams io(nullptr);
    uint8_t buf[3];
    std::vector<uint32_t> counts;
    std::vector<bool> ends;
    std::string got;
    // Ten bytes through a three-byte buffer give 3, 3, 3 and 1. The end flag comes together with
    // the last byte, so no extra empty read is needed to discover it.
    while (!src.endOfStream()) {
        uint32_t n = 0;
        bool eos = false;
        ASSERT_TRUE(src.readSource(buf, 3, n, eos, io, 0, log));
        counts.push_back(n);
        ends.push_back(eos);
        got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(counts, (std::vector<uint32_t>{3, 3, 3, 1}));
    EXPECT_EQ(ends, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(got, text);
    EXPECT_EQ(src.m_totalRead, 10u);

    // A DataBuffer read with maximum 0 takes 1024 bytes at a time.
    const Bytes big = zvtest::randomBytes(2500, 1);
    // The same object, exhausted by the loop above, is given a new block and reads it from its
    // beginning.
    src.initializeMemSource(big.data(), 2500);
    DataBuffer db;
    std::vector<uint32_t> sizes;
    bool eos = false;
    while (!eos) {
        // Each read appends to the buffer, so the recorded sizes are running totals: 1024, then
        // 2048, then 2500, the last read having brought 452 bytes.
        ASSERT_TRUE(src._readSourceDb(db, eos, io, 0, 0, log));
        sizes.push_back(db.getSize());
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 2048, 2500}));
    EXPECT_TRUE(db.equalsBytes(big.data(), 2500));
}

// A view read of a memory source lends the block's own bytes, with the same
// counts, ends and bookkeeping as a copying read; any other source reads into
// the caller's buffer.
TEST(MemoryDataSource, ViewReadsLendTheBlock) {
    const Bytes block = zvtest::randomBytes(1000, 7);
    ZipCRC want;
    want.updateCrc(block.data(), 1000);
    LogNull log;
    _zvIoParams io(nullptr);
    _zvMemoryDataSource src;
    src.initializeMemSource(block.data(), 1000);
    // Set before the first read so that the checksum covers the whole block; it is compared below
    // with one computed directly over the same 1000 bytes.
    src.m_computeCrc32 = true;
    uint8_t buf[400];
    std::vector<uint32_t> counts;
    std::vector<bool> ends;
    for (bool eos = false; !eos;) {
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        ASSERT_TRUE(src.readSourceView(buf, sizeof buf, data, n, eos, io, 0, log));
        // Comparing addresses, not contents, is what proves that nothing was copied. The check
        // runs before the push, so counts.size() is the number of earlier reads and the expected
        // offsets are 0, 400 and 800.
        EXPECT_EQ(data, block.data() + 400 * counts.size());
        counts.push_back(n);
        ends.push_back(eos);
    }
    EXPECT_EQ(counts, (std::vector<uint32_t>{400, 400, 200}));
    EXPECT_EQ(ends, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(src.m_totalRead, 1000u);
    EXPECT_EQ(src.getCrc32(), want.getCrc());
    EXPECT_EQ(src.getSourcePosition(), 1000);

    // At the end: nothing, the end reported, data left at the buffer; an
    // empty buffer is refused as a copying read refuses it.
    const uint8_t* data = nullptr;
    // Starts at a nonzero value so that the zero checked below must have been written by the call.
    uint32_t n = 5;
    bool eos = false;
    ASSERT_TRUE(src.readSourceView(buf, sizeof buf, data, n, eos, io, 0, log));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(eos);
    EXPECT_EQ(data, buf);
    // Back to the start, so that bytes are available again and the refusal that follows comes from
    // the buffer size of 0, not from the end of the block.
    src.rewindSource();
    EXPECT_FALSE(src.readSourceView(buf, 0, data, n, eos, io, 0, log));

    // An application abort after the read, as for readSource.
    RecordingEvent ev;
    // The event handler answers "abort" at the first percent report. Reading 400 of the monitor's
    // 1000 units is enough to cause one.
    ev.abortOnPercent = true;
    ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 0, 100, 1000);
    ASSERT_NE(pm, nullptr);
    _zvIoParams aborting(pm);
    // Makes the bytes read count as progress; the reads above ran without it and without a
    // monitor.
    src.m_progressByAmount = true;
    RecordingLog rlog;
    EXPECT_FALSE(src.readSourceView(buf, sizeof buf, data, n, eos, aborting, 0, rlog));
    EXPECT_TRUE(hasLine(rlog, "error: Source read aborted by application callback."));
    delete pm;

    // A source without memory of its own fills the buffer.
    StalledSource stalled;
    // Cleared because an earlier call left it at buf; otherwise the next comparison could pass
    // without the call having set it.
    data = nullptr;
    ASSERT_TRUE(stalled.readSourceView(buf, sizeof buf, data, n, eos, io, 0, log));
    EXPECT_EQ(data, buf);
    EXPECT_EQ(stalled.reads, 1);
}

TEST(MemoryDataSource, SeeksClampToTheBlock) {
    const char* text = "0123456789";
    _zvMemoryDataSource src;
    src.initializeMemSource(text, 10);
    LogNull log;
    struct Case {
        bool absolute;
        int64_t arg;
        int64_t expect;
    };
    // The cases share one source and run in order, so a relative seek starts where the previous
    // case ended: 0, 4, 4+3=7, clamped to 10, 10-3=7, clamped to 0, clamped to 10, then 0 and 10
    // for the extreme arguments. Inserting or reordering a row changes the results expected after
    // it. An out-of-range target still returns true.
    const Case cases[] = {{true, -5, 0},    {true, 4, 4},          {false, 3, 7},
                          {false, 100, 10}, {false, -3, 7},        {false, -100, 0},
                          {true, 11, 10},   {false, INT64_MIN, 0}, {false, INT64_MAX, 10}};
    for (const Case& c : cases) {
        EXPECT_TRUE(c.absolute ? src.seekAbsolute(c.arg, log) : src.seekRelative(c.arg, log));
        EXPECT_EQ(src.getSourcePosition(), c.expect) << c.arg;
    }
    _zvIoParams io(nullptr);
    // The last case leaves the position at 10, where no bytes remain to be discarded.
    src.rewindSource();
    EXPECT_TRUE(src.discardBytes(6, io, log));
    EXPECT_EQ(src.getSourcePosition(), 6);
}

TEST(MemoryDataSource, MarkerIsLittleEndianAndLeavesThePositionPastIt) {
    Bytes data(32, 0xEE);
    data[10] = 0x50;
    data[11] = 0x4B;
    data[12] = 0x03;
    data[13] = 0x04;
    _zvMemoryDataSource src;
    src.initializeMemSource(data.data(), 32);
    LogNull log;
    // The marker's lowest byte comes first in the data: 0x04034B50 matches 50 4B 03 04 at offsets
    // 10 to 13, which puts the position at 14.
    EXPECT_TRUE(src.seekPastMarker(0x04034B50u, log));
    EXPECT_EQ(src.getSourcePosition(), 14);
    // The second search begins at 14, past the only copy, so it fails and has used up the block:
    // the position is 32, not back at 14.
    EXPECT_FALSE(src.seekPastMarker(0x04034B50u, log));
    EXPECT_EQ(src.getSourcePosition(), 32);
    _zvMemoryDataSource empty;
    // A source that was never given a block answers "not found".
    EXPECT_FALSE(empty.seekPastMarker(1, log));
}

// The file source scans in 20000-byte windows; it must agree with the memory
// source wherever the marker lies, also across a window boundary.
TEST_F(TempDirTest, FileAndMemorySourcesFindTheSameMarker) {
    const uint32_t marker = 0x06054B50u;
    const size_t size = 60000;
    struct Case {
        int64_t start;  // position before the search
        int64_t at;     // where the marker is written; -1: nowhere
    };
    // Offsets count from the start position. From 0, a marker at 19996 fills the last four bytes
    // of the first 20000, while one at 19997 has its last byte at 20000, beyond them. From 100 the
    // same crossing happens at 20097. 59996 is the last place where four bytes fit in 60000, and a
    // start at 59997 leaves only three bytes to search.
    const Case cases[] = {{0, 0},       {0, 5},         {0, 19995},  {0, 19996},     {0, 19997},
                          {0, 19998},   {0, 19999},     {0, 20000},  {0, 39993},     {0, 39994},
                          {0, 39995},   {0, 39996},     {0, 59996},  {0, -1},        {100, 20097},
                          {100, 20098}, {7, 19999 + 7}, {59990, -1}, {59996, 59996}, {59997, -1}};
    for (const Case& c : cases) {
        // Built anew for each case, so the marker written by the previous one is gone; the fixed
        // seed keeps the background the same.
        Bytes data = zvtest::randomBytes(size, 77);
        // Remove accidental copies of the marker's first byte.
        for (uint8_t& b : data) {
            // With this byte gone, no match can begin anywhere but at c.at, and the cases with -1
            // are sure to contain no marker.
            if (b == 0x50) {
                b = 0x51;
            }
        }
        if (c.at >= 0) {
            data[c.at] = 0x50;
            data[c.at + 1] = 0x4B;
            data[c.at + 2] = 0x05;
            data[c.at + 3] = 0x06;
        }
        const std::string path = writeBytesFile(tmp, "m.bin", data);
        LogNull log;
        _zvMemoryDataSource mem;
        mem.initializeMemSource(data.data(), size);
        ASSERT_TRUE(mem.seekAbsolute(c.start, log));
        _zvFileDataSource file;
        ASSERT_TRUE(file.openDataSourceFileUtf8(path.c_str(), log));
        ASSERT_TRUE(file.seekAbsolute(c.start, log));

        // The memory result is checked against the table and the file result against the memory
        // one. The positions are compared after failed searches too, so both sources must also
        // stop at the same place when nothing is found.
        const bool memFound = mem.seekPastMarker(marker, log);
        const bool fileFound = file.seekPastMarker(marker, log);
        EXPECT_EQ(memFound, c.at >= 0) << c.at;
        EXPECT_EQ(fileFound, memFound) << c.at;
        EXPECT_EQ(file.getSourcePosition(), mem.getSourcePosition()) << c.at;
        if (c.at >= 0) {
            EXPECT_EQ(mem.getSourcePosition(), c.at + 4);
        }
    }
}

TEST_F(TempDirTest, FileSourceReadsSeeksAndReopens) {
    const Bytes data = zvtest::randomBytes(150000, 3);
    const std::string path = writeBytesFile(tmp, "d.bin", data);
    _zvFileDataSource src;
    LogNull log;
    EXPECT_EQ(src.getSourcePosition(), -1);
    // Before a file is opened the source counts as ended, so a loop that tests endOfStream first
    // does not start.
    EXPECT_TRUE(src.endOfStream());
    ASSERT_TRUE(src.openDataSourceFileUtf8(path.c_str(), log));
    EXPECT_EQ(src.m_sourceKind, 2);
    EXPECT_EQ(src.getFileSize64(log), 150000);
    _zvIoParams io(nullptr);

    DataBuffer db;
    bool eos = false;
    // The maximum is an upper limit, not a promise: 100000 bytes were allowed and 65536 came, with
    // 84464 still unread. A caller that needs a full amount has to loop.
    ASSERT_TRUE(src._readSourceDb(db, eos, io, 100000, 0, log));
    EXPECT_EQ(db.getSize(), 65536u);  // one read buffer's worth
    EXPECT_FALSE(eos);

    // The target is 65536 - 65000 = 536. The read below compares contents as well, since a correct
    // position alone would not show that the following bytes come from there.
    ASSERT_TRUE(src.seekRelative(-65000, log));  // backwards: reopened
    EXPECT_EQ(src.getSourcePosition(), 536);
    uint8_t buf[10];
    uint32_t n = 0;
    ASSERT_TRUE(src.readSource(buf, 10, n, eos, io, 0, log));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(zvtest::toHex(buf, 10), zvtest::toHex(data.data() + 536, 10));

    // The ten bytes just read put the position at 546, so discarding 149000 ends at 149546 and
    // leaves 454 of the 150000 bytes for the next read.
    ASSERT_TRUE(src.discardBytes(149000, io, log));
    EXPECT_EQ(src.getSourcePosition(), 149546);
    uint8_t rest[1000];
    ASSERT_TRUE(src.readSource(rest, 1000, n, eos, io, 0, log));
    EXPECT_EQ(n, 454u);
    EXPECT_TRUE(eos);
    EXPECT_TRUE(src.endOfStream());
    // Rewinding also takes back the end state, not just the position.
    src.rewindSource();
    EXPECT_FALSE(src.endOfStream());
    EXPECT_EQ(src.getSourcePosition(), 0);

    src.closeFileDataSource();
    RecordingLog rlog;
    // The log's complete text is compared here, so a second message would fail the test.
    EXPECT_FALSE(src.seekRelative(5, rlog));
    EXPECT_EQ(rlog.text(), "error: Cannot fseek relative, file already closed.");
    EXPECT_EQ(src.getSourcePosition(), -1);
    EXPECT_EQ(src.getFileSize64(log), -1);
}

TEST_F(TempDirTest, FileSourceOpenFailureSetsItsFlags) {
    _zvFileDataSource src;
    RecordingLog log;
    // The directory "none" does not exist, so the failure must be reported as not found and not as
    // denied access.
    EXPECT_FALSE(src.openDataSourceFileUtf8((tmp.path() + "/none/x.bin").c_str(), log));
    EXPECT_TRUE(src.m_notFound);
    EXPECT_FALSE(src.m_accessDenied);
    EXPECT_TRUE(hasLine(log, "error: Failed to open file data source."));
    const std::string ok = tmp.write("ok.bin", "x");
    // The same object can be opened after a failure, and success clears the flag the failed
    // attempt had set.
    EXPECT_TRUE(src.openDataSourceFileUtf8(ok.c_str(), log));
    EXPECT_FALSE(src.m_notFound);
}

TEST(DataSourceCopy, CopyExactCountsTable) {
    const Bytes data = zvtest::randomBytes(50000, 21);
    struct Case {
        int64_t n;
        bool ok;
        uint32_t written;
    };
    // 20000 and 20001 lie on either side of the step by which the copy proceeds, as seen in the 50
    // and 100 percent reports for 40000 bytes below. The last two rows ask for more than the 50000
    // bytes there are.
    const Case cases[] = {{0, true, 0},          {-1, false, 0},         {1, true, 1},
                          {20000, true, 20000},  {20001, true, 20001},   {50000, true, 50000},
                          {50001, false, 50000}, {1000000, false, 50000}};
    for (const Case& c : cases) {
        // A new source per case, so that its total and its checksum start from nothing.
        _zvMemoryDataSource src;
        src.initializeMemSource(data.data(), 50000);
        src.m_computeCrc32 = true;
        DataBuffer db;
        OutputDataBuffer out(&db);
        RecordingLog log;
        EXPECT_EQ(src.copyNToOutputPM(out, c.n, nullptr, log), c.ok) << c.n;
        // A copy that comes up short still delivers what it had: asking for 50001 writes 50000
        // bytes and then fails. Callers must not take failure to mean that the output is
        // untouched.
        EXPECT_EQ(db.getSize(), c.written) << c.n;
        EXPECT_TRUE(db.equalsBytes(data.data(), c.written));
        EXPECT_EQ(src.m_totalRead, c.written);
        EXPECT_EQ(src.getCrc32(), ZipCRC::crc32Continue(0, data.data(), c.written));
        // The message belongs to a short copy. A negative count fails too, but without this line.
        EXPECT_EQ(hasLine(log, "error: Data source did not contain the full amount expected."),
                  !c.ok && c.n > 0)
            << c.n;
    }
}

TEST_F(TempDirTest, CopyAllFromFileToFileAndMemory) {
    const Bytes data = zvtest::randomBytes(123457, 8);
    const std::string path = writeBytesFile(tmp, "in.bin", data);
    LogNull log;
    _zvIoParams io(nullptr);
    _zvFileDataSource src;
    ASSERT_TRUE(src.openDataSourceFileUtf8(path.c_str(), log));
    src.m_computeCrc32 = true;
    OutputFile* out = OutputFile::createNewFile(tmp.file("out.bin").c_str(), log);
    ASSERT_NE(out, nullptr);
    out->m_computeAdler32 = true;
    uint64_t copied = 0;
    ASSERT_TRUE(src.copyToOutput(*out, copied, io, 0, log));
    // Deleted before the file is read back, so that nothing the output object might still hold is
    // missing from the comparison.
    delete out;
    EXPECT_EQ(copied, 123457u);
    EXPECT_EQ(zvtest::TempDir::read(tmp.file("out.bin")), std::string(data.begin(), data.end()));
    EXPECT_EQ(src.getCrc32(), ZipCRC::crc32Continue(0, data.data(), 123457));

    _zvMemoryDataSource mem;
    mem.initializeMemSource(data.data(), 123457);
    DataBuffer db;
    OutputDataBuffer dbOut(&db);
    ASSERT_TRUE(mem.copyToOutput(dbOut, copied, io, 0, log));
    // The count belongs to one call: the variable still held 123457 from the file copy, and the
    // new value replaces it instead of adding up to 246914.
    EXPECT_EQ(copied, 123457u);
    EXPECT_TRUE(db.equalsBytes(data.data(), 123457));
    // An exhausted source copies nothing, successfully.
    ASSERT_TRUE(mem.copyToOutput(dbOut, copied, io, 0, log));
    EXPECT_EQ(copied, 0u);
}

// A source that delivers nothing without being at its end ends the loops
// with a failure instead of spinning.
TEST(DataSourceCopy, StalledSourceEndsTheLoops) {
    DataBuffer db;
    OutputDataBuffer out(&db);
    _zvIoParams io(nullptr);
    {
        StalledSource src;
        RecordingLog log;
        // Two lines are expected from one failure: one for the read that brought nothing, one for
        // the amount of 100 that was not reached.
        EXPECT_FALSE(src.copyNToOutput(out, 100, io, 0, log));
        EXPECT_EQ(src.reads, 1);
        EXPECT_TRUE(hasLine(log, "error: Data source returned no data before reaching its end."));
        EXPECT_TRUE(hasLine(log, "error: Data source did not contain the full amount expected."));
    }
    {
        StalledSource src;
        RecordingLog log;
        // Starts at 7 to show that a failing copy still sets the count, here to 0.
        uint64_t copied = 7;
        EXPECT_FALSE(src.copyToOutput(out, copied, io, 0, log));
        EXPECT_EQ(src.reads, 1);
        EXPECT_EQ(copied, 0u);
        EXPECT_TRUE(hasLine(log, "error: Data source returned no data before reaching its end."));
    }
    {
        StalledSource src;
        LogNull log;
        EXPECT_FALSE(src.discardBytes(100, io, log));
    }
}

TEST(DataSourceCopy, AbortMessagesOfEachLoop) {
    const Bytes data = zvtest::randomBytes(1000, 2);
    struct Case {
        int which;
        const char* message;
    };
    // The first column selects the call in the switch below. Each loop words its abort
    // differently, so the message tells which one stopped.
    const Case cases[] = {{0, "error: Source read aborted by application callback."},
                          {1, "error: Read source bytes aborted by application callback."},
                          {2, "error: Input aborted by application callback."},
                          {3, "error: Copy-to-output aborted in application event callback."}};
    for (const Case& c : cases) {
        // The sink only polls (the heartbeat answers "go on"); the source
        // consumes by amount and the percent event answers "abort".
        RecordingEvent ev;
        ev.abortOnPercent = true;
        ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 0, 100, 1000);
        ASSERT_NE(pm, nullptr);
        _zvIoParams io(pm);
        _zvMemoryDataSource src;
        src.initializeMemSource(data.data(), 1000);
        // Without this the bytes read would not be counted, and no percent event would be there to
        // answer "abort".
        src.m_progressByAmount = true;
        DataBuffer db;
        OutputDataBuffer out(&db);
        RecordingLog log;
        uint8_t buf[100];
        uint32_t n = 0;
        bool eos = false;
        uint64_t copied = 0;
        switch (c.which) {
            case 0:
                EXPECT_FALSE(src.readSource(buf, 100, n, eos, io, 0, log));
                break;
            case 1:
                // This call returns a byte count, not a success flag, so an abort shows as 0 even
                // though 100 bytes had been taken from the source.
                EXPECT_EQ(src.readBytes(buf, 100, io, 0, log), 0u);
                break;
            case 2:
                EXPECT_FALSE(src.copyNToOutput(out, 1000, io, 0, log));
                break;
            default:
                EXPECT_FALSE(src.copyToOutput(out, copied, io, 0, log));
                break;
        }
        EXPECT_TRUE(hasLine(log, c.message)) << log.text();
        // The abort is noticed after a read, so the bytes of that read are already counted: 100
        // for the two calls limited by buf, and the whole block of 1000 for the two copies, which
        // take it in one step.
        EXPECT_EQ(src.m_totalRead, c.which < 2 ? 100u : 1000u);
        delete pm;
    }
}

TEST(DataSourceCopy, ProgressByAmountConsumesWhatWasRead) {
    const Bytes data = zvtest::randomBytes(40000, 4);
    RecordingEvent ev;
    ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 0, 100, 40000);
    ASSERT_NE(pm, nullptr);
    _zvMemoryDataSource src;
    src.initializeMemSource(data.data(), 40000);
    src.m_progressByAmount = true;
    DataBuffer db;
    OutputDataBuffer out(&db);
    LogNull log;
    ASSERT_TRUE(src.copyNToOutputPM(out, 40000, pm, log));
    EXPECT_EQ(pm->amountConsumed(), 40000);
    // Two steps of 20000 bytes out of 40000 give one report each, at 50 and at 100 percent.
    EXPECT_EQ(ev.percents, (std::vector<uint32_t>{50, 100}));
    delete pm;
}

}  // namespace
}  // namespace zavora
