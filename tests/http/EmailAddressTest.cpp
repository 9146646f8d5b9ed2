// E-mail address lists: tokens, the list parser, one address, the list
// writer; a round trip of generated lists and python's getaddresses as the
// reference parser.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/ContentCoding.h"
#include "http/MimeTestUtil.h"
#include "http/mime/zvEmailAddress.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // (name, address)

using zvtest::str;

Entries parse(const std::string& text, bool* complete = nullptr) {
    ExtPtrArray list;
    list.m_deleteItems = true;
    LogBase log;
    bool ok = parseEmailAddressList(text.c_str(), list, log);
    if (complete != nullptr) {
        *complete = ok;
    }
    Entries out;
    for (int32_t i = 0; i < list.getSize(); ++i) {
        auto* e = static_cast<_zvEmailAddress*>(list.elementAt(i));
        out.emplace_back(e->m_friendlyName.getUtf8(), e->m_address.getUtf8());
    }
    return out;
}

std::string write(const std::string& text, bool quote = true, bool encode = true, bool useQ = false,
                  uint32_t page = 65001) {
    ExtPtrArray list;
    list.m_deleteItems = true;
    LogBase log;
    EXPECT_TRUE(parseEmailAddressList(text.c_str(), list, log));
    StringBuffer out;
    EXPECT_TRUE(emitAsMimeField(list, page, quote, encode, useQ, out, log));
    return str(out);
}

TEST(AddressTokens, Kinds) {
    const char* text =
        " \t\r\n, <a@b> \"q \\\"x\\\\\" =?utf-8?Q?w?= =?x?Q?open atom=x=?y?B \"unterminated";
    const char* cur = text;
    StringBuffer tok;
    struct Want {
        AddrToken kind;
        const char* text;
    } wants[] = {
        {AddrToken::Comma, ","},
        {AddrToken::LeftAngle, "<"},
        {AddrToken::Atom, "a@b"},
        {AddrToken::RightAngle, ">"},
        {AddrToken::Quoted, "q \"x\\"},
        {AddrToken::EncodedWord, "=?utf-8?Q?w?="},
        {AddrToken::BrokenWord, "=?x?Q?open atom=x=?y?B \"unterminated"},
        {AddrToken::End, ""},
        {AddrToken::End, ""},
    };
    for (const auto& w : wants) {
        EXPECT_EQ(getNextAddrToken(cur, tok), w.kind) << w.text;
        EXPECT_EQ(str(tok), w.text);
    }
    // An atom, a broken word that stops before its coding letter, and an
    // unterminated quoted string.
    cur = "x=?y =?a?Z?b \"open";
    EXPECT_EQ(getNextAddrToken(cur, tok), AddrToken::Atom);
    EXPECT_EQ(str(tok), "x=?y");
    EXPECT_EQ(getNextAddrToken(cur, tok), AddrToken::BrokenWord);
    EXPECT_EQ(str(tok), "=?a?");
    EXPECT_EQ(getNextAddrToken(cur, tok), AddrToken::Atom);
    EXPECT_EQ(str(tok), "Z?b");
    EXPECT_EQ(getNextAddrToken(cur, tok), AddrToken::Quoted);
    EXPECT_EQ(str(tok), "open");
    EXPECT_EQ(getNextAddrToken(cur, tok), AddrToken::End);
}

TEST(AddressList, NamedAndBareEntries) {
    bool complete = false;
    EXPECT_EQ(parse("John Doe <jd@example.com>, plain@example.com", &complete),
              (Entries{{"John Doe", "jd@example.com"}, {"", "plain@example.com"}}));
    EXPECT_TRUE(complete);
    // Written back with the same shape.
    EXPECT_EQ(write("John Doe <jd@example.com>, plain@example.com", false),
              "John Doe <jd@example.com>, plain@example.com");
    EXPECT_EQ(write("John Doe <jd@example.com>, plain@example.com"),
              "\"John Doe\" <jd@example.com>, plain@example.com");
    ExtPtrArray none;
    LogBase log;
    EXPECT_FALSE(parseEmailAddressList(nullptr, none, log));
}

TEST(AddressList, NameWithoutAddressBecomesTheAddress) {
    EXPECT_EQ(parse("Undisclosed"), (Entries{{"", "Undisclosed"}}));
    EXPECT_EQ(parse("team list, a@b.example"), (Entries{{"", "team list"}, {"", "a@b.example"}}));
    EXPECT_EQ(parse("  "), Entries{});
}

