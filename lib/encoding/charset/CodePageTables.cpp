/*
 * Unpacks the stored code-page texts into lookup tables on first use and keeps them in
 * process-wide slots. A request turns the page into a slot index, returns when the slot is already
 * filled, and otherwise joins the text's chunks, decodes base64 and, where needed, bzip2, and
 * feeds the bytes to the run or delta loader of a new table. The finished table is published with
 * one atomic exchange, so the slots are the state that threads share. The slot accessors load
 * nothing: an ensure call comes first, and the pointer may still be null after it.
 */
#include "encoding/charset/CodePageTables.h"

#include <atomic>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/UnicodeLookup.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/compress/ZavoraBzip2.h"

namespace zavora {

namespace {

// One stored page: its main text and its optional from-Unicode supplement,
// each a run of chunks appended in order.
struct StoredText {
    uint32_t page;
    const char* const* mainChunks;
    uint32_t mainCount;
    const char* const* fromChunks;
    // 0 when the page has no supplement; buildFromUnicode then skips the second load.
    uint32_t fromCount;
};

#include "encoding/charset/CodePageData.inc"

// A page's position here is its slot index, so the order must not differ between the arrays of
// slots. The search is linear and does not need the pages sorted.
constexpr uint32_t kSinglePages[] = {
    37,    437,   500,   708,   720,   737,   775,   850,   852,   855,   857,   858,
    860,   861,   862,   863,   864,   865,   866,   869,   870,   874,   875,   1026,
    1047,  1140,  1141,  1142,  1143,  1144,  1145,  1146,  1147,  1148,  1149,  1250,
    1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  10000, 10004, 10005, 10006,
    10007, 10010, 10017, 10021, 10029, 10079, 10081, 10082, 20105, 20106, 20107, 20108,
    20127, 20261, 20269, 20273, 20277, 20278, 20280, 20284, 20285, 20290, 20297, 20420,
    20423, 20424, 20838, 20866, 20871, 20880, 20905, 20924, 21025, 21866, 28591, 28592,
    28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605, 38598};
constexpr uint32_t kSingleCount = sizeof(kSinglePages) / sizeof(kSinglePages[0]);
static_assert(kSingleCount == 94, "94 single-byte table pages");

// A multi-byte page with the slot count that is handed to HashConvert::init for both of its
// directions.
struct MultiPage {
    uint32_t page;
    uint32_t slots;
};
// Position i here has slot index 94 + i, so 932 is slot 94 and 10001 is slot 102, the last of the
// 103.
constexpr MultiPage kMultiPages[] = {{932, 25183},   {936, 46811},  {51936, 38459},
                                     {949, 32749},   {950, 38459},  {51932, 25873},
                                     {51949, 32749}, {1361, 32749}, {10001, 23021}};
constexpr uint32_t kMultiCount = sizeof(kMultiPages) / sizeof(kMultiPages[0]);
constexpr uint32_t kSlotCount = kSingleCount + kMultiCount;

// Table sizes for a single-byte page: the first for its from-Unicode table, the second for the
// temporary hash from which the to-Unicode lookup is filled.
constexpr uint32_t kSingleFromSlots = 269;
constexpr uint32_t kSingleTempSlots = 283;

// The three arrays share one index. A single-byte page uses g_fromSlots and g_lookupSlots, a
// multi-byte page g_fromSlots and g_toHashSlots; its entry in the remaining array stays null.
// Having static storage, all slots start out null.
std::atomic<HashConvert*> g_fromSlots[kSlotCount];
std::atomic<HashConvert*> g_toHashSlots[kSlotCount];
std::atomic<UnicodeLookup*> g_lookupSlots[kSlotCount];
std::atomic<uint8_t*> g_jisExtension{nullptr};

// Slot index of a table page, or -1.
int slotIndex(uint32_t page) {
    // Both pages must give the same index (95), or the table of 936 would be built and kept twice.
    if (page == 52936) {
        page = 936;
    }
    for (uint32_t i = 0; i < kSingleCount; ++i) {
        if (kSinglePages[i] == page) {
            return static_cast<int>(i);
        }
    }
    for (uint32_t i = 0; i < kMultiCount; ++i) {
        if (kMultiPages[i].page == page) {
            return static_cast<int>(kSingleCount + i);
        }
    }
    return -1;
}

// Finds the text of a page. Unlike slotIndex, this also sends 51936 to 936: that page shares the
// text but fills slots of its own.
const StoredText* findStored(uint32_t page) {
    if (page == 52936 || page == 51936) {
        page = 936;
    }
    for (const StoredText& s : kStoredTexts) {
        if (s.page == page) {
            return &s;
        }
    }
    return nullptr;
}

// Stops at the first failed append, leaving the chunks before it in sb.
bool appendChunks(const char* const* chunks, uint32_t count, StringBuffer& sb) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!sb.append(chunks[i])) {
            return false;
        }
    }
    return true;
}

