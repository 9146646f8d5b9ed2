// Every table page through the converter: each code to UTF-8 and each unit from
// UTF-8 rebuild the committed oracle dump of the page; long mixed texts convert
// as their codes do one by one; and page to page equals the composition of the
// two directions.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/hash/zvSha2.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/UnicodeLookup.h"
#include "support/Hex.h"
#include "support/TestPaths.h"

using namespace zavora;
using zvtest::Bytes;

namespace {

// Page -> SHA-256 of its dump (the format of tools/gen_codepages.py,
// dump_bytes). 51936 is loaded from the text of 936 and has its dump.
std::map<uint32_t, std::string> committedHashes() {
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
        if (in >> page >> hash) {
            m[page] = hash;
        }
    }
    if (m.count(936) != 0) {
        m[51936] = m[936];
    }
    return m;
}

std::vector<uint32_t> dumpedPages() {
    std::vector<uint32_t> v;
    for (const auto& [page, hash] : committedHashes()) {
        v.push_back(page);
    }
    return v;
}

bool isArabicDigit(uint32_t u) {
    return (u >= 0x0660 && u <= 0x0669) || (u >= 0x06F0 && u <= 0x06F9);
}

// Code points of well-formed UTF-8 (surrogates in three bytes included).
std::vector<uint32_t> codePoints(const uint8_t* p, uint32_t n) {
    std::vector<uint32_t> cps;
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        uint32_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + len > n) {
            cps.push_back(0xFFFFFFFF);
            break;
        }
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (uint32_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        cps.push_back(cp);
        i += len;
    }
    return cps;
}

void appendUtf8(uint32_t u, Bytes& out) {
    if (u < 0x80) {
        out.push_back(static_cast<uint8_t>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<uint8_t>(0xC0 | (u >> 6)));
        out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<uint8_t>(0xE0 | (u >> 12)));
        out.push_back(static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    }
}

// What the converter makes of one page, code by code.
struct PageMap {
    uint16_t singles[256] = {};
    std::vector<uint16_t> pairs;     // 65536 entries for multi-byte pages
    std::vector<Bytes> fromUnicode;  // 65536 entries, empty = no code
    bool multiByte = false;
};

