#pragma once
// Reader for known-answer files in the NIST form used by CAVP and by the
// python3-cryptography-vectors package: blocks of `NAME = value` lines
// separated by blank lines, `#` comments and `[SECTION]` headings.

#include <string>
#include <utility>
#include <vector>

#include "support/Hex.h"

namespace zvtest {

// One block of a known-answer file.
struct KnownAnswer {
    std::string file;     // the file's name, without its folder
    std::string section;  // the last [SECTION] heading before the block ("" for none)
    int line = 0;         // line number of the block's first field
    // Field names upper-cased, values as written (blanks around them removed).
    std::vector<std::pair<std::string, std::string>> fields;

    bool has(const std::string& name) const;
    // The value of a field (name in any case); "" when absent.
    std::string str(const std::string& name) const;
    // A field's bytes: a value in double quotes gives the bytes between the
    // quotes, anything else is read as hex. The test fails on bad hex.
    Bytes bytes(const std::string& name) const;
    // "file:line" and the COUNT, for failure messages.
    std::string describe() const;
};

struct KnownAnswerFile {
    bool found = false;
    std::vector<KnownAnswer> blocks;
};

// Reads a file; a block ends at a blank line or where a field name repeats.
KnownAnswerFile loadKnownAnswers(const std::string& path);

// Folder where Debian's python3-cryptography-vectors installs its files
// (ciphers/, poly1305/, hashes/ ...).
std::string cryptographyVectorsDir();

}  // namespace zvtest