// Loads the chunk run into the table; a text that cannot be assembled loads
// nothing (the table then stays empty, as for an undecodable text).
void loadChunks(const char* const* chunks, uint32_t count, HashConvert& table, bool fromUnicode,
                LogBase& log) {
    StringBuffer sb;
    // The kind is normally set by loadPackedTable, which this path skips, so it is set here to
    // give even an empty table its direction.
    if (count == 0 || !appendChunks(chunks, count, sb)) {
        table.setKind(fromUnicode ? HashConvert::kFromUnicode : HashConvert::kToUnicode);
        return;
    }
    CodePageTables::loadPackedTable(sb, table, fromUnicode, log);
}

// Delta format, applied to a from-Unicode table.
void loadDeltaFormat(const uint8_t* body, uint32_t n, HashConvert& table) {
    // The body has three parts, each closed by a zero code or key: keys to remove, then one-byte
    // codes, then two-byte codes. Keys are UTF-16 units, low byte first. In the second part 5C A5
    // 00 makes U+00A5 encode as 0x5C.
    table.setRemovalFlag();
    uint32_t i = 0;
    while (i + 2 <= n) {
        uint8_t k0 = body[i];
        uint8_t k1 = body[i + 1];
        i += 2;
        // A zero pair ends the removals. It is needed even when there are none, since the next
        // part would otherwise be read as keys.
        if (k0 == 0 && k1 == 0) {
            break;
        }
        table.remove(k0, k1);
    }
    while (i < n) {
        uint8_t code = body[i];
        if (code == 0) {
            ++i;
            break;
        }
        // An entry cut off by the end of the body stops the load; the changes made up to here stay
        // in the table.
        if (i + 3 > n) {
            return;
        }
        // The old code of the key goes first, so that the supplement's code is the one the table
        // is left with.
        table.remove(body[i + 1], body[i + 2]);
        table.insert(body[i + 1], body[i + 2], &code, true);
        i += 3;
    }
    while (i + 2 <= n) {
        const uint8_t* code = body + i;
        if (code[0] == 0 && code[1] == 0) {
            break;
        }
        if (i + 4 > n) {
            return;
        }
        table.remove(body[i + 2], body[i + 3]);
        table.insert(body[i + 2], body[i + 3], code, false);
        i += 4;
    }
}

// Takes ownership of built. After the call the caller must read the slot again and not use its own
// pointer, which has been freed if another thread won.
template <typename T>
void publish(std::atomic<T*>& slot, T* built) {
    T* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, built, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        // Another thread published first: keep its table, drop ours.
        delete built;
    }
}

// Builds the from-Unicode table of a page with a stored text.
HashConvert* buildFromUnicode(uint32_t page, int idx, const StoredText& st, bool& failed,
                              LogBase& log) {
    // The caller passes the slot index of the page, which selects the table size. A null result
    // with failed set means the table object could not be made.
    uint32_t slots = kSingleFromSlots;
    if (static_cast<uint32_t>(idx) >= kSingleCount) {
        slots = kMultiPages[static_cast<uint32_t>(idx) - kSingleCount].slots;
    }
    HashConvert* t = HashConvert::createNew(page);
    if (t == nullptr || !t->init(slots)) {
        delete t;
        failed = true;
        return nullptr;
    }
    // Page 10001 is loaded in layers: the text of 932 first, then its own on top. The order
    // matters because a delta text can only remove or replace entries that are already there.
    if (page == 10001) {
        const StoredText* base = findStored(932);
        if (base != nullptr) {
            loadChunks(base->mainChunks, base->mainCount, *t, true, log);
        }
        loadChunks(st.mainChunks, st.mainCount, *t, true, log);
    } else {
        loadChunks(st.mainChunks, st.mainCount, *t, true, log);
    }
    // The supplement comes last because it corrects entries of the main text. Each text that
    // unpacks sets the ASCII flag again, so its first byte must agree with that of the main text
    // if the flag is to stay.
    if (st.fromCount != 0) {
        loadChunks(st.fromChunks, st.fromCount, *t, true, log);
    }
    return t;
}

}  // namespace

bool CodePageTables::isTablePage(uint32_t page) { return slotIndex(page) >= 0; }

bool CodePageTables::isSingleBytePage(uint32_t page) {
    int idx = slotIndex(page);
    return idx >= 0 && static_cast<uint32_t>(idx) < kSingleCount;
}

bool CodePageTables::hasStoredTable(uint32_t page) {
    return isTablePage(page) && findStored(page) != nullptr;
}

