#pragma once
// A compact table of strings.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"
#include "core/containers/ExtIntArray.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// Strings kept back to back in one StringBuffer, with their offsets and
// lengths in two integer arrays: a table of many short strings costs three
// allocations. Every operation but numStrings holds the table's own
// (recursive) lock.
class _zvStringTable : public ZavoraObject, public ZavoraCritSec {
public:
    _zvStringTable() = default;
    // Clears everything under the lock.
    ~_zvStringTable() override;

    // An empty heap table; null when memory runs out.
    static _zvStringTable* createNew();

    // Appends the buffer's bytes as a new string. An empty string is refused
    // unless allowed. False when memory runs out (the table as it was).
    bool appendToTable(bool allowEmpty, const StringBuffer& sb);
    // Appends the string at the index to out (not cleared); false, nothing
    // appended, for an index outside 0 .. count - 1.
    bool getStringUtf8(int32_t index, StringBuffer& out);
    // The count (read without the lock).
    int32_t numStrings() const { return m_count; }
    // Empties the table and frees the text's memory.
    void clearTable();
    // Splits the text at `delim` (an ASCII character) and appends every piece,
    // empty ones included. With `quotes`, characters between double quotes do
    // not split; with `escapes`, a character after a backslash does not split.
    // Quotes and backslashes stay in the pieces. A null text appends nothing
    // (true). False when any piece could not be stored.
    bool splitAndAppend(const char* text, char delim, bool quotes, bool escapes);

private:
    int32_t m_count = 0;
    StringBuffer m_text;
    ExtIntArray m_offsets;
    ExtIntArray m_lengths;
};

}  // namespace zavora
