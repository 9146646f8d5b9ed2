// Output sinks: the write path, the byte-buffer sink and the file sink.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/OutputFile.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/TestEvents.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvOutput.h"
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

// Checks the write path shared by the output sinks, then the sink over a DataBuffer and the sink
// over a file. A writeBytes call runs the data through the optional transform, hands it to the
// sink's writeOutputBytes, accounts for what was accepted and then lets the monitor stop the
// operation. The local sink and transform can be told to fail, which shows at which stage the
// flag, the totals and the log lines change. The buffer tests add seeking, growth and filling room
// in place, and the file tests compare what ends up on disk.
std::string contents(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// Matches a whole line, not a part of one. It serves the cases where a failed write may log more
// than one line, so comparing the full text would be too strict.
bool hasLine(const RecordingLog& log, const std::string& line) {
    for (const std::string& l : log.lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// A sink that accepts everything (the base behaviour) and can be told to fail.
class CountingSink : public _zvOutput {
public:
    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams&, LogBase&) override {
        // Failing before anything is recorded means that received and calls describe accepted
        // writes only.
        if (failWrites) {
            return false;
        }
        received.append(reinterpret_cast<const char*>(data), n);
        ++calls;
        return true;
    }
    std::string received;
    int calls = 0;
    bool failWrites = false;
};

// Changes the bytes in place with a fixed XOR, so the length stays the same and a test can compute
// the expected output by applying the same XOR to its own copy.
class XorTransform : public _zvOutputTransform {
public:
    explicit XorTransform(bool fail) : m_fail(fail) {}
    bool transformBytes(uint8_t* data, uint32_t n, LogBase&) override {
        for (uint32_t i = 0; i < n; ++i) {
            data[i] ^= 0x5A;
        }
        // A failing transform has already altered the buffer by the time it returns false, so the
        // caller must not use those bytes.
        return !m_fail;
    }

private:
    bool m_fail;
};

// A null pointer, a zero length, a null string and an empty buffer all count as successful writes
// that do nothing. Neither the sink nor the event is reached, and the checksum keeps 1, the
// starting value of Adler-32.
TEST(OutputWritePath, EmptyWritesChangeNothing) {
    CountingSink sink;
    sink.m_computeAdler32 = true;
    int64_t counter = 0;
    sink.m_byteCounter = &counter;
    RecordingEvent ev;
    ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 0, 100, 100);
    ASSERT_NE(pm, nullptr);
    LogNull log;
    _zvIoParams io(pm);
    const uint8_t b = 7;
    EXPECT_TRUE(sink.writeBytes(nullptr, 5, io, log));
    EXPECT_TRUE(sink.writeBytes(&b, 0, io, log));
    EXPECT_TRUE(sink.writeString(nullptr, io, log));
    DataBuffer empty;
    EXPECT_TRUE(sink.writeDb(empty, io, log));
    EXPECT_EQ(sink.m_totalWritten, 0u);
    EXPECT_EQ(sink.m_adler32, 1u);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(ev.abortQueries, 0);
    EXPECT_TRUE(ev.percents.empty());
    // createNew returns a monitor that the test must delete itself. The io object still holds the
    // raw pointer, so the delete comes after its last use.
    delete pm;
}

TEST(OutputWritePath, RunningAdlerIsTheSameInOneOrManyWrites) {
    const Bytes data = zvtest::randomBytes(10000, 11);
    const uint32_t want = adler32Update(1, data.data(), 10000);
    LogNull log;
    _zvIoParams io(nullptr);
    CountingSink one;
    one.m_computeAdler32 = true;
    ASSERT_TRUE(one.writeBytes(data.data(), 10000, io, log));
    CountingSink many;
    many.m_computeAdler32 = true;
    for (uint32_t off = 0; off < 10000; off += 999) {
        // The last piece is shorter: ten writes of 999 bytes reach offset 9990, and the eleventh
        // carries the remaining 10. Without this limit the read would run past the end of data.
        const uint32_t n = 10000 - off < 999 ? 10000 - off : 999;
        ASSERT_TRUE(many.writeBytes(data.data() + off, n, io, log));
    }
    EXPECT_EQ(one.m_adler32, want);
    EXPECT_EQ(many.m_adler32, want);
    EXPECT_EQ(many.m_totalWritten, 10000u);
    EXPECT_EQ(one.calls, 1);  // no copy and no split without a transform
}

// The monitor answers "abort" after the sink took the bytes: they are counted
// and in the buffer, yet the write fails.
TEST(OutputWritePath, AbortingMonitorFailsTheWriteAfterTheBytesLanded) {
    struct Case {
        bool byAmount;
        bool withTransform;
    };
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        RecordingEvent ev;
        // The event refuses on both callbacks, so the abort arrives whether progress is reported
        // by amount or by the plain heartbeat.
        ev.abortOnQuery = true;
        ev.abortOnPercent = true;
        // A 1 ms abort-check interval: the first poll fires the heartbeat.
        ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 1, 100, 100);
        ASSERT_NE(pm, nullptr);
        DataBuffer target;
        OutputDataBuffer out(&target);
        out.m_progressByAmount = c.byAmount;
        if (c.withTransform) {
            out.m_transform = new XorTransform(false);
        }
        RecordingLog log;
        EXPECT_FALSE(out.writeBytesPM("hello", 5, pm, log));
        EXPECT_TRUE(hasLine(log, "error: Output aborted by application callback.")) << log.text();
        // A false return does not mean that nothing was written. All 5 bytes are in the target and
        // in the total, so a caller that repeats the write would store them twice.
        EXPECT_EQ(out.m_totalWritten, 5u);
        EXPECT_TRUE(out.m_writeFailed);
        EXPECT_EQ(target.getSize(), 5u);
        // On the transform path the abort passes through the step that writes the encoded bytes,
        // which adds its own error line to the one about the callback.
        if (c.withTransform) {
            EXPECT_TRUE(hasLine(log, "error: Failed to write encoded bytes."));
        }
        delete pm;
    }
}