PageMap mapThroughConverter(uint32_t page) {
    PageMap m;
    m.multiByte = !CodePageTables::isSingleBytePage(page);
    LogNull log;
    EncodingConvert ec;
    DataBuffer out;
    for (uint32_t b = 1; b < 256; ++b) {
        if (page == 10004) {
            // Mac Arabic is re-ordered and folded before its table is used
            // (tested on its own); its table answers directly here.
            EXPECT_TRUE(CodePageTables::ensureHashToUnicode(page, log));
            const UnicodeLookup* lk = CodePageTables::toUnicodeLookup(page);
            m.singles[b] = lk != nullptr ? lk->unitOf(static_cast<uint8_t>(b)) : 0;
            continue;
        }
        out.clear();
        uint8_t byte = static_cast<uint8_t>(b);
        (void)ec.EncConvert(page, 65001, &byte, 1, out, log);
        std::vector<uint32_t> cps = codePoints(out.getData(), out.getSize());
        if (cps.size() == 1 && cps[0] < 0x10000) {
            m.singles[b] = static_cast<uint16_t>(cps[0]);
        }
    }
    if (m.multiByte) {
        m.pairs.assign(0x10000, 0);
        for (uint32_t c = 0x100; c < 0x10000; ++c) {
            uint8_t code[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
            out.clear();
            (void)ec.EncConvert(page, 65001, code, 2, out, log);
            std::vector<uint32_t> cps = codePoints(out.getData(), out.getSize());
            if (cps.size() != 1 || cps[0] >= 0x10000) {
                continue;
            }
            // Without a pair mapping the two bytes are read one by one.
            std::vector<uint32_t> asSingles;
            for (uint8_t x : code) {
                if (m.singles[x] != 0) {
                    asSingles.push_back(m.singles[x]);
                }
            }
            if (asSingles.size() == 1 && asSingles[0] == cps[0]) {
                continue;
            }
            m.pairs[c] = static_cast<uint16_t>(cps[0]);
        }
    }
    m.fromUnicode.assign(0x10000, Bytes());
    const HashConvert* from = CodePageTables::fromUnicodeTable(page);
    for (uint32_t u = 1; u < 0x10000; ++u) {
        if ((page == 1256 || page == 28596) && isArabicDigit(u)) {
            // These digits are written as ASCII digits (tested on their own);
            // the table answers directly here.
            uint8_t v[2] = {0, 0};
            uint32_t n = from != nullptr ? from->lookup(static_cast<uint8_t>(u),
                                                        static_cast<uint8_t>(u >> 8), v)
                                         : 0;
            m.fromUnicode[u].assign(v, v + n);
            continue;
        }
        Bytes text;
        appendUtf8(u, text);
        out.clear();
        (void)ec.EncConvert(65001, page, text.data(), static_cast<uint32_t>(text.size()), out, log);
        m.fromUnicode[u].assign(out.getData(), out.getData() + out.getSize());
    }
    return m;
}

std::string dumpHash(const PageMap& m) {
    Bytes d;
    auto put16 = [&d](uint16_t u) {
        d.push_back(static_cast<uint8_t>(u));
        d.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (uint32_t b = 0; b < 256; ++b) {
        put16(m.singles[b]);
    }
    if (m.multiByte) {
        for (uint32_t c = 0; c < 0x10000; ++c) {
            put16(m.pairs[c]);
        }
    }
    for (uint32_t u = 0; u < 0x10000; ++u) {
        const Bytes& e = m.fromUnicode[u];
        if (e.empty() || e.size() > 2) {
            // More than two bytes cannot be a table answer: make it differ.
            d.push_back(static_cast<uint8_t>(e.size() > 2 ? 0xEE : 0));
            d.push_back(0);
            d.push_back(0);
            continue;
        }
        d.push_back(static_cast<uint8_t>(e.size()));
        d.push_back(e[0]);
        d.push_back(e.size() == 2 ? e[1] : 0);
    }
    uint8_t h[32];
    EXPECT_TRUE(_zvSha2::sha256Bytes(d.data(), static_cast<uint32_t>(d.size()), h));
    return zvtest::toHex(h, 32);
}

// A long text of every code of the page with a mapping, in a scrambled order,
// with ASCII words among them; and the UTF-8 it must give.
void buildCorpus(const PageMap& m, Bytes& codes, Bytes& utf8) {
    std::vector<Bytes> items;
    std::vector<uint16_t> units;
    for (uint32_t b = 0x80; b < 256; ++b) {
        if (m.singles[b] != 0) {
            items.push_back(Bytes{static_cast<uint8_t>(b)});
            units.push_back(m.singles[b]);
        }
    }
    if (m.multiByte) {
        for (uint32_t c = 0; c < 0x10000; ++c) {
            if (m.pairs[c] != 0) {
                items.push_back(Bytes{static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
                units.push_back(m.pairs[c]);
            }
        }
    }
    static const char* kWords[] = {"Mixed ", "text, ", "with words ", "in ASCII. "};
    // The characters of the words that the page has (and reads back as the
    // same character).
    auto addWord = [&](const char* w) {
        for (const char* c = w; *c != 0; ++c) {
            const Bytes& code = m.fromUnicode[static_cast<uint8_t>(*c)];
            if (code.size() == 1 && m.singles[code[0]] == static_cast<uint8_t>(*c)) {
                codes.push_back(code[0]);
                utf8.push_back(static_cast<uint8_t>(*c));
            }
        }
    };
    addWord(kWords[0]);
    size_t n = items.size();
    size_t step = n > 1 ? 7919 % n : 1;
    while (n > 1 && std::gcd(step, n) != 1) {
        ++step;
    }
    for (size_t k = 0, i = 0; k < n; ++k, i = (i + step) % n) {
        codes.insert(codes.end(), items[i].begin(), items[i].end());
        // A space keeps a multi-byte page's codes from running together.
        if (m.multiByte) {
            codes.push_back(0x20);
        }
        appendUtf8(units[i], utf8);
        if (m.multiByte) {
            utf8.push_back(0x20);
        }
        if (k % 97 == 96) {
            addWord(kWords[(k / 97) % 4]);
        }
    }
}

class PageThroughConverter : public ::testing::TestWithParam<uint32_t> {};

}  // namespace

TEST_P(PageThroughConverter, MatchesOracleDumpAndComposes) {
    const uint32_t page = GetParam();
    std::map<uint32_t, std::string> hashes = committedHashes();
    PageMap m = mapThroughConverter(page);
    EXPECT_EQ(dumpHash(m), hashes[page]) << "page " << page;
    if (page == 10004) {
        return;  // its re-ordering makes a text differ from its codes one by one
    }

    // Mixed text, page -> UTF-8 in one call.
    Bytes codes;
    Bytes utf8;
    buildCorpus(m, codes, utf8);
    LogNull log;
    EncodingConvert ec;
    DataBuffer out;
    EXPECT_TRUE(
        ec.EncConvert(page, 65001, codes.data(), static_cast<uint32_t>(codes.size()), out, log));
    EXPECT_EQ(zvtest::toHex(out.getData(), out.getSize()), zvtest::toHex(utf8)) << page;

    // UTF-8 -> page in one call: every BMP unit with a code, in order.
    Bytes text;
    Bytes expect;
    for (uint32_t u = 1; u < 0x10000; ++u) {
        if ((u >= 0xD800 && u <= 0xDFFF) || m.fromUnicode[u].empty() || u == 0xFEFF ||
            ((page == 1256 || page == 28596) && isArabicDigit(u))) {
            continue;
        }
        appendUtf8(u, text);
        expect.insert(expect.end(), m.fromUnicode[u].begin(), m.fromUnicode[u].end());
    }
    out.clear();
    EXPECT_TRUE(
        ec.EncConvert(65001, page, text.data(), static_cast<uint32_t>(text.size()), out, log));
    EXPECT_EQ(zvtest::toHex(out.getData(), out.getSize()), zvtest::toHex(expect)) << page;

    // Page -> page is the composition through UTF-8.
    for (uint32_t target : {1252u, 932u, 37u, 1201u, 12001u, 65000u, 950u, 28596u}) {
        if (target == page) {
            continue;
        }
        DataBuffer direct;
        bool okDirect = ec.EncConvert(page, target, codes.data(),
                                      static_cast<uint32_t>(codes.size()), direct, log);
        DataBuffer mid;
        bool okMid =
            ec.EncConvert(page, 65001, codes.data(), static_cast<uint32_t>(codes.size()), mid, log);
        DataBuffer composed;
        bool okComposed = ec.EncConvert(65001, target, mid.getData(), mid.getSize(), composed, log);
        EXPECT_EQ(okDirect, okMid && okComposed) << page << "->" << target;
        EXPECT_TRUE(direct.equals(composed)) << page << "->" << target;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTablePages, PageThroughConverter, ::testing::ValuesIn(dumpedPages()),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                             return "cp" + std::to_string(p.param);
                         });