// Success does not promise a table: a page without a slot or a stored text also gives true.
// Callers test fromUnicodeTable for null afterwards.
bool CodePageTables::ensureHashFromUnicode(uint32_t page, LogBase& log) {
    int idx = slotIndex(page);
    if (idx < 0) {
        return true;
    }
    // The table in the shared slot is created with page number 936, whichever of the two pages is
    // asked for first.
    if (page == 52936) {
        page = 936;
    }
    std::atomic<HashConvert*>& slot = g_fromSlots[idx];
    if (slot.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    const StoredText* st = findStored(page);
    if (st == nullptr) {
        return true;
    }
    bool failed = false;
    HashConvert* t = buildFromUnicode(page, idx, *st, failed, log);
    if (t == nullptr) {
        return !failed;
    }
    publish(slot, t);
    return true;
}

// A single-byte page gets a lookup filled from a temporary hash, a multi-byte page keeps the hash
// itself. As in the other direction, true may mean that there was nothing to load.
bool CodePageTables::ensureHashToUnicode(uint32_t page, LogBase& log) {
    int idx = slotIndex(page);
    if (idx < 0) {
        return true;
    }
    if (page == 52936) {
        page = 936;
    }
    const StoredText* st = findStored(page);
    if (st == nullptr) {
        return true;
    }
    if (static_cast<uint32_t>(idx) < kSingleCount) {
        std::atomic<UnicodeLookup*>& slot = g_lookupSlots[idx];
        if (slot.load(std::memory_order_acquire) != nullptr) {
            return true;
        }
        UnicodeLookup* lookup = UnicodeLookup::createNew();
        HashConvert* temp = HashConvert::createNew(page);
        // Either object may be missing at this point; deleting a null pointer does nothing, so one
        // exit serves all three failures.
        if (lookup == nullptr || temp == nullptr || !temp->init(kSingleTempSlots)) {
            delete lookup;
            delete temp;
            return false;
        }
        loadChunks(st->mainChunks, st->mainCount, *temp, false, log);
        // The hash serves just to unpack the text and is dropped once its content is in the
        // lookup.
        temp->fillUnicodeLookup(*lookup);
        delete temp;
        publish(slot, lookup);
        return true;
    }
    std::atomic<HashConvert*>& slot = g_toHashSlots[idx];
    if (slot.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    uint32_t slots = kMultiPages[static_cast<uint32_t>(idx) - kSingleCount].slots;
    HashConvert* t = HashConvert::createNew(page);
    if (t == nullptr || !t->init(slots)) {
        delete t;
        return false;
    }
    if (page == 10001) {
        // Mac Japanese decodes through the reverse of its from-Unicode table.
        if (!ensureHashFromUnicode(10001, log)) {
            delete t;
            return false;
        }
        HashConvert* from = g_fromSlots[idx].load(std::memory_order_acquire);
        // No packed text is loaded on this path, so the direction has to be set by hand before the
        // reversed entries arrive.
        t->setKind(HashConvert::kToUnicode);
        // A partly reversed table is dropped and not published, so a later call starts again with
        // an empty slot.
        if (from != nullptr && !from->reverseInto(*t)) {
            delete t;
            return false;
        }
    } else {
        loadChunks(st->mainChunks, st->mainCount, *t, false, log);
    }
    publish(slot, t);
    return true;
}

HashConvert* CodePageTables::fromUnicodeTable(uint32_t page) {
    int idx = slotIndex(page);
    return idx < 0 ? nullptr : g_fromSlots[idx].load(std::memory_order_acquire);
}

HashConvert* CodePageTables::toUnicodeHash(uint32_t page) {
    int idx = slotIndex(page);
    return idx < 0 ? nullptr : g_toHashSlots[idx].load(std::memory_order_acquire);
}

UnicodeLookup* CodePageTables::toUnicodeLookup(uint32_t page) {
    int idx = slotIndex(page);
    return idx < 0 ? nullptr : g_lookupSlots[idx].load(std::memory_order_acquire);
}

// When memory runs out between chunks, sb keeps the part already appended, so on false the caller
// must discard what was added.
bool CodePageTables::appendBigTableText(uint32_t page, StringBuffer& sb) {
    const StoredText* st = findStored(page);
    if (st == nullptr) {
        return false;
    }
    return appendChunks(st->mainChunks, st->mainCount, sb);
}

// The kind is set before anything can fail, so a text that does not decode still leaves an empty
// table with a direction. The first character selects the packing and is not part of the base64.
void CodePageTables::loadPackedTable(const StringBuffer& text, HashConvert& table, bool fromUnicode,
                                     LogBase& log) {
    table.setKind(fromUnicode ? HashConvert::kFromUnicode : HashConvert::kToUnicode);
    if (text.getSize() < 1) {
        return;
    }
    const char* s = text.getString();
    DataBuffer decoded;
    if (!ContentCoding::decodeBase64(s + 1, text.getSize() - 1, decoded)) {
        return;
    }
    DataBuffer unpacked;
    const DataBuffer* tbl = &decoded;
    if (s[0] != 'x') {
        ZavoraBzip2 bz;
        if (!bz.decompressContainer(decoded, unpacked)) {
            return;
        }
        tbl = &unpacked;
    }
    uint32_t n = tbl->getSize();
    if (n == 0) {
        return;
    }
    const uint8_t* p = tbl->getData();
    table.setAsciiIdentity(p[0] == 'a');
    if (n < 2) {
        return;
    }
    if (p[1] == 'd') {
        // A delta body lists changes keyed by Unicode unit, which have no meaning for a to-Unicode
        // table; nothing is loaded there.
        if (fromUnicode) {
            loadDeltaFormat(p + 2, n - 2, table);
        }
        return;
    }
    loadRunFormat(p + 2, n - 2, table, fromUnicode, log);
}

// Both parts store steps from the previous entry. With 20 20 00 01 01 00 00 the first entry is
// code 0x20 for U+0020, the second code 0x21 for U+0021, and the last byte ends the single-byte
// part.
void CodePageTables::loadRunFormat(const uint8_t* body, uint32_t n, HashConvert& table,
                                   bool fromUnicode, LogBase& /*log*/) {
    uint32_t i = 0;
    uint8_t code = 0;
    uint16_t unit = 0;
    // Single-byte part: {code step, Unicode step LE16}, ended by a 0 step.
    while (i < n) {
        uint8_t step = body[i];
        if (step == 0) {
            ++i;
            break;
        }
        if (i + 3 > n) {
            return;
        }
        code = static_cast<uint8_t>(code + step);
        // The sum wraps at 16 bits, which lets the Unicode value go backwards: from 0x2019 a step
        // of 0xE028 gives 0x0041.
        unit = static_cast<uint16_t>(unit + loadLe16(body + i + 1));
        i += 3;
        if (fromUnicode) {
            table.insert(static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8), &code, true);
        } else {
            table.setSingleByteUnit(code, unit);
        }
    }
    // Double-byte part: {code step LE16, Unicode step LE16}, ended by a 0 step.
    uint16_t code2 = 0;
    // The two-byte part counts from zero again and does not continue from the last single-byte
    // entry.
    unit = 0;
    while (i + 2 <= n) {
        uint16_t step = loadLe16(body + i);
        if (step == 0) {
            break;
        }
        if (i + 4 > n) {
            return;
        }
        code2 = static_cast<uint16_t>(code2 + step);
        unit = static_cast<uint16_t>(unit + loadLe16(body + i + 2));
        i += 4;
        // Codes are kept lead byte first and Unicode units low byte first: 0x8140 becomes 81 40,
        // while U+3000 becomes 00 30. The direction decides which pair is the key.
        uint8_t codeBytes[2] = {static_cast<uint8_t>(code2 >> 8), static_cast<uint8_t>(code2)};
        uint8_t unitBytes[2] = {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)};
        if (fromUnicode) {
            table.insert(unitBytes[0], unitBytes[1], codeBytes, false);
        } else {
            table.insert(codeBytes[0], codeBytes[1], unitBytes, false);
        }
    }
}

