// Charset names to code pages and back, and the charset setting object.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/zvCharset.h"
#include "support/TestPaths.h"

using namespace zavora;

namespace {

// The lookup gets a buffer of its own, so anything it does to the text stays out of the caller's
// string. The tests read 0 as an unknown name.
uint32_t pageOf(const std::string& name) {
    StringBuffer sb(name.c_str());
    return charsetNameToCodePage(sb);
}

std::string nameOf(uint32_t page, bool* ok = nullptr) {
    // The buffer starts with text in it so that a failed lookup has to clear it. For page 0 the
    // tests expect an empty string, and "left over" would show up there if the call returned false
    // without touching the buffer.
    StringBuffer sb("left over");
    bool r = codePageToCharsetName(page, sb);
    if (ok != nullptr) {
        *ok = r;
    }
    return sb.getString();
}

// A page can appear many times in names, once for each spelling, but has at most one preferred
// name; a second preferred line for the same page would replace the first.
struct NameTable {
    std::vector<std::pair<uint32_t, std::string>> names;  // in listed order
    std::map<uint32_t, std::string> preferred;
};

// The committed list the generated table is made from.
NameTable readNameTable() {
    NameTable t;
    // If the file can't be opened the loop never runs and both tables stay empty. The tests
    // therefore assert the table sizes before they iterate, or they would pass without checking a
    // single name.
    std::ifstream f(zvtest::sourceDir() + "/tools/charset_names.txt");
    std::string line;
    while (std::getline(f, line)) {
        // With a start position of 0, rfind can match only at the beginning of the line, which
        // makes it a prefix test.
        if (line.rfind("pseudo: ", 0) == 0 || line.rfind("pages: ", 0) == 0) {
            // Groups "<page>: "name", "name"" separated by ';'.
            std::string body = line.substr(line.find(": ") + 2) + ";";
            // The added ';' closes the last group so that the loop below sees it too. The line
            // itself must not end in ';', because std::stoul throws on an empty group.
            size_t start = 0;
            for (size_t semi = body.find(';'); semi != std::string::npos;
                 start = semi + 1, semi = body.find(';', start)) {
                std::string g = body.substr(start, semi - start);
                // std::stoul skips leading blanks and stops at the colon, so the group's quoted
                // names don't disturb the number.
                uint32_t page = static_cast<uint32_t>(std::stoul(g));
                for (size_t q = g.find('"'); q != std::string::npos; q = g.find('"', q + 1)) {
                    size_t e = g.find('"', q + 1);
                    t.names.emplace_back(page, g.substr(q + 1, e - q - 1));
                    // Moves on to the closing quote, so the next search starts behind it.
                    // Otherwise that quote would be taken for an opening one and the separator
                    // between two names would be listed as a name.
                    q = e;
                }
            }
        } else if (line.rfind("preferred ", 0) == 0) {
            // For "preferred 37 ibm037", a is 9 and b is 12, so the page is the two characters
            // from 10 and the name is the rest of the line from 13.
            size_t a = line.find(' ');
            size_t b = line.find(' ', a + 1);
            t.preferred[static_cast<uint32_t>(std::stoul(line.substr(a + 1, b - a - 1)))] =
                line.substr(b + 1);
        }
    }
    return t;
}

}  // namespace

