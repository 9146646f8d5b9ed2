// The table store: the hashed table's rules, the packed formats, lazy loading
// and sharing of slots, and every stored page against its source's dump.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/zvSha2.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/UnicodeLookup.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/compress/ZavoraBzip2.h"
#include "support/Hex.h"
#include "support/TestPaths.h"

using namespace zavora;
using zvtest::Bytes;

namespace {

// Joins a two-byte answer low byte first, which suits Unicode units. A code from a from-Unicode
// table has its lead byte first and so comes out swapped: bytes 82 A2 read as 0xA282. 0xFFFF
// stands for no entry.
uint16_t unitOf(const HashConvert& t, uint8_t k0, uint8_t k1) {
    uint8_t v[2] = {0, 0};
    uint32_t n = t.lookup(k0, k1, v);
    return n == 2 ? static_cast<uint16_t>(v[0] | (v[1] << 8)) : (n == 1 ? v[0] : 0xFFFF);
}

// A stored text of kind 'x' (no compression) for the given table bytes.
void rawText(const Bytes& table, StringBuffer& sb) {
    // A failed ASSERT in here returns from this helper only; the calling test is marked as failed
    // but carries on with whatever sb holds.
    sb.clear();
    ASSERT_TRUE(sb.append("x"));
    ASSERT_TRUE(ContentCoding::encodeBase64(table.data(), static_cast<uint32_t>(table.size()), sb));
}

// The canonical dump of a page as the loaded tables answer it (see
// dump_bytes in tools/gen_codepages.py): one-byte codes to Unicode, two-byte
// codes to Unicode (multi-byte pages), then every BMP unit from Unicode.
std::string dumpHash(uint32_t page) {
    LogNull log;
    // Both directions have to be loaded before the accessors are used, since these return null for
    // a page that hasn't been loaded.
    EXPECT_TRUE(CodePageTables::ensureHashToUnicode(page, log));
    EXPECT_TRUE(CodePageTables::ensureHashFromUnicode(page, log));
    HashConvert* from = CodePageTables::fromUnicodeTable(page);
    EXPECT_NE(from, nullptr) << page;
    if (from == nullptr) {
        // An empty string can't equal a 64-digit hash, so the caller's comparison fails too,
        // without a null pointer being followed.
        return "";
    }
    Bytes d;
    // Units go out low byte first. Byte order, section order and padding all feed the hash, so a
    // change to any of them makes every committed hash mismatch.
    auto put16 = [&d](uint16_t u) {
        d.push_back(static_cast<uint8_t>(u));
        d.push_back(static_cast<uint8_t>(u >> 8));
    };
    // The to-Unicode direction is held in a UnicodeLookup for single-byte pages and in a
    // HashConvert for the others. Single-byte pages also leave out the two-byte section, so they
    // hash 512 + 196608 = 197120 bytes and multi-byte pages 131072 more.
    if (CodePageTables::isSingleBytePage(page)) {
        UnicodeLookup* lk = CodePageTables::toUnicodeLookup(page);
        EXPECT_NE(lk, nullptr) << page;
        if (lk == nullptr) {
            return "";
        }
        for (uint32_t b = 0; b < 256; ++b) {
            put16(lk->unitOf(static_cast<uint8_t>(b)));
        }
    } else {
        HashConvert* to = CodePageTables::toUnicodeHash(page);
        EXPECT_NE(to, nullptr) << page;
        if (to == nullptr) {
            return "";
        }
        for (uint32_t b = 0; b < 256; ++b) {
            uint16_t u = 0;
            if (b != 0) {
                // A table with the ASCII-identity flag answers bytes below 0x80 through the flag,
                // so it is asked before the entries. Byte 0 is always dumped as 0.
                u = (to->isAsciiIdentity() && b < 0x80)
                        ? static_cast<uint16_t>(b)
                        : to->singleByteUnit(static_cast<uint8_t>(b));
            }
            put16(u);
        }
        for (uint32_t c = 0; c < 0x10000; ++c) {
            // v needs no initial value because it is read only when two bytes were found; any
            // other result is dumped as 0, meaning no mapping.
            uint8_t v[2];
            uint32_t n = to->lookup(static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), v);
            put16(n == 2 ? static_cast<uint16_t>(v[0] | (v[1] << 8)) : 0);
        }
    }
    // Each unit takes three bytes: the length of its code, then the code padded with zeros. On
    // page 932, U+3042 gives 02 82 A0; on page 1252, U+20AC gives 01 80 00.
    for (uint32_t u = 0; u < 0x10000; ++u) {
        uint8_t v[2] = {0, 0};
        uint32_t n = 0;
        if (u != 0 && from->isAsciiIdentity() && u < 0x80) {
            n = 1;
            v[0] = static_cast<uint8_t>(u);
        } else if (u != 0) {
            // The key is the unit with its low byte first, so U+20AC is looked up as 0xAC, 0x20.
            n = from->lookup(static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), v);
        }
        d.push_back(static_cast<uint8_t>(n));
        d.push_back(n >= 1 ? v[0] : 0);
        d.push_back(n == 2 ? v[1] : 0);
    }
    uint8_t h[32];
    EXPECT_TRUE(_zvSha2::sha256Bytes(d.data(), static_cast<uint32_t>(d.size()), h));
    return zvtest::toHex(h, 32);
}