TEST(AddressList, EncodedNameIsDecodedAndParsedAgain) {
    // "José <jose@example.com>" as one Q word.
    EXPECT_EQ(parse("=?utf-8?Q?Jos=C3=A9_<jose@example.com>?="),
              (Entries{{"Jos\xC3\xA9", "jose@example.com"}}));
    // Decoded text without an address is the address.
    EXPECT_EQ(parse("=?utf-8?B?Sm9zw6k=?="), (Entries{{"", "Jos\xC3\xA9"}}));
    // Before a bracketed address the word stays as it came (address fields
    // keep their encoded words).
    EXPECT_EQ(parse("=?utf-8?B?Sm9zw6k=?= <j@example.com>"),
              (Entries{{"=?utf-8?B?Sm9zw6k=?=", "j@example.com"}}));
    // A name that still reads as encoded once decoded, nested words, and a
    // marker without any word all end.
    EXPECT_EQ(parse("=?utf-8?Q?a=3FQ=3F?="), (Entries{{"", "a?Q?"}}));
    EXPECT_EQ(parse("b?Q?"), (Entries{{"", "b?Q?"}}));
    // Words nested six deep: the re-parse stops at its depth limit.
    std::string nested = "x?Q?";
    for (int i = 0; i < 6; ++i) {
        StringBuffer b64;
        ASSERT_TRUE(
            ContentCoding::encodeBase64(nested.data(), static_cast<uint32_t>(nested.size()), b64));
        nested = "=?utf-8?B?" + str(b64) + "?=";
    }
    Entries deep = parse(nested);
    ASSERT_EQ(deep.size(), 1u);
}

TEST(AddressList, SingleAddressWithCommaInName) {
    LogBase log;
    _zvEmailAddress a;
    ASSERT_TRUE(a.loadSingleEmailAddr("Doe, John <jd@example.com>", log));
    EXPECT_STREQ(a.m_friendlyName.getUtf8(), "Doe, John");
    EXPECT_STREQ(a.m_address.getUtf8(), "jd@example.com");

    struct Case {
        const char* text;
        const char* name;
        const char* address;
    } cases[] = {
        {"jd@example.com", "", "jd@example.com"},
        {"\"a@b\" <jd@example.com>", "a@b", "jd@example.com"},
        {"a@b c@d <jd@example.com>", "a@b c@d", "jd@example.com"},
        {"\"john smith\"@example.com", "", "\"john smith\"@example.com"},
        {"John <\"j s\"@example.com>", "John", "\"j s\"@example.com"},
        {"Smith, J <a,b@example.com>", "Smith, J", "a,b@example.com"},
        {"<<x@example.com>>", "", "x@example.com"},
    };
    for (const auto& c : cases) {
        _zvEmailAddress e;
        ASSERT_TRUE(e.loadSingleEmailAddr(c.text, log)) << c.text;
        EXPECT_STREQ(e.m_friendlyName.getUtf8(), c.name) << c.text;
        EXPECT_STREQ(e.m_address.getUtf8(), c.address) << c.text;
    }
    EXPECT_FALSE(a.loadSingleEmailAddr("", log));
    EXPECT_FALSE(a.loadSingleEmailAddr(nullptr, log));
    EXPECT_STREQ(a.m_address.getUtf8(), "");
}

TEST(AddressList, WriterFoldsBeforeTheEntryThatOverflows) {
    std::string text =
        "Alice Example <alice@example.com>, Bob Example <bob@example.com>, "
        "Carol Example <carol@example.com>, dave@example.com";
    EXPECT_EQ(write(text, false),
              "Alice Example <alice@example.com>, Bob Example <bob@example.com>,\r\n"
              " Carol Example <carol@example.com>, dave@example.com");
}