TEST(CharsetNames, EveryListedNameGivesItsPage) {
    NameTable t = readNameTable();
    // 431 names of 153 code pages and 16 encoding names; "quoted" is the 448th,
    // recognised as a prefix only.
    ASSERT_EQ(t.names.size(), 447u);
    EXPECT_EQ(pageOf("quoted"), 2u);
    for (const auto& [page, name] : t.names) {
        EXPECT_EQ(pageOf(name), page) << name;
        // Spelling variants fold onto the same entry.
        std::string upper = name;
        for (char& c : upper) {
            // std::toupper is undefined for negative values other than EOF, hence the cast through
            // unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::string underscored = name;
        for (char& c : underscored) {
            c = c == '-' ? '_' : c;
        }
        EXPECT_EQ(pageOf(" \t" + upper + "\r\n"), page) << name;
        EXPECT_EQ(pageOf(underscored), page) << name;
        EXPECT_EQ(pageOf("'" + name + "'"), page) << name;
        EXPECT_EQ(pageOf("\"" + name + "\""), page) << name;
    }
}

TEST(CharsetNames, PreferredNames) {
    NameTable t = readNameTable();
    ASSERT_GT(t.preferred.size(), 140u);
    for (const auto& [page, name] : t.preferred) {
        bool ok = false;
        EXPECT_EQ(nameOf(page, &ok), name) << page;
        EXPECT_TRUE(ok) << page;
    }
    // Every page reached by a name has a preferred name, except these.
    const std::vector<uint32_t> unnamed = {709,   21027, 50000, 50930, 50931,
                                           50933, 50935, 50937, 50939, 51950};
    for (const auto& [page, name] : t.names) {
        // The smallest page in the exception list is 709, so a page below 100 must have a
        // preferred name whichever half of the condition decides.
        bool expectName =
            page < 100 || std::find(unnamed.begin(), unnamed.end(), page) == unnamed.end();
        bool ok = false;
        nameOf(page, &ok);
        EXPECT_EQ(ok, expectName) << page << " " << name;
    }
}

TEST(CharsetNames, NameToPageCases) {
    // Pins the ANSI page to 1252 and the OEM page to 850. Without this the rows for "ansi" and for
    // names of up to two characters would depend on the machine running the test.
    os::setProcessCodePagesForTest(1252, 850);
    struct Case {
        const char* name;
        uint32_t page;
    };
    // Near misses matter here: "hexlower" gives 25 though "hex" and "hexadecimal" give 3, and
    // "iso-8859-8-i" gives 38598 though "iso-8859-8 visual" gives 28598. Length matters as well:
    // "ab" falls back to the ANSI page, while the three letters of "xyz" give 0.
    const Case cases[] = {
        {"  UTF_8 \t", 65001},
        {"'utf-8'", 65001},
        {"no-bom-utf-8", 65001},
        {"bom-utf-8", 65001},
        {"BOM-UTF-8", 65001},
        {"shift_jis", 932},
        {"gb18030", 936},
        {"iso-8859-11", 874},
        {"iso-2022-jpeuc", 51932},
        {"iso-2022-kr-8", 51949},
        {"csiso2022jp", 50220},
        {"iso-8859-8 visual", 28598},
        {"logical", 28598},
        {"iso-8859-8-i", 38598},
        {"latin1", 28591},
        {"hex", 3},
        {"hexadecimal", 3},
        {"hexlower", 25},
        {"hex-lower-case", 25},
        {"hex_lower", 25},
        {"quoted-printable", 2},
        {"quotedxyz", 2},
        {"base64url", 20},
        {"ab", 1252},
        {"a", 1252},
        {"", 1252},
        {"ansi", 1252},
        {"ANSI", 1252},
        {"xyz", 0},
        {"utf-9", 0},
        {"url_rfc3986", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pageOf(c.name), c.page) << c.name;
    }
    // The buffer is both input and output, so a caller that still needs the original spelling has
    // to keep a copy.
    StringBuffer sb(" \"Latin_1\" ");
    EXPECT_TRUE(isKnownCharsetName(sb));
    EXPECT_STREQ(sb.getString(), "latin-1");  // normalised in place
    StringBuffer unknown("klingon");
    EXPECT_FALSE(isKnownCharsetName(unknown));
}

TEST(CharsetNames, PageToNameCases) {
    struct Case {
        uint32_t page;
        const char* name;
        bool ok;
    };
    // The two directions are not inverses. Page 54936 is named "gb18030", which reads back as 936,
    // and 50221 is named "csiso2022jp", which reads back as 50220.
    const Case cases[] = {
        {37, "ibm037", true},
        {5, "base64", true},
        {3, "hex", true},
        {50221, "csiso2022jp", true},
        {50222, "iso-2022-jp", true},
        {20932, "euc-jp", true},
        {54936, "gb18030", true},
        {65005, "utf-32", true},
        {65006, "utf-32be", true},
        {20290, "ibm290", true},
        {949, "ks_c_5601-1987", true},
        {0, "", false},
        {709, "", false},
        {51950, "", false},
        {99999, "", false},
    };
    for (const Case& c : cases) {
        // Seeded with the opposite of the expected answer, so the check passes only if nameOf
        // really writes the flag.
        bool ok = !c.ok;
        EXPECT_EQ(nameOf(c.page, &ok), c.name) << c.page;
        EXPECT_EQ(ok, c.ok) << c.page;
    }
}

TEST(ZvCharset, SetByName) {
    os::setProcessCodePagesForTest(1252, 850);
    struct Case {
        const char* name;
        bool result;
        uint32_t page;
        const char* stored;
        int32_t bomMode;  // -1: keeps the mode it had (set to 2 before)
    };
    // Mode prefixes are matched by case: "BOM-utf-8" still finds the page but leaves the mode
    // alone. "Default" fails where "default" succeeds, yet "OEM" and "Ansi" work in capitals.
    // "cp930" succeeds with an empty stored name because its page has no preferred one.
    const Case cases[] = {
        {nullptr, true, 1252, "windows-1252", -1},
        {"", true, 1252, "windows-1252", -1},
        {"bom-utf-8", true, 65001, "utf-8", 1},
        {"bom:utf-8", true, 65001, "utf-8", 1},
        {"no-bom:UTF-8", true, 65001, "utf-8", 2},
        {"no-bom-utf-8", true, 65001, "utf-8", 2},
        {"BOM-utf-8", true, 65001, "utf-8", -1},
        {"default", true, 0, "", -1},
        {"x-user-defined", true, 0, "", -1},
        {"Default", false, 0, "", -1},
        {"latin1", true, 28591, "iso-8859-1", -1},
        {"cp930", true, 50930, "", -1},
        {"OEM", true, 850, "ibm850", -1},
        {"Ansi", true, 1252, "windows-1252", -1},
        {"klingon", false, 0, "", -1},
        {"hex", true, 3, "hex", -1},
    };
    for (const Case& c : cases) {
        _zvCharset cs;
        // Starts each row from page 65001, name "utf-8" and mode 2, so a failing name must be seen
        // to wipe the old page and name, and a kept mode differs from the initial 0.
        ASSERT_TRUE(cs.setByName("no-bom-utf-8"));
        EXPECT_EQ(cs.setByName(c.name), c.result) << (c.name ? c.name : "(null)");
        EXPECT_EQ(cs.getCodePage(), c.page) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(cs.getName(), c.stored) << (c.name ? c.name : "(null)");
        EXPECT_EQ(cs.getBomMode(), c.bomMode < 0 ? 2 : c.bomMode) << (c.name ? c.name : "");
    }
}

TEST(ZvCharset, SetByCodePageAndClear) {
    _zvCharset cs;
    EXPECT_EQ(cs.getCodePage(), 0u);
    EXPECT_STREQ(cs.getName(), "");
    EXPECT_EQ(cs.getBomMode(), 0);
    ASSERT_TRUE(cs.setByName("bom-utf-8"));
    cs.setByCodePage(1201);
    EXPECT_EQ(cs.getCodePage(), 1201u);
    EXPECT_STREQ(cs.getName(), "unicodefffe");
    EXPECT_EQ(cs.getBomMode(), 1);  // only setByName changes it
    cs.setByCodePage(50930);        // no preferred name: nothing is set
    EXPECT_EQ(cs.getCodePage(), 0u);
    EXPECT_STREQ(cs.getName(), "");
    cs.setByCodePage(932);
    EXPECT_STREQ(cs.getName(), "shift_jis");
    // This is not a return to the constructed state: page and name are emptied, but the mode stays
    // 1 where a new object has 0.
    cs.clear();
    EXPECT_EQ(cs.getCodePage(), 0u);
    EXPECT_STREQ(cs.getName(), "");
    EXPECT_EQ(cs.getBomMode(), 1);
}

TEST(ZvCharset, FollowsTheProcessCodePages) {
    // Uses pages other than the 1252 and 850 of the tests above, so an answer fixed to those
    // values would fail here.
    os::setProcessCodePagesForTest(1251, 866);
    _zvCharset cs;
    EXPECT_TRUE(cs.setByName(nullptr));
    EXPECT_EQ(cs.getCodePage(), 1251u);
    EXPECT_TRUE(cs.setByName("oem"));
    EXPECT_EQ(cs.getCodePage(), 866u);
    EXPECT_STREQ(cs.getName(), "cp866");
    EXPECT_EQ(pageOf("x"), 1251u);
    // The setting belongs to the process and outlives the test, so the usual pair is put back. The
    // checks above use EXPECT, which doesn't return early, so a failed check can't skip this line.
    os::setProcessCodePagesForTest(1252, 850);
    EXPECT_EQ(os::getAnsiCodePage(), 1252u);
    EXPECT_EQ(os::getOemCodePage(), 850u);
}