std::map<uint32_t, std::string> committedHashes() {
    // No aliases are added here; the test that compares the hashes looks up 936 for both 51936 and
    // 52936.
    std::map<uint32_t, std::string> m;
    std::ifstream f(zvtest::testDataDir() + "/encoding/codepage_dumps.txt");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream in(line);
        uint32_t page = 0;
        std::string hash;
        in >> page >> hash;
        m[page] = hash;
    }
    return m;
}

std::vector<uint32_t> pagesWithoutTable() {
    std::vector<uint32_t> v;
    std::ifstream f(zvtest::testDataDir() + "/encoding/codepage_provenance.txt");
    std::string line;
    const std::string key = "Pages without a table:";
    while (std::getline(f, line)) {
        // Comparing from position 0 is valid for a line of any length, even an empty one, so no
        // length check is needed first.
        if (line.compare(0, key.size(), key) == 0) {
            std::istringstream in(line.substr(key.size()));
            uint32_t p;
            // Reading stops at the first token that isn't a number, so the pages must be separated
            // by blanks alone.
            while (in >> p) {
                v.push_back(p);
            }
        }
    }
    return v;
}

// Also lists table pages that have no stored table, such as 10005 and 10001, so that the test
// below covers both outcomes.
const uint32_t kAllTablePages[] = {
    37,    437,   500,   708,   720,   737,   775,   850,   852,   855,   857,   858,   860,
    861,   862,   863,   864,   865,   866,   869,   870,   874,   875,   1026,  1047,  1140,
    1141,  1142,  1143,  1144,  1145,  1146,  1147,  1148,  1149,  1250,  1251,  1252,  1253,
    1254,  1255,  1256,  1257,  1258,  10000, 10004, 10005, 10006, 10007, 10010, 10017, 10021,
    10029, 10079, 10081, 10082, 20105, 20106, 20107, 20108, 20127, 20261, 20269, 20273, 20277,
    20278, 20280, 20284, 20285, 20290, 20297, 20420, 20423, 20424, 20838, 20866, 20871, 20880,
    20905, 20924, 21025, 21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599,
    28603, 28605, 38598, 932,   936,   52936, 51936, 949,   950,   51932, 51949, 1361,  10001};

}  // namespace

// ---- HashConvert ----

