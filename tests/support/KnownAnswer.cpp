/*
 * Parses test vectors into blocks whose fields tests then look up by name. loadKnownAnswers
 * collects fields in one pending block and stores it when a blank line, a heading, a repeated name
 * or the end of input closes it. Names are upper-cased both on storing and on lookup, so the exact
 * comparisons ignore ASCII case.
 */
#include "support/KnownAnswer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zvtest {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

}  // namespace

bool KnownAnswer::has(const std::string& name) const {
    std::string n = upper(name);
    for (const auto& f : fields) {
        if (f.first == n) {
            return true;
        }
    }
    return false;
}

std::string KnownAnswer::str(const std::string& name) const {
    std::string n = upper(name);
    for (const auto& f : fields) {
        if (f.first == n) {
            return f.second;
        }
    }
    return "";
}

Bytes KnownAnswer::bytes(const std::string& name) const {
    std::string v = str(name);
    // The size check keeps a lone quote from counting as both ends; it goes to fromHex instead.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        return Bytes(v.begin() + 1, v.end() - 1);
    }
    return fromHex(v);
}

std::string KnownAnswer::describe() const {
    std::string d = file + ":" + std::to_string(line);
    if (has("COUNT")) {
        d += " COUNT " + str("COUNT");
    }
    return d;
}

KnownAnswerFile loadKnownAnswers(const std::string& path) {
    KnownAnswerFile f;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "known-answer file not found: " << path;
        return f;
    }
    f.found = true;
    // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
    std::string base = path.substr(path.find_last_of('/') + 1);
    std::string section;
    KnownAnswer cur;
    auto flush = [&]() {
        // Blank lines in a row, or one after a heading, add no empty block.
        if (!cur.fields.empty()) {
            f.blocks.push_back(cur);
        }
        cur = KnownAnswer();
    };
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = trim(raw);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            flush();
            // For "[ENC]" the bracket is at 4, so 3 characters are taken; with no bracket the rest
            // of the line is.
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = upper(trim(line.substr(0, eq)));
        // Must come before the empty check below, so that the new block records its own section
        // and line.
        if (cur.has(name)) {
            flush();
        }
        if (cur.fields.empty()) {
            cur.section = section;
            cur.line = lineNo;
            cur.file = base;
        }
        // Split at the first '=' only: "A = b=c" gives "b=c".
        cur.fields.emplace_back(name, trim(line.substr(eq + 1)));
    }
    flush();
    return f;
}

std::string cryptographyVectorsDir() {
    return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

}  // namespace zvtest