TEST(OutputWritePath, SinkFailureSetsTheFlag) {
    CountingSink sink;
    sink.failWrites = true;
    RecordingLog log;
    _zvIoParams io(nullptr);
    EXPECT_FALSE(sink.writeBytes("abc", 3, io, log));
    EXPECT_EQ(log.text(), "error: Failed to write bytes.");
    EXPECT_TRUE(sink.m_writeFailed);
    // Bytes are counted only once the sink has accepted them, unlike in the abort case, where the
    // total has already moved when the write fails.
    EXPECT_EQ(sink.m_totalWritten, 0u);

    CountingSink enc;
    enc.failWrites = true;
    enc.m_transform = new XorTransform(false);
    RecordingLog log2;
    EXPECT_FALSE(enc.writeBytes("abc", 3, io, log2));
    EXPECT_EQ(log2.text(), "error: Failed to write encoded bytes.");
    EXPECT_TRUE(enc.m_writeFailed);
}

TEST(OutputWritePath, TransformRewritesInPiecesAndChecksumsTheResult) {
    const Bytes data = zvtest::randomBytes(5000, 5);
    Bytes expect = data;
    // The expected bytes are made on a copy because data is still needed as the untouched input.
    // The checksum is later compared with this copy, since Adler-32 covers what reaches the sink
    // and not what the caller passed in.
    for (uint8_t& b : expect) {
        b ^= 0x5A;
    }
    CountingSink sink;
    sink.m_transform = new XorTransform(false);
    sink.m_computeAdler32 = true;
    LogNull log;
    _zvIoParams io(nullptr);
    ASSERT_TRUE(sink.writeBytes(data.data(), 5000, io, log));
    EXPECT_EQ(sink.calls, 3);  // 2048 + 2048 + 904
    EXPECT_EQ(sink.received, std::string(expect.begin(), expect.end()));
    EXPECT_EQ(sink.m_adler32, adler32Update(1, expect.data(), 5000));
    EXPECT_EQ(sink.m_totalWritten, 5000u);

    CountingSink bad;
    bad.m_transform = new XorTransform(true);
    RecordingLog log2;
    EXPECT_FALSE(bad.writeBytes(data.data(), 10, io, log2));
    EXPECT_EQ(log2.text(), "error: transform/encode failed.");
    // m_writeFailed reports trouble in writing to the sink. Here the transform fails first and the
    // sink is never called, so the flag stays false although writeBytes returns false.
    EXPECT_FALSE(bad.m_writeFailed);
    EXPECT_EQ(bad.calls, 0);
}