TEST(HashConvert, CollidingKeysLiveInTheOverflowList) {
    // createNew hands the object to the caller, which is why the test deletes it at the end.
    HashConvert* t = HashConvert::createNew(1252);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->init(269));
    // The bucket count is separate from the 269 primary slots: half of 269 is 134, which is below
    // the minimum of 283. The slot arithmetic below still divides by 269.
    EXPECT_EQ(t->getBucketCount(), 283u);  // half of 269, raised to the minimum
    // Hashes 0x0141 and 0x0141 + 269 = 0x024E share primary slot 52.
    uint8_t a = 'A';
    uint8_t b = 'B';
    // The last argument is true for a one-byte value and false for a two-byte one. The order of
    // these two calls matters: the first key takes the primary slot and pushes the second into the
    // overflow list, which the removals below depend on.
    EXPECT_TRUE(t->insert(0x41, 0x01, &a, true));
    EXPECT_TRUE(t->insert(0x4E, 0x02, &b, true));
    EXPECT_EQ(unitOf(*t, 0x41, 0x01), 'A');
    EXPECT_EQ(unitOf(*t, 0x4E, 0x02), 'B');
    EXPECT_EQ(unitOf(*t, 0x5B, 0x03), 0xFFFF);  // same slot again, absent
    // The same key twice: the first keeps answering.
    uint8_t two[2] = {0x82, 0xA0};
    // A duplicate key is accepted, not refused: insert returns true and keeps a second record that
    // lookup doesn't reach.
    EXPECT_TRUE(t->insert(0x4E, 0x02, two, false));
    EXPECT_EQ(unitOf(*t, 0x4E, 0x02), 'B');
    // Removing the primary entry: without the removal flag an empty primary
    // slot proves absence; with it the overflow entry is found.
    t->remove(0x41, 0x01);
    EXPECT_EQ(unitOf(*t, 0x4E, 0x02), 0xFFFF);
    // remove doesn't set this flag itself. Code that removes entries has to set it, or keys that
    // shared the emptied slot can no longer be found.
    t->setRemovalFlag();
    EXPECT_EQ(unitOf(*t, 0x4E, 0x02), 'B');
    EXPECT_EQ(unitOf(*t, 0x41, 0x01), 0xFFFF);
    // Removing an overflow key drops all its records.
    t->remove(0x4E, 0x02);
    EXPECT_EQ(unitOf(*t, 0x4E, 0x02), 0xFFFF);
    delete t;
}

