/*
 * Packs many strings into one text buffer, with two parallel arrays giving the offset and length
 * of each entry. An append that fails part-way is undone, so the arrays, the text and the count
 * keep agreeing. Splitting holds the lock while it appends its pieces through appendToTable, which
 * locks again, so the lock must allow re-entry by the same thread.
 */
#include "core/containers/zvStringTable.h"

#include <new>

#include "core/base/CritSecExitor.h"

namespace zavora {

_zvStringTable::~_zvStringTable() {
    CritSecExitor lock(this);
    m_offsets.clear();
    m_lengths.clear();
    m_text.clearAndFree();
    m_count = 0;
}

_zvStringTable* _zvStringTable::createNew() { return new (std::nothrow) _zvStringTable(); }

bool _zvStringTable::appendToTable(bool allowEmpty, const StringBuffer& sb) {
    CritSecExitor lock(this);
    if (sb.getSize() == 0 && !allowEmpty) {
        return false;
    }
    uint32_t oldLen = m_text.getSize();
    // Offsets are stored as int32_t, so the text may not grow past INT32_MAX bytes.
    if (oldLen > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }
    if (sb.getSize() > 0 && !m_text.appendSb(sb)) {
        m_text.shortenTo(oldLen);
        return false;
    }
    // The length is what the text actually grew by.
    uint32_t added = m_text.getSize() - oldLen;
    if (m_text.getSize() > static_cast<uint32_t>(INT32_MAX)) {
        m_text.shortenTo(oldLen);
        return false;
    }
    // Adding "ab" and then "cde" to an empty table gives the text "abcde", offsets 0 and 2, and
    // lengths 2 and 3.
    if (!m_offsets.append(static_cast<int32_t>(oldLen))) {
        m_text.shortenTo(oldLen);
        return false;
    }
    if (!m_lengths.append(static_cast<int32_t>(added))) {
        // The offset is already stored, so it is taken back to keep both arrays the same length.
        m_offsets.pop();
        m_text.shortenTo(oldLen);
        return false;
    }
    ++m_count;
    return true;
}

bool _zvStringTable::getStringUtf8(int32_t index, StringBuffer& out) {
    CritSecExitor lock(this);
    if (index < 0 || index >= m_count) {
        return false;
    }
    auto offset = static_cast<uint32_t>(m_offsets.elementAt(index));
    auto length = static_cast<uint32_t>(m_lengths.elementAt(index));
    if (length == 0) {
        return true;
    }
    // Appends to the output without clearing it first, so earlier text there is kept.
    return out.appendN(m_text.getString() + offset, length);
}

void _zvStringTable::clearTable() {
    CritSecExitor lock(this);
    m_offsets.clear();
    m_lengths.clear();
    m_text.clearAndFree();
    m_count = 0;
}

bool _zvStringTable::splitAndAppend(const char* text, char delim, bool quotes, bool escapes) {
    CritSecExitor lock(this);
    if (text == nullptr) {
        return true;
    }
    StringBuffer piece;
    // Characters are gathered locally and moved to the piece 255 at a time.
    char local[256];
    uint32_t used = 0;
    bool ok = true;
    bool collectOk = true;
    bool inQuotes = false;
    bool escaped = false;

    auto flushLocal = [&]() {
        if (used > 0) {
            if (!piece.appendN(local, used)) {
                collectOk = false;
            }
            used = 0;
        }
    };
    auto collect = [&](char c) {
        local[used++] = c;
        // Flushing at 255 keeps the next write inside the 256-byte array.
        if (used == 255) {
            flushLocal();
        }
    };
    auto finishPiece = [&]() -> bool {
        flushLocal();
        bool stored = collectOk && appendToTable(true, piece);
        piece.clear();
        // Reset for each piece, so a failed copy costs only the piece it happened in.
        collectOk = true;
        return stored;
    };

    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        // Tested before quotes and the delimiter, so an escaped character never acts as either.
        // Backslashes and quotes stay in the stored text: with both options on and a comma as
        // delimiter, a\,b,"c,d", gives a\,b then "c,d" then an empty piece.
        if (escapes && escaped) {
            collect(c);
            escaped = false;
            continue;
        }
        if (escapes && c == '\\') {
            collect(c);
            escaped = true;
            continue;
        }
        if (quotes && c == '"') {
            collect(c);
            inQuotes = !inQuotes;
            continue;
        }
        if (quotes && inQuotes) {
            collect(c);
            continue;
        }
        if (c == delim) {
            if (!finishPiece()) {
                // The split goes on after a failure, so later pieces may still be stored although
                // the result is false.
                ok = false;
            }
            continue;
        }
        collect(c);
    }
    // The text after the last delimiter is a piece too, so an empty text adds one empty entry.
    if (!finishPiece()) {
        ok = false;
    }
    return ok;
}

}  // namespace zavora