// The borrowed counter keeps the true byte count; only the percentage
// computation scales (on its own copies) for a large expected total.
TEST(OutputWritePath, CountersRateAndPercentOfAChunk) {
    zvtest::FakeClock clock(1000);
    CountingSink sink;
    int64_t counter = -1;
    int32_t rate = -1;
    int32_t percent = -1;
    sink.m_byteCounter = &counter;
    sink.m_rate = &rate;
    sink.m_percent = &percent;
    sink.m_expectedTotal = 12345678;
    LogNull log;
    // The three borrowed variables start at -1, so the zeros that follow can only come from
    // beginPerfChunk.
    sink.beginPerfChunk(nullptr, log);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(percent, 0);

    const Bytes block = zvtest::randomBytes(1 << 20, 9);
    _zvIoParams io(nullptr);
    // Same tick as the start: counted, but no rate yet.
    ASSERT_TRUE(sink.writeBytes(block.data(), 1 << 20, io, log));
    EXPECT_EQ(counter, 1 << 20);
    EXPECT_EQ(rate, 0);
    // The percentage waits for elapsed time just as the rate does: 1048576 of 12345678 bytes would
    // already be about 8 percent.
    EXPECT_EQ(percent, 0);

    clock.advance(2000);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sink.writeBytes(block.data(), 1 << 20, io, log));
    }
    EXPECT_EQ(counter, 6 << 20);     // never scaled
    EXPECT_EQ(rate, (6 << 20) / 2);  // bytes per second over 2 s
    // In whole numbers, 6291456/100 is 62914 and 12345678/100 is 123456; 6291400/123456 then gives
    // 50, with the fraction dropped.
    EXPECT_EQ(percent, 50);          // (6291456/100) * 100 / (12345678/100)
    EXPECT_EQ(sink.m_expectedTotal, 12345678);

    // An expected total of zero means that no percentage can be computed. The old value 50 is
    // replaced by 0 instead of being left behind, and there is no division by zero.
    sink.m_expectedTotal = 0;
    ASSERT_TRUE(sink.writeBytes(block.data(), 1, io, log));
    EXPECT_EQ(percent, 0);
}

TEST(OutputDataBuffer, AppendsOverwritesAndFillsGapsWithZeros) {
    DataBuffer db;
    ASSERT_TRUE(db.append("abcde", 5));
    OutputDataBuffer out(&db);
    EXPECT_EQ(out.m_outputKind, 1);
    // A new sink starts at the end of what the buffer already holds, so writing without a seek
    // appends.
    EXPECT_EQ(out.getOutputPosition(), 5);
    LogNull log;
    _zvIoParams io(nullptr);

    ASSERT_TRUE(out.seekOutputAbsolute(1, log));
    ASSERT_TRUE(out.writeBytes("XY", 2, io, log));
    EXPECT_EQ(contents(db), "aXYde");
    EXPECT_EQ(out.getOutputPosition(), 3);

    ASSERT_TRUE(out.seekOutputAbsolute(4, log));
    // Position 4 holds the last byte, "e". The "1" replaces it, while "2" and "3" are appended,
    // which takes the size from 5 to 7.
    ASSERT_TRUE(out.writeBytes("123", 3, io, log));  // straddles the end
    EXPECT_EQ(contents(db), std::string("aXYd123"));

    ASSERT_TRUE(out.seekOutputAbsolute(10, log));
    EXPECT_EQ(db.getSize(), 7u);  // seeking alone does not grow the contents
    ASSERT_TRUE(out.writeBytes("Z", 1, io, log));
    // The gap covers indexes 7 to 9 and "Z" lands at 10. The explicit length 11 is needed because
    // a plain C string would end at the first zero byte.
    EXPECT_EQ(contents(db), std::string("aXYd123\0\0\0Z", 11));

    ASSERT_TRUE(out.seekOutputToEnd(log));
    ASSERT_TRUE(out.writeBytes("!", 1, io, log));
    EXPECT_EQ(db.getSize(), 12u);
    // The writes were 2, 3, 1 and 1 bytes. The three zeros of the gap raise the size of the buffer
    // but not the total.
    EXPECT_EQ(out.m_totalWritten, 7u);
}