// After the two header bytes, each one-byte record is a code step and a little-endian unit step,
// counted from zero at first. So 80 AC 20 gives 0x80 and U+20AC, 01 01 00 adds 1 to both, and a
// zero code step ends the part. The second part works alike with 16-bit code steps: A0 82 42 30,
// then 02 00 02 00, then 00 00.
TEST(HashConvert, RunAndDeltaFormats) {
    LogNull log;
    // Run format: one-byte part 0x80 -> U+20AC, 0x81 -> U+20AD (steps 0x80,
    // +0x20AC; 1, +1); two-byte part 0x82A0 -> U+3042, 0x82A2 -> U+3044.
    Bytes run = {'a',  'r',  0x80, 0xAC, 0x20, 0x01, 0x01, 0x00, 0x00, 0xA0,
                 0x82, 0x42, 0x30, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00};
    StringBuffer text;
    rawText(run, text);
    HashConvert from;
    ASSERT_TRUE(from.init(283));
    // The same text serves both directions. The flag decides whether the unit or the code becomes
    // the key, and loading also sets the table's kind, which is checked next.
    CodePageTables::loadPackedTable(text, from, true, log);
    EXPECT_EQ(from.getKind(), HashConvert::kFromUnicode);
    EXPECT_TRUE(from.isAsciiIdentity());
    EXPECT_EQ(unitOf(from, 0xAC, 0x20), 0x80);
    EXPECT_EQ(unitOf(from, 0x44, 0x30), 0xA282);  // code bytes lead first
    HashConvert to;
    ASSERT_TRUE(to.init(283));
    CodePageTables::loadPackedTable(text, to, false, log);
    EXPECT_EQ(to.getKind(), HashConvert::kToUnicode);
    EXPECT_EQ(to.singleByteUnit(0x81), 0x20AD);
    EXPECT_EQ(unitOf(to, 0x82, 0xA0), 0x3042);
    UnicodeLookup lk;
    // Flattens the one-byte entries into a directly indexed table. 'z' has no record in the text
    // and comes from the ASCII identity. An unmapped byte such as 0x90 gives 0, the same answer as
    // byte 0.
    to.fillUnicodeLookup(lk);
    EXPECT_EQ(lk.unitOf('z'), 'z');
    EXPECT_EQ(lk.unitOf(0x80), 0x20AC);
    EXPECT_EQ(lk.unitOf(0x90), 0);
    EXPECT_EQ(lk.unitOf(0), 0);

    // Delta: remove U+20AD, map U+20AC to 0x88 instead, U+3042 to 0x8181.
    Bytes delta = {'a',  'd',  0xAD, 0x20, 0x00, 0x00, 0x88, 0xAC,
                   0x20, 0x00, 0x81, 0x81, 0x42, 0x30, 0x00, 0x00};
    // Delta records hold absolute values, not steps. AD 20 is the list of units to remove, ended
    // by 00 00; 88 AC 20 is a one-byte code with its unit, ended by 00; 81 81 42 30 is a two-byte
    // code with its unit, ended by 00 00.
    rawText(delta, text);
    // A delta is applied on top of what the table already holds, so the run text has to be loaded
    // first. U+3044 isn't mentioned in the delta and keeps its code.
    CodePageTables::loadPackedTable(text, from, true, log);
    EXPECT_EQ(unitOf(from, 0xAD, 0x20), 0xFFFF);
    // A plain insert would leave the older 0x80 answering, so the delta has to displace the
    // existing entry and not just add another.
    EXPECT_EQ(unitOf(from, 0xAC, 0x20), 0x88);
    EXPECT_EQ(unitOf(from, 0x42, 0x30), 0x8181);
    EXPECT_EQ(unitOf(from, 0x44, 0x30), 0xA282);
    // A delta text is ignored by a to-Unicode table.
    CodePageTables::loadPackedTable(text, to, false, log);
    EXPECT_EQ(to.singleByteUnit(0x81), 0x20AD);
    // Undecodable text loads nothing.
    StringBuffer bad("b!!!!");
    // Starts from a fresh table so that anything loaded by mistake would be visible; the failure
    // is judged from the table's state.
    HashConvert empty;
    ASSERT_TRUE(empty.init(269));
    CodePageTables::loadPackedTable(bad, empty, true, log);
    EXPECT_FALSE(empty.isAsciiIdentity());
    EXPECT_EQ(unitOf(empty, 0xAC, 0x20), 0xFFFF);
}

TEST(HashConvert, ReverseKeepsTheLowestUnit) {
    HashConvert from;
    ASSERT_TRUE(from.init(269));
    uint8_t c1 = 0xA5;
    uint8_t sj[2] = {0x81, 0x5F};
    // U+00A5 and U+005C both to 0xA5... and U+FF3C, U+005C to 0x815F.
    ASSERT_TRUE(from.insert(0xA5, 0x00, &c1, true));
    ASSERT_TRUE(from.insert(0x5C, 0x00, &c1, true));
    ASSERT_TRUE(from.insert(0x3C, 0xFF, sj, false));
    ASSERT_TRUE(from.insert(0x5C, 0x00, sj, false));  // shadowed duplicate key
    HashConvert to;
    ASSERT_TRUE(to.init(283));
    // The reversal visits every record, including the shadowed one that a lookup of U+005C never
    // reaches. That is why 0x815F gives U+005C and not U+FF3C. For 0xA5 the lower unit wins
    // although U+00A5 was inserted first, so insertion order doesn't decide.
    ASSERT_TRUE(from.reverseInto(to));
    EXPECT_EQ(to.singleByteUnit(0xA5), 0x5C);
    EXPECT_EQ(unitOf(to, 0x81, 0x5F), 0x5C);
}