TEST(AddressList, WriterEncodesAndQuotesNames) {
    struct Case {
        const char* list;
        uint32_t page;
        bool useQ;
        const char* written;
    } cases[] = {
        {"\"Jos\xC3\xA9\" <j@example.com>", 65001, false, "=?utf-8?B?Sm9zw6k=?= <j@example.com>"},
        {"\"Jos\xC3\xA9, X\" <j@example.com>", 1252, true,
         "=?windows-1252?Q?Jos=E9=2C_X?= <j@example.com>"},
        {"\"\xE6\x97\xA5\" <j@example.com>", 1252, false, "=?utf-8?B?5pel?= <j@example.com>"},
        {"\"say \\\"hi\\\" \\\\o/\" <s@example.com>", 65001, false,
         "\"say \\\"hi\\\" \\\\o/\" <s@example.com>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.list, true, true, c.useQ, c.page), c.written) << c.list;
    }
    // A name that needs quotes but has no address goes out bare; an entry
    // without a name is its address alone.
    ExtPtrArray list;
    list.m_deleteItems = true;
    for (auto [name, address] :
         {std::pair<const char*, const char*>{"Dr. Who", ""}, {"", "a@example.com"}}) {
        _zvEmailAddress* e = _zvEmailAddress::createNew();
        e->m_friendlyName.setFromUtf8(name);
        e->m_address.setFromUtf8(address);
        ASSERT_TRUE(list.appendObject(e));
    }
    StringBuffer out;
    LogBase log;
    ASSERT_TRUE(emitAsMimeField(list, 0, true, true, false, out, log));
    EXPECT_EQ(str(out), "Dr. Who, a@example.com");
}

// Seeded generator of address lists in the usual shapes.
class ListGen {
public:
    explicit ListGen(uint64_t seed) : m_pick(seed) {}

    uint32_t next(uint32_t n) { return m_pick.next(n); }

    std::string word() {
        static const char* const kWords[] = {"Alice",   "Bob", "O'Neil", "van", "der",
                                             "Mary-Jo", "X",   "Li",     "Ng",  "Smith"};
        return kWords[next(10)];
    }

    std::string address() {
        static const char* const kLocal[] = {"a", "john.doe", "x_y", "first+tag", "z9"};
        static const char* const kDomain[] = {"example.com", "mail.example.org", "x.io"};
        return std::string(kLocal[next(5)]) + "@" + kDomain[next(3)];
    }

    // (text of one entry, whether it needs python's quoting rules to agree)
    std::string entry(bool ascii) {
        switch (next(6)) {
            case 0:
                return address();
            case 1:
                return "<" + address() + ">";
            case 2:
                return word() + " " + word() + " <" + address() + ">";
            case 3:
                return "\"" + word() + ", " + word() + "\" <" + address() + ">";
            case 4:
                return "\"" + word() + " \\\"" + word() + "\\\" (" + word() + ")\" <" + address() +
                       ">";
            default:
                return ascii ? "\"" + word() + ".  " + word() + "\" <" + address() + ">"
                             : word() + " \xC3\xA9\xE6\x97\xA5 <" + address() + ">";
        }
    }

    std::string list(bool ascii) {
        std::string s;
        uint32_t n = 1 + next(5);
        for (uint32_t i = 0; i < n; ++i) {
            s += (i != 0 ? (next(2) != 0 ? ", " : ",") : "") + entry(ascii);
        }
        return s;
    }

private:
    zvtest::SeededPicker m_pick;
};

TEST(AddressList, ParseWriteParseRoundTrip) {
    ListGen gen(0x6164647273);
    for (int i = 0; i < 100; ++i) {
        std::string text = gen.list(i % 2 == 0);
        Entries first = parse(text);
        ASSERT_FALSE(first.empty()) << text;
        // 8-bit names go out as they are (encoded names are not decoded when
        // a list is parsed, so they would not read back the same).
        std::string written = write(text, true, false);
        EXPECT_EQ(parse(written), first) << text << "\n" << written;
    }
}

TEST(AddressList, AgreesWithPythonGetaddresses) {
    ListGen gen(0x707974686f6e);
    std::vector<std::string> lists;
    for (int i = 0; i < 100; ++i) {
        lists.push_back(gen.list(true));
    }
    std::string prog =
        "from email.utils import getaddresses\n"
        "for h in [";
    for (const auto& l : lists) {
        prog += "'" + zvtest::toHex(l.data(), l.size()) + "',";
    }
    prog +=
        "]:\n"
        "    for n, a in getaddresses([bytes.fromhex(h).decode()]):\n"
        "        print(n.encode().hex() + ' ' + a.encode().hex(), end=';')\n"
        "    print()\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog, &ok);
    ASSERT_TRUE(ok) << out;
    size_t pos = 0;
    for (const auto& l : lists) {
        size_t eol = out.find('\n', pos);
        ASSERT_NE(eol, std::string::npos);
        std::string theirs = out.substr(pos, eol - pos);
        pos = eol + 1;
        std::string ours;
        for (const auto& [n, a] : parse(l)) {
            ours +=
                zvtest::toHex(n.data(), n.size()) + " " + zvtest::toHex(a.data(), a.size()) + ";";
        }
        EXPECT_EQ(ours, theirs) << l;
    }
}

}  // namespace
}  // namespace zavora