TEST(OutputDataBuffer, FiveBytesThenSeekEightGivesNineWithZeroGap) {
    DataBuffer db;
    ASSERT_TRUE(db.append("12345", 5));
    OutputDataBuffer out(&db);
    LogNull log;
    _zvIoParams io(nullptr);
    ASSERT_TRUE(out.seekOutputAbsolute(8, log));
    ASSERT_TRUE(out.writeBytes("x", 1, io, log));
    EXPECT_EQ(contents(db), std::string("12345\0\0\0x", 9));
}

TEST(OutputDataBuffer, SeekLimitsAndReset) {
    DataBuffer db;
    ASSERT_TRUE(db.append("abc", 3));
    OutputDataBuffer out(&db);
    LogNull log;
    struct Case {
        int64_t pos;
        bool ok;
    };
    // Positions must be non-negative and fit in 32 bits, so 0x100000000 is refused by one.
    // Position 1000 is accepted although the buffer holds 3 bytes, because a gap is only filled on
    // the next write.
    for (const Case c : {Case{0x100000000ll, false}, Case{-1, false}, Case{0, true}, Case{3, true},
                         Case{1000, true}}) {
        EXPECT_EQ(out.seekOutputAbsolute(c.pos, log), c.ok) << c.pos;
    }
    EXPECT_EQ(out.getOutputPosition(), 1000);
    EXPECT_TRUE(out.resetOutput(log));
    EXPECT_EQ(out.getOutputPosition(), 0);
    // Resetting empties the whole buffer, including the "abc" that was there before the sink was
    // made.
    EXPECT_EQ(db.getSize(), 0u);

    // A sink without a buffer refuses writes and seeks, but its position is 0 and ensureCapacity
    // still succeeds, so a true result there does not prove that a target exists.
    OutputDataBuffer none(nullptr);
    _zvIoParams io(nullptr);
    EXPECT_FALSE(none.writeBytes("a", 1, io, log));
    EXPECT_FALSE(none.seekOutputAbsolute(0, log));
    EXPECT_FALSE(none.seekOutputToEnd(log));
    EXPECT_EQ(none.getOutputPosition(), 0);
    EXPECT_TRUE(none.ensureCapacity(100));
    EXPECT_EQ(none.getDataBuffer(), nullptr);
}

TEST(OutputDataBuffer, GrowsByHalfAgainWhatIsNeeded) {
    DataBuffer db;
    OutputDataBuffer out(&db);
    LogNull log;
    _zvIoParams io(nullptr);
    ASSERT_TRUE(out.writeBytes("0123456789", 10, io, log));
    EXPECT_EQ(db.getCapacity(), 27u);  // need 18, reserved 18 + 9
    uint32_t reallocs = 0;
    uint32_t cap = db.getCapacity();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(out.writeBytes("0123456789", 10, io, log));
        if (db.getCapacity() != cap) {
            ++reallocs;
            cap = db.getCapacity();
        }
    }
    EXPECT_EQ(db.getSize(), 100010u);
    // Growing by half each time takes roughly twenty reallocations to get from 27 to over 100010
    // bytes. Growing to the exact need would take one for nearly every write, so the limit of 30
    // catches a loss of the extra reserve.
    EXPECT_LT(reallocs, 30u);
}