// ---- The store ----

TEST(CodePageTables, EveryPageMatchesItsSourceDump) {
    std::map<uint32_t, std::string> hashes = committedHashes();
    // Guards against a missing or cut-off dump file before single pages are compared.
    ASSERT_GT(hashes.size(), 90u);
    std::vector<uint32_t> missing = pagesWithoutTable();
    for (uint32_t page : kAllTablePages) {
        // 52936 and 51936 are built from the table of 936, so they are checked against its dump.
        uint32_t stored = (page == 52936 || page == 51936) ? 936 : page;
        bool noTable = std::find(missing.begin(), missing.end(), stored) != missing.end();
        ASSERT_TRUE(CodePageTables::isTablePage(page)) << page;
        EXPECT_EQ(CodePageTables::hasStoredTable(page), !noTable) << page;
        if (noTable) {
            // A page listed as having no table must not have a dump either, so giving it a source
            // means updating both data files together.
            EXPECT_EQ(hashes.count(page), 0u) << page;
            continue;
        }
        // Has to come before the lookup below, because operator[] on the map would quietly add an
        // empty hash for an absent page.
        ASSERT_EQ(hashes.count(stored), 1u) << "no committed dump for " << page;
        EXPECT_EQ(dumpHash(page), hashes[stored]) << "page " << page;
    }
}

TEST(CodePageTables, KnownMappings) {
    LogNull log;
    struct Case {
        uint32_t page;
        uint16_t code;
        uint16_t unit;
    };
    // Code-page charts: the euro in 1252 and 858, Shift-JIS hiragana A, GBK,
    // Korean and Big5 first ideographs/syllables, EBCDIC letters.
    const Case cases[] = {{1252, 0x80, 0x20AC},    {858, 0xD5, 0x20AC},     {37, 0xC1, 'A'},
                          {1047, 0x81, 'a'},       {28605, 0xA4, 0x20AC},   {932, 0x82A0, 0x3042},
                          {936, 0xB0A1, 0x554A},   {52936, 0xB0A1, 0x554A}, {949, 0xB0A1, 0xAC00},
                          {950, 0xA440, 0x4E00},   {51949, 0xB0A1, 0xAC00}, {932, 0xB1, 0xFF71},
                          {51932, 0xA4A2, 0x3042}, {51936, 0xB0A1, 0x554A}, {1361, 0x8861, 0xAC00}};
    // A code below 0x100 is a one-byte code; a larger one has its lead byte in the high half. Each
    // row is checked in both directions.
    for (const Case& c : cases) {
        ASSERT_TRUE(CodePageTables::ensureHashToUnicode(c.page, log));
        ASSERT_TRUE(CodePageTables::ensureHashFromUnicode(c.page, log));
        HashConvert* from = CodePageTables::fromUnicodeTable(c.page);
        ASSERT_NE(from, nullptr) << c.page;
        uint8_t v[2] = {0, 0};
        uint32_t n =
            from->lookup(static_cast<uint8_t>(c.unit), static_cast<uint8_t>(c.unit >> 8), v);
        if (c.code < 0x100) {
            // An identity table answers ASCII units without an entry, so there is nothing to look
            // up. Rows such as 'A' at 0xC1 on page 37 are compared when the table lacks the flag.
            if (c.unit < 0x80 && from->isAsciiIdentity()) {
                continue;
            }
            EXPECT_EQ(n, 1u) << c.page;
            EXPECT_EQ(v[0], c.code) << c.page;
            // The size of the code doesn't tell which structure to ask. 0xB1 on page 932 is a
            // one-byte code of a multi-byte page, so it goes through singleByteUnit.
            uint16_t u =
                CodePageTables::isSingleBytePage(c.page)
                    ? CodePageTables::toUnicodeLookup(c.page)->unitOf(static_cast<uint8_t>(c.code))
                    : CodePageTables::toUnicodeHash(c.page)->singleByteUnit(
                          static_cast<uint8_t>(c.code));
            EXPECT_EQ(u, c.unit) << c.page;
        } else {
            EXPECT_EQ(n, 2u) << c.page;
            // Codes come back lead byte first, so they are joined the other way round from unitOf:
            // 82 A0 makes 0x82A0.
            EXPECT_EQ((v[0] << 8) | v[1], c.code) << c.page;
            EXPECT_EQ(unitOf(*CodePageTables::toUnicodeHash(c.page),
                             static_cast<uint8_t>(c.code >> 8), static_cast<uint8_t>(c.code)),
                      c.unit)
                << c.page;
        }
    }
}

