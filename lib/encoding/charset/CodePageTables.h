#pragma once
// The code-page table store: lazily built, process-wide mapping tables of the
// table-driven code pages.

#include <cstdint>

namespace zavora {

class HashConvert;
class LogBase;
class StringBuffer;
class UnicodeLookup;

// Each table page has two global slots: its from-Unicode table (a
// HashConvert) and its to-Unicode table (a UnicodeLookup for a single-byte
// page, a HashConvert for a multi-byte page). Page 52936 uses the slots of 936;
// 51936 has slots of its own, loaded from the stored text of 936. One more slot
// holds the JIS extension table of the ISO-2022-JP decoder.
//
// A table is built on first use from its stored packed text and published by
// one atomic compare-and-set (release on publish, acquire on read); a thread
// that loses the race frees its own copy and uses the published one. There is
// no lock. Published tables are never changed and are read without locking
// until freeCodePageTables, which runs when no conversion is in progress.
//
// Stored text: a kind character, then base64. Kind 'x': the decoded bytes are
// the table; any other kind: they are a bzip2 container (ZavoraBzip2) holding
// it. Table byte 0 'a' sets the ASCII flag; byte 1 'd' selects the delta
// format, anything else the run format; the body starts at byte 2.
//
// A page may also carry a from-Unicode supplement, a second stored text in
// the delta format loaded after the main text into the from-Unicode table. It
// holds what the page's published mapping encodes differently from the
// reverse of its decoding (a preferred code among duplicates, a one-way
// decoding). Pages whose mapping could not be obtained have no stored text:
// their ensure calls succeed and load nothing, and the converters then refuse
// the page.
//
// Nothing here writes to the log.
class CodePageTables {
public:
    // True for every table page (the 94 single-byte pages, 932, 936, 52936,
    // 51936, 949, 950, 51932, 51949, 1361 and 10001).
    static bool isTablePage(uint32_t page);
    static bool isSingleBytePage(uint32_t page);
    // True when a stored text exists for the page (a table page whose mapping
    // is carried by the library).
    static bool hasStoredTable(uint32_t page);

    // Loads the page's table of that direction when its slot is empty. True
    // when the table is present afterwards or the page has no table; false
    // only when a table object could not be created.
    [[nodiscard]] static bool ensureHashFromUnicode(uint32_t page, LogBase& log);
    [[nodiscard]] static bool ensureHashToUnicode(uint32_t page, LogBase& log);

    // Slot contents, null when not loaded (or not a page of that kind).
    static HashConvert* fromUnicodeTable(uint32_t page);
    // To-Unicode table of a multi-byte page.
    static HashConvert* toUnicodeHash(uint32_t page);
    // To-Unicode lookup of a single-byte page.
    static UnicodeLookup* toUnicodeLookup(uint32_t page);

    // Appends the page's stored text (its chunks, in order) to sb; false when
    // the page has no stored text or memory runs out. 52936 and 51936 give the
    // text of 936.
    static bool appendBigTableText(uint32_t page, StringBuffer& sb);

    // Unpacks one stored text into the table; kind becomes 1 with the
    // from-Unicode flag, 2 without. A text that cannot be decoded loads nothing.
    static void loadPackedTable(const StringBuffer& text, HashConvert& table, bool fromUnicode,
                                LogBase& log);
    // Fills the table from a run-format body of n bytes.
    static void loadRunFormat(const uint8_t* body, uint32_t n, HashConvert& table, bool fromUnicode,
                              LogBase& log);

    // The 376 two-byte Shift-JIS codes of the JIS rows 0x79-0x7C (94 cells a
    // row from column 0x21), entry (row - 0x79) * 94 + (column - 0x21), two
    // bytes each (752). Decoded and published on first use; null when
    // decoding fails.
    static const uint8_t* getJisExtensionTable();

    // Frees every table and the JIS extension table and empties every slot;
    // the next use loads afresh. Called by the library's global clean-up.
    static void freeCodePageTables();
};

}  // namespace zavora