// Room after the contents: filled in place and committed, the bytes land as a
// write would land them (size, total, Adler-32); the history is what this
// sink wrote since it was made or its index last moved.
TEST(OutputDataBuffer, RoomFilledInPlaceIsCommittedLikeAWrite) {
    DataBuffer db;
    ASSERT_TRUE(db.append("old", 3));  // before the sink: not its history
    OutputDataBuffer out(&db);
    out.m_computeAdler32 = true;
    LogNull log;
    _zvIoParams io(nullptr);
    ASSERT_TRUE(out.writeBytes("hello", 5, io, log));
    uint32_t room = 0;
    uint32_t history = 0;
    uint8_t* p = out.writableRoom(100, room, history);
    ASSERT_NE(p, nullptr);
    // The room begins behind the 3 old and 5 new bytes. The history is 5 and not 8, because "old"
    // did not come through this sink.
    EXPECT_EQ(p, db.getData() + 8);
    EXPECT_GE(room, 100u);
    EXPECT_EQ(history, 5u);
    std::memcpy(p, " world", 6);
    ASSERT_TRUE(out.commitRoom(p, 6, io, log));
    EXPECT_EQ(contents(db), "oldhello world");
    EXPECT_EQ(out.m_totalWritten, 11u);
    EXPECT_EQ(out.m_adler32, adler32Update(1, "hello world", 11));
    // The pointer is asked for again after the commit, since the end has moved by 6 bytes and a
    // request for room may move the storage.
    p = out.writableRoom(1, room, history);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(history, 11u);
    // A commit past the room is refused.
    RecordingLog log2;
    EXPECT_FALSE(out.commitRoom(p, room + 1, io, log2));
    EXPECT_EQ(log2.text(), "error: Failed to write bytes.");
    EXPECT_TRUE(out.m_writeFailed);
    // After the refused commit the sink counts as failed and hands out no more room, even for a
    // single byte.
    EXPECT_EQ(out.writableRoom(1, room, history), nullptr);
}

// No room where the bytes would not be appended, or through a transform;
// moving the index forgets the history.
TEST(OutputDataBuffer, RoomOnlyAtTheEndAndWithoutTransform) {
    LogNull log;
    _zvIoParams io(nullptr);
    uint32_t room = 0;
    uint32_t history = 0;
    {
        DataBuffer db;
        OutputDataBuffer out(&db);
        ASSERT_TRUE(out.writeBytes("0123456789", 10, io, log));
        ASSERT_TRUE(out.seekOutputAbsolute(4, log));
        EXPECT_EQ(out.writableRoom(8, room, history), nullptr);
        // Returning to the end makes room available again, but the history starts over at 0
        // although ten bytes lie in front of it. The two bytes written next are the only ones that
        // count.
        ASSERT_TRUE(out.seekOutputToEnd(log));
        ASSERT_NE(out.writableRoom(8, room, history), nullptr);
        EXPECT_EQ(history, 0u);
        ASSERT_TRUE(out.writeBytes("ab", 2, io, log));
        ASSERT_NE(out.writableRoom(8, room, history), nullptr);
        EXPECT_EQ(history, 2u);
        ASSERT_TRUE(out.resetOutput(log));
        ASSERT_NE(out.writableRoom(8, room, history), nullptr);
        EXPECT_EQ(history, 0u);
    }
    {
        DataBuffer db;
        OutputDataBuffer out(&db);
        out.m_transform = new XorTransform(false);
        EXPECT_EQ(out.writableRoom(8, room, history), nullptr);
    }
    {
        // A sink that does not implement room inherits a null answer and a refusing commit, so
        // callers need an ordinary write to fall back on.
        CountingSink base;
        EXPECT_EQ(base.writableRoom(8, room, history), nullptr);
        RecordingLog log2;
        const uint8_t b = 1;
        EXPECT_FALSE(base.commitRoom(&b, 1, io, log2));
        EXPECT_EQ(log2.text(), "error: Failed to write bytes.");
    }
}