TEST(CodePageTables, LoadsLazilyAndSharesSlots) {
    LogNull log;
    // The tables are shared by the whole process and earlier tests may have loaded this page, so
    // the store is emptied before lazy loading is checked.
    CodePageTables::freeCodePageTables();
    EXPECT_EQ(CodePageTables::toUnicodeLookup(1252), nullptr);
    ASSERT_TRUE(CodePageTables::ensureHashToUnicode(1252, log));
    UnicodeLookup* lk = CodePageTables::toUnicodeLookup(1252);
    ASSERT_NE(lk, nullptr);
    // Only the direction asked for is loaded; a second call reuses it.
    EXPECT_EQ(CodePageTables::fromUnicodeTable(1252), nullptr);
    ASSERT_TRUE(CodePageTables::ensureHashToUnicode(1252, log));
    // The same pointer shows that the second call didn't build a new table.
    EXPECT_EQ(CodePageTables::toUnicodeLookup(1252), lk);
    // 52936 uses the slots of 936; 51936 has its own tables.
    ASSERT_TRUE(CodePageTables::ensureHashFromUnicode(52936, log));
    ASSERT_TRUE(CodePageTables::ensureHashFromUnicode(51936, log));
    EXPECT_EQ(CodePageTables::fromUnicodeTable(936), CodePageTables::fromUnicodeTable(52936));
    // Two null pointers would also compare equal, so this check gives the one above its meaning.
    // Page 936 was never asked for by its own number; loading 52936 filled its slot.
    EXPECT_NE(CodePageTables::fromUnicodeTable(936), nullptr);
    EXPECT_NE(CodePageTables::fromUnicodeTable(51936), CodePageTables::fromUnicodeTable(936));
    // Not a table page, or a page without a source: true, nothing loaded.
    for (uint32_t page : {20000u, 65001u, 10005u, 10001u}) {
        // True means that nothing went wrong, not that a table exists. Callers still have to test
        // the accessor's result for null.
        EXPECT_TRUE(CodePageTables::ensureHashToUnicode(page, log)) << page;
        EXPECT_TRUE(CodePageTables::ensureHashFromUnicode(page, log)) << page;
        EXPECT_EQ(CodePageTables::fromUnicodeTable(page), nullptr) << page;
        EXPECT_EQ(CodePageTables::toUnicodeHash(page), nullptr) << page;
        EXPECT_EQ(CodePageTables::toUnicodeLookup(page), nullptr) << page;
    }
    // After the clean-up the next use loads afresh.
    CodePageTables::freeCodePageTables();
    EXPECT_EQ(CodePageTables::toUnicodeLookup(1252), nullptr);
    EXPECT_EQ(CodePageTables::fromUnicodeTable(936), nullptr);
    ASSERT_TRUE(CodePageTables::ensureHashToUnicode(1252, log));
    ASSERT_NE(CodePageTables::toUnicodeLookup(1252), nullptr);
    EXPECT_EQ(CodePageTables::toUnicodeLookup(1252)->unitOf(0x80), 0x20AC);
}