// The text is plain base64 without a kind character. A failed decode is not remembered, so the
// next call tries again.
const uint8_t* CodePageTables::getJisExtensionTable() {
    uint8_t* t = g_jisExtension.load(std::memory_order_acquire);
    if (t != nullptr) {
        return t;
    }
    uint32_t n = 0;
    uint8_t* built = ContentCoding::decodeBase64Alloc(
        kJisExtensionText, static_cast<uint32_t>(std::strlen(kJisExtensionText)), n);
    if (built == nullptr) {
        return nullptr;
    }
    // Callers index by row and column without a length, so a table of another size must not be
    // handed out.
    if (n != 752) {
        deleteBytes(built);
        return nullptr;
    }
    uint8_t* expected = nullptr;
    if (!g_jisExtension.compare_exchange_strong(expected, built, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        deleteBytes(built);
        // The failed exchange has stored the winner's pointer in expected, so the loser returns
        // the published table.
        return expected;
    }
    return built;
}

// Each pointer is swapped out before it is freed, so a second call finds null and does nothing.
// Table pointers obtained earlier are dangling after this.
void CodePageTables::freeCodePageTables() {
    uint8_t* jis = g_jisExtension.exchange(nullptr, std::memory_order_acq_rel);
    if (jis != nullptr) {
        deleteBytes(jis);
    }
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        delete g_fromSlots[i].exchange(nullptr, std::memory_order_acq_rel);
        delete g_toHashSlots[i].exchange(nullptr, std::memory_order_acq_rel);
        delete g_lookupSlots[i].exchange(nullptr, std::memory_order_acq_rel);
    }
}

}  // namespace zavora