TEST_F(TempDirTest, OutputFileModes) {
    struct Case {
        int32_t mode;
        const char* expect;
    };
    // The file holds "abc" beforehand. Modes 1 and 4 discard that text, while 2, 0 and 3 keep it
    // and add "XY" behind it.
    const Case cases[] = {{1, "XY"}, {4, "XY"}, {2, "abcXY"}, {0, "abcXY"}, {3, "abcXY"}};
    for (const Case& c : cases) {
        const std::string path = tmp.write("m" + std::to_string(c.mode), "abc");
        bool opened = false;
        int32_t kind = -1;
        RecordingLog log;
        {
            OutputFile f(path.c_str(), c.mode, opened, kind, log);
            ASSERT_TRUE(opened) << c.mode << log.text();
            EXPECT_EQ(kind, 0);
            EXPECT_EQ(f.m_outputKind, 2);
            _zvIoParams io(nullptr);
            ASSERT_TRUE(f.writeBytes("XY", 2, io, log));
            EXPECT_EQ(f.getNumWritten(), 2u);
        }
        // The file is read back only after the inner scope has destroyed the sink, so what it
        // wrote is no longer held by an open file.
        EXPECT_EQ(zvtest::TempDir::read(path), c.expect) << c.mode;
    }
    // Both output arguments start with the values of a success, so the constructor has to
    // overwrite them when the folder does not exist.
    bool opened = true;
    int32_t kind = 0;
    LogNull log;
    OutputFile missing((tmp.path() + "/no/such/dir/f").c_str(), 1, opened, kind, log);
    EXPECT_FALSE(opened);
    EXPECT_NE(kind, 0);
}

TEST_F(TempDirTest, OutputFileCreateAppendResetTruncate) {
    const std::string path = tmp.write("f.bin", "old contents");
    RecordingLog log;
    _zvIoParams io(nullptr);
    OutputFile* f = OutputFile::createNewFile(path.c_str(), log);
    ASSERT_NE(f, nullptr) << log.text();
    EXPECT_EQ(zvtest::TempDir::read(path), "");
    EXPECT_TRUE(f->resetOutput(log));  // nothing written: file untouched
    ASSERT_TRUE(f->writeBytes("hello world", 11, io, log));
    EXPECT_EQ(f->getFileSize64(log), 11);
    EXPECT_EQ(f->getOutputPosition(), 11);
    EXPECT_TRUE(f->truncateFile(5, log));
    EXPECT_EQ(f->getFileSize64(log), 5);
    EXPECT_TRUE(f->seekOutputAbsolute(0, log));
    ASSERT_TRUE(f->writeBytes("J", 1, io, log));
    // After "J" the position is 1. Without this seek the "!" would replace the "e" and give
    // "J!llo" instead of "Jello!".
    EXPECT_TRUE(f->seekOutputToEnd(log));
    ASSERT_TRUE(f->writeBytes("!", 1, io, log));
    f->closeOutputFile();
    EXPECT_EQ(zvtest::TempDir::read(path), "Jello!");
    EXPECT_EQ(f->getFileSize64(log), -1);
    delete f;

    f = OutputFile::openForAppend(path.c_str(), log);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->writeBytes("++", 2, io, log));
    EXPECT_EQ(zvtest::TempDir::read(path), "Jello!++");
    // The earlier reset came before any write and changed nothing. This one follows a write, so it
    // drops the whole file, including the "Jello!" from before the append, and sets the count back
    // to 0.
    EXPECT_TRUE(f->resetOutput(log));  // written since opening: recreated empty
    EXPECT_EQ(zvtest::TempDir::read(path), "");
    EXPECT_EQ(f->getNumWritten(), 0u);
    ASSERT_TRUE(f->writeBytes("new", 3, io, log));
    delete f;
    EXPECT_EQ(zvtest::TempDir::read(path), "new");
}

TEST_F(TempDirTest, CreateNewFileFailsWhenTheOldOneCannotBeDeleted) {
    // A folder in the file's place cannot be deleted as a file.
    const std::string path = tmp.file("sub");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    // The inner file keeps the folder from being empty, so even a remove call that accepts empty
    // folders fails.
    tmp.write("sub/inner", "x");
    LogNull log;
    EXPECT_EQ(OutputFile::createNewFile(path.c_str(), log), nullptr);
}

}  // namespace
}  // namespace zavora