TEST(CodePageTables, BigTableTextIsChunked) {
    StringBuffer a;
    StringBuffer b;
    ASSERT_TRUE(CodePageTables::appendBigTableText(936, a));
    ASSERT_TRUE(CodePageTables::appendBigTableText(52936, b));
    EXPECT_GT(a.getSize(), 401u);
    // Compares by explicit size, so the whole of both texts counts. The two pages are stored as
    // one text.
    EXPECT_EQ(std::string(a.getString(), a.getSize()), std::string(b.getString(), b.getSize()));
    EXPECT_FALSE(CodePageTables::appendBigTableText(10005, a));
}

TEST(CodePageTables, JisExtensionTableInvertsTheIbmExtensionRows) {
    const uint8_t* t = CodePageTables::getJisExtensionTable();
    ASSERT_NE(t, nullptr);
    // A repeated call returns the same table, so it doesn't build another copy.
    EXPECT_EQ(CodePageTables::getJisExtensionTable(), t);
    // Row 0x7C column 0x71 is small roman numeral one, 0xFA40; row 0x79
    // column 0x21 is 0xFA5C; row 0x7A column 0x63 is 0xFB40.
    EXPECT_EQ(zvtest::toHex(t + 2 * (3 * 94 + 0x50), 2), "fa40");
    EXPECT_EQ(zvtest::toHex(t, 2), "fa5c");
    // Rows start at 0x79 and columns at 0x21, with 94 two-byte cells to a row. Row 0x7A is one row
    // down and column 0x63 is 0x42 cells in, which makes cell 94 + 66 = 160 and byte offset 320.
    EXPECT_EQ(zvtest::toHex(t + 2 * (94 + 0x42), 2), "fb40");
}

TEST(CodePageTables, MutatedPackedTextsLoadSafely) {
    LogNull log;
    // The unpacked table of 932 (both formats' parsers see it), then bit flips
    // and truncations of it loaded in both directions: no crash, no leak.
    StringBuffer text;
    ASSERT_TRUE(CodePageTables::appendBigTableText(932, text));
    DataBuffer container;
    // The first character gives the kind of the text and isn't part of the base64, so decoding
    // starts one further on.
    ASSERT_TRUE(ContentCoding::decodeBase64(text.getString() + 1, text.getSize() - 1, container));
    DataBuffer table;
    ZavoraBzip2 bz;
    ASSERT_TRUE(bz.decompressContainer(container, table));
    Bytes good(table.getData(), table.getData() + table.getSize());
    // Also keeps the arithmetic below valid: the size is used as a divisor, and index 1 has to
    // exist.
    ASSERT_GT(good.size(), 1000u);
    // The changes are computed from k and not drawn at random, so a failure can be repeated.
    for (size_t k = 0; k < 24; ++k) {
        Bytes bad = good;
        if (k % 2 == 0) {
            size_t pos = (k * 7919 + 3) % bad.size();
            bad[pos] = static_cast<uint8_t>(bad[pos] ^ (1u << (k % 8)));
            // Set after the bit flip so that the chosen format holds even if the flip hit this
            // byte. Multiples of 4 send the data through the delta parser, the other even rounds
            // through the run parser.
            bad[1] = (k % 4 == 0) ? 'd' : 'r';
        } else {
            // The cut can fall in the middle of a record, or before the marker that ends a part.
            bad.resize((k * 104729) % bad.size());
        }
        StringBuffer sb;
        rawText(bad, sb);
        for (bool fromUnicode : {true, false}) {
            // A fresh table for each load keeps the entries of one damaged text from affecting the
            // next.
            HashConvert t;
            ASSERT_TRUE(t.init(25183));
            CodePageTables::loadPackedTable(sb, t, fromUnicode, log);
        }
    }
}
