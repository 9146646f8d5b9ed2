/*
 * Checks how a string keeps one text in up to three forms, UTF-8, ANSI and wide (UTF-16 or
 * UTF-32), and which of them count as valid after each call. Conversions are compared in hex with
 * the output of Python's codecs, run over random texts that are the same on each run because they
 * come from seeds. The secure-flag tests instead install free hooks on the two buffer classes and
 * search copies of the released blocks for leftover text. The ANSI results expected here are those
 * of code page 1252, which no test below sets for itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::fromHex;
using zvtest::runPython;
using zvtest::toHex;

std::string hexOf(const void* p, size_t n) { return toHex(p, n); }
std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }
// Takes the size from the buffer and not from a terminator, so zero bytes in UTF-16 and UTF-32
// output are compared too.
std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

// Random Unicode text in UTF-8 from a seed (no NUL, no surrogates); with
// `latin1` only characters that code page 1252 can hold.
std::string randomText(uint32_t seed, size_t chars, bool cp1252) {
    // The same seed gives the same text on each run, so a failing index can be repeated. The state
    // must not be zero, as the shifts and XORs below would then return zero forever.
    uint64_t x = 0xD1B54A32D192ED03ull ^ (seed * 0x9E3779B97F4A7C15ull);
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // The 27 characters that code page 1252 keeps in the bytes 80 to 9F. Their code points lie far
    // from their byte values, so they have to come from a table and not from a range.
    static const uint32_t k1252High[] = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x017D, 0x2018,
                                         0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC,
                                         0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
    std::string out;
    for (size_t i = 0; i < chars; ++i) {
        // Three kinds in eight give ASCII. For unrestricted text, two more give characters of page
        // 1252, two give the range from U+0100, and one gives a character beyond U+FFFF.
        uint32_t kind = next() % 8;
        uint32_t cp;
        if (kind < 3) {
            // Yields 01 to 7F. Zero is left out because the setters that take a plain pointer
            // would end the text there.
            cp = 0x01 + static_cast<uint32_t>(next() % 0x7F);
        } else if (kind < 5 || cp1252) {
            // An even kind gives A0 to FF, where code point and 1252 byte are the same; an odd one
            // picks from the table. With cp1252 set, the kinds 5 to 7 land here as well, so
            // nothing outside the page can appear.
            cp = kind % 2 == 0 ? 0xA0 + static_cast<uint32_t>(next() % 0x60)
                               : k1252High[next() % (sizeof(k1252High) / 4)];
        } else if (kind < 7) {
            // The highest result is 0x100 + 0xD6FF = 0xD7FF, right below the surrogates, which
            // have no valid UTF-8 encoding. U+FEFF is out of reach too, so no text can start with
            // a byte order mark.
            cp = 0x100 + static_cast<uint32_t>(next() % 0xD700);
        } else {
            // Yields U+10000 to U+10FFFE, characters that take a surrogate pair in UTF-16 and four
            // bytes in UTF-8.
            cp = 0x10000 + static_cast<uint32_t>(next() % 0xFFFFF);
        }
        zvtest::appendUtf8(out, cp);
    }
    return out;
}

struct Forms {
    std::string utf8, utf16, utf32, ansi;  // hex; ansi empty when not encodable
};

// The four encodings of each text, computed by python's codecs.
std::vector<Forms> pythonForms(const std::vector<std::string>& texts) {
    // The texts travel as hex inside a Python list, so quotes, control characters or line breaks
    // in them cannot damage the script. For é the list holds 'c3a9', and the line printed is "c3a9
    // e900 e9000000 e9".
    std::string program = "for h in [";
    for (const auto& t : texts) {
        program += "'" + hexOf(t) + "',";
    }
    program +=
        "]:\n"
        "    s = bytes.fromhex(h).decode('utf-8')\n"
        "    try:\n"
        "        a = s.encode('cp1252').hex()\n"
        "    except UnicodeEncodeError:\n"
        "        a = '-'\n"
        "    print(s.encode('utf-8').hex() or '.', s.encode('utf-16-le').hex() or '.',\n"
        "          s.encode('utf-32-le').hex() or '.', a or '.')\n";
    bool ok = false;
    std::string out = runPython(program, &ok);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has one
    // to return. The caller's check on the number of forms stops the test if the script failed.
    EXPECT_TRUE(ok);
    std::vector<Forms> forms;
    std::istringstream in(out);
    std::string line;
    // The script prints one line for each text in the order given, so the entry at an index
    // belongs to the text at the same index.
    while (std::getline(in, line)) {
        std::istringstream parts(line);
        Forms f;
        parts >> f.utf8 >> f.utf16 >> f.utf32 >> f.ansi;
        // An empty encoding is printed as a dot, since reading by whitespace would otherwise skip
        // it and shift the fields behind it. The dash in ansi stays as it is: it marks a text that
        // 1252 cannot encode.
        for (std::string* s : {&f.utf8, &f.utf16, &f.utf32, &f.ansi}) {
            if (*s == ".") {
                s->clear();
            }
        }
        forms.push_back(f);
    }
    return forms;
}

std::string bytesOfHex(const std::string& h) {
    auto b = fromHex(h);
    return std::string(b.begin(), b.end());
}

TEST(XString, NewStringState) {
    // A new string already counts as valid empty text in UTF-8 and ANSI, but the wide form does
    // not exist until it is asked for. Even then the getter must give a pointer to a terminator,
    // not null.
    XString x;
    EXPECT_TRUE(x.isValidObject());
    EXPECT_TRUE(x.isUtf8Valid());
    EXPECT_TRUE(x.isAnsiValid());
    EXPECT_FALSE(x.isWideValid());
    EXPECT_STREQ(x.getUtf8(), "");
    EXPECT_EQ(x.getNumChars(), 0u);
    const char16_t* w = x.getUtf16();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], 0);
    EXPECT_TRUE(x.isWideValid());
    EXPECT_TRUE(x.isWideUtf16());
}

// Random text entered in each form converts to every other form exactly as
// python's codecs do; each setter leaves only its form valid and each getter
// adds its form.
TEST(XString, RoundTripsMatchPythonCodecs) {
    std::vector<std::string> texts;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        // The lengths run from 3 to 70 characters; seed 1, for example, gives 1 + 3 = 4. Every
        // third seed is limited to page 1252, so that the ANSI branches below are sure to have
        // texts to work on.
        texts.push_back(randomText(seed, 1 + seed * 3 % 70, seed % 3 == 0));
    }
    auto forms = pythonForms(texts);
    ASSERT_EQ(forms.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const Forms& f = forms[i];
        const std::string u8 = bytesOfHex(f.utf8);
        const std::string u16 = bytesOfHex(f.utf16);
        const std::string u32 = bytesOfHex(f.utf32);
        const bool ansiOk = f.ansi != "-";

        // Entered as UTF-8.
        XString a;
        ASSERT_TRUE(a.setFromUtf8(u8.c_str()));
        EXPECT_TRUE(a.isUtf8Valid() && !a.isAnsiValid() && !a.isWideValid());
        const char16_t* w16 = a.getUtf16();
        EXPECT_EQ(hexOf(w16, u16.size()), f.utf16) << i;
        // The unit behind the text must be zero. The index is in units, so the byte count from
        // Python is halved.
        EXPECT_EQ(w16[u16.size() / 2], 0);
        EXPECT_TRUE(a.isWideValid() && a.isWideUtf16() && a.isUtf8Valid());
        // The count follows the current wide form: UTF-16 units here, and whole characters further
        // down, where the text was entered as UTF-32. A character beyond U+FFFF therefore counts 2
        // here and 1 there.
        EXPECT_EQ(a.getNumChars(), u16.size() / 2);
        // There is one wide form, which holds either UTF-16 or UTF-32. Asking for the other width
        // converts it, so w16 must not be read after this call.
        const char32_t* w32 = a.getUtf32();
        EXPECT_EQ(hexOf(w32, u32.size()), f.utf32) << i;
        EXPECT_FALSE(a.isWideUtf16());
        const char* an = a.getAnsi();
        // When a character does not fit the page, the ANSI form is not marked valid, so lossy
        // bytes are not taken for the text later.
        EXPECT_EQ(a.isAnsiValid(), ansiOk) << i;
        if (ansiOk) {
            EXPECT_EQ(hexOf(an, std::strlen(an)), f.ansi) << i;
        }

        // Entered as UTF-16.
        XString b;
        ASSERT_TRUE(b.setFromUtf16N(reinterpret_cast<const char16_t*>(u16.data()),
                                    static_cast<uint32_t>(u16.size() / 2)));
        EXPECT_TRUE(b.isWideValid() && b.isWideUtf16() && !b.isUtf8Valid() && !b.isAnsiValid());
        EXPECT_EQ(hexOf(std::string(b.getUtf8())), f.utf8) << i;
        DataBuffer db;
        // 12000 is the code page number of UTF-32LE, and 1200 below is that of UTF-16LE. The
        // output carries neither a byte order mark nor a terminator, as the comparison covers the
        // whole buffer.
        ASSERT_TRUE(b.getConverted(12000, db));
        EXPECT_EQ(hexOf(db), f.utf32) << i;
        DataBuffer le;
        // False leaves out the terminator; true would add two zero bytes and break the comparison.
        ASSERT_TRUE(b.getUtf16Le(false, le));
        EXPECT_EQ(hexOf(le), f.utf16);

        // Entered as UTF-32.
        XString c;
        // Appending to a new string replaces its empty forms: afterwards the UTF-8 form is no
        // longer valid, though it was before the call.
        ASSERT_TRUE(c.appendUtf32N(reinterpret_cast<const char32_t*>(u32.data()),
                                   static_cast<uint32_t>(u32.size() / 4)));
        EXPECT_TRUE(c.isWideValid() && !c.isWideUtf16() && !c.isUtf8Valid());
        EXPECT_EQ(c.getNumChars(), u32.size() / 4);
        EXPECT_EQ(hexOf(std::string(c.getUtf8())), f.utf8) << i;
        DataBuffer db16;
        ASSERT_TRUE(c.getConverted(1200, db16));
        EXPECT_EQ(hexOf(db16), f.utf16) << i;

        // Entered as ANSI (1252) when the text fits that page.
        if (ansiOk) {
            XString d;
            ASSERT_TRUE(d.setFromAnsi(bytesOfHex(f.ansi).c_str()));
            EXPECT_TRUE(d.isAnsiValid() && !d.isUtf8Valid() && !d.isWideValid());
            // In page 1252 a character is one byte, and two hex digits stand for a byte, so half
            // the length of the hex is the number of characters.
            EXPECT_EQ(d.getNumChars(), f.ansi.size() / 2);
            EXPECT_EQ(hexOf(std::string(d.getUtf8())), f.utf8) << i;
            EXPECT_TRUE(d.isAnsiValid() && d.isUtf8Valid());
            // A fresh string is needed because d already has a UTF-8 form by now. With e the
            // UTF-16 text has to come from the ANSI bytes.
            XString e;
            ASSERT_TRUE(e.setFromAnsi(bytesOfHex(f.ansi).c_str()));
            EXPECT_EQ(hexOf(e.getUtf16(), u16.size()), f.utf16) << i;
        }

        // Bytes in a named charset.
        XString g;
        DataBuffer in;
        ASSERT_TRUE(in.append(u16.data(), static_cast<uint32_t>(u16.size())));
        ASSERT_TRUE(g.setFromDb(in, "utf-16le"));
        EXPECT_EQ(hexOf(std::string(g.getUtf8())), f.utf8) << i;
        DataBuffer out32;
        // The name "utf-32" without a byte order means little-endian here, and false keeps the
        // byte order mark out.
        ASSERT_TRUE(g.getConvertedToCharset("utf-32", false, out32));
        EXPECT_EQ(hexOf(out32), f.utf32) << i;
    }
}

TEST(XString, AppendersFollowTheFlagRules) {
    XString a;
    ASSERT_TRUE(a.setFromUtf8("abc"));
    // The UTF-8 form is the current one, so the ANSI piece is converted and added there, and no
    // ANSI form appears. In the next case the ANSI form is current and takes the bytes as they
    // are.
    ASSERT_TRUE(a.appendAnsi("d"));
    EXPECT_TRUE(a.isUtf8Valid());
    EXPECT_FALSE(a.isAnsiValid());
    EXPECT_STREQ(a.getUtf8(), "abcd");

    XString b;
    ASSERT_TRUE(b.setFromAnsi("abc"));
    ASSERT_TRUE(b.appendAnsi("d\xE9"));
    EXPECT_TRUE(b.isAnsiValid());
    EXPECT_FALSE(b.isUtf8Valid());
    EXPECT_STREQ(b.getUtf8(), "abcd\xC3\xA9");

    // BOM handling.
    XString c;
    ASSERT_TRUE(
        c.setFromUtf8("\xEF\xBB\xBF"
                      "A"));
    EXPECT_STREQ(c.getUtf8(), "A");
    // A byte order mark with nothing behind it gives an empty text and still succeeds.
    ASSERT_TRUE(c.setFromUtf8N("\xEF\xBB\xBF", 3));
    EXPECT_STREQ(c.getUtf8(), "");
    const char16_t bomA[] = {0xFEFF, 0x41};
    XString d;
    ASSERT_TRUE(d.appendUtf16N(bomA, 2));
    EXPECT_STREQ(d.getUtf8(), "A");
    XString e;
    // A count of 1 passes the mark alone. Nothing is left to append, so the string does not switch
    // to the wide form.
    ASSERT_TRUE(e.appendUtf16N(bomA, 1));
    EXPECT_FALSE(e.isWideValid());
    EXPECT_STREQ(e.getUtf8(), "");

    // Appending to the wide form keeps exactly one terminator.
    XString f;
    ASSERT_TRUE(f.appendUtf16(u"ab"));
    ASSERT_TRUE(f.appendUtf16(u"\u00e9"));
    EXPECT_FALSE(f.isUtf8Valid());
    // Three units and one terminator make 8 bytes. Had the second append kept the terminator of
    // the first, the size would be 10 and the text would end after "ab".
    EXPECT_EQ(f.getUtf16Db()->getSize(), 8u);
    EXPECT_STREQ(f.getUtf8(), "ab\xC3\xA9");
    // The getter above made UTF-8 valid, so the piece is added to that form and the wide one,
    // which lacks the "!", is dropped. The conversion below then has to build it anew.
    ASSERT_TRUE(f.appendUtf8("!"));
    EXPECT_FALSE(f.isWideValid());
    DataBuffer db;
    ASSERT_TRUE(f.getConverted(1200, db));
    EXPECT_EQ(hexOf(db), "61006200e9002100");

    // appendX uses the other's current form without building any.
    XString g;
    ASSERT_TRUE(g.setFromUtf8("x"));
    XString h;
    ASSERT_TRUE(h.appendUtf32N(U"\U0001F600", 1));
    ASSERT_TRUE(g.appendX(h));
    EXPECT_FALSE(h.isUtf8Valid());
    EXPECT_STREQ(g.getUtf8(), "x\xF0\x9F\x98\x80");
    // Source and target are the same object, so the append must cope with its source growing or
    // moving while it is copied. The text is doubled exactly once.
    ASSERT_TRUE(g.appendX(g));
    EXPECT_STREQ(g.getUtf8(), "x\xF0\x9F\x98\x80x\xF0\x9F\x98\x80");

    // copyFromX copies flags and forms.
    XString k;
    // The source holds UTF-32 alone, and the copy must start in the same state instead of being
    // converted on the way.
    ASSERT_TRUE(k.copyFromX(h));
    EXPECT_TRUE(k.isWideValid() && !k.isWideUtf16() && !k.isUtf8Valid());
    EXPECT_STREQ(k.getUtf8(), "\xF0\x9F\x98\x80");
}

TEST(XString, SettingFromItsOwnTextKeepsTheText) {
    // The setters accept a pointer into the string's own form, whole or a tail of it.
    struct Case {
        bool ansi;
        uint32_t offset;
        const char* expected;
    };
    // The offsets are in bytes of the form concerned. "bar" starts at 5 in ANSI, where é is one
    // byte, and at 6 in UTF-8, where it takes two.
    const Case cases[] = {{true, 0, "caf\xE9 bar"}, {true, 5, "bar"},
                          {false, 0, "caf\xC3\xA9 bar"}, {false, 6, "bar"}};
    for (const Case& c : cases) {
        XString x;
        if (c.ansi) {
            ASSERT_TRUE(x.setFromAnsi("caf\xE9 bar"));
            // The argument points into the very buffer that the setter is about to overwrite, so
            // clearing the form before copying would lose the text.
            ASSERT_TRUE(x.setFromAnsi(x.getAnsi() + c.offset));
            EXPECT_STREQ(x.getAnsi(), c.expected);
        } else {
            ASSERT_TRUE(x.setFromUtf8("caf\xC3\xA9 bar"));
            ASSERT_TRUE(x.setFromUtf8(x.getUtf8() + c.offset));
            EXPECT_STREQ(x.getUtf8(), c.expected);
        }
    }
}

TEST(XString, NamedCharsetsAndConversion) {
    XString x;
    DataBuffer empty;
    ASSERT_TRUE(x.setFromUtf8("keep"));
    // An empty buffer is a success that changes nothing: the former text stays and is not replaced
    // by an empty one.
    ASSERT_TRUE(x.setFromDb(empty, "iso-8859-1"));
    EXPECT_STREQ(x.getUtf8(), "keep");

    DataBuffer latin;
    ASSERT_TRUE(latin.append("caf\xE9", 4));
    // Blanks and line ends around the charset name are ignored, as are the quotes in the append
    // below, so a name can be passed as it was cut from a header.
    ASSERT_TRUE(x.setFromDb(latin, " iso-8859-1\r\n"));
    EXPECT_STREQ(x.getUtf8(), "caf\xC3\xA9");
    DataBuffer more;
    ASSERT_TRUE(more.append("\xE9", 1));
    ASSERT_TRUE(x.appendFromDb(more, "\"windows-1252\""));
    EXPECT_STREQ(x.getUtf8(), "caf\xC3\xA9\xC3\xA9");

    DataBuffer u8;
    ASSERT_TRUE(u8.append("abc", 3));
    ASSERT_TRUE(x.setFromDb(u8, nullptr));
    // Without a charset the bytes are taken as they stand and the source buffer comes back empty,
    // so a caller who still needs them must keep a copy.
    EXPECT_EQ(u8.getSize(), 0u);
    EXPECT_STREQ(x.getUtf8(), "abc");

    XString ab("AB");
    DataBuffer db;
    ASSERT_TRUE(ab.getConverted(1200, db));
    EXPECT_EQ(hexOf(db), "41004200");
    // The buffer is emptied between conversions, so that the next comparison sees the output of
    // one call alone.
    db.clear();
    ASSERT_TRUE(ab.getConvertedWithPreamble(65001, db));
    EXPECT_EQ(hexOf(db), "efbbbf4142");
    db.clear();
    ASSERT_TRUE(ab.getConvertedToCharset("utf-16be", true, db));
    EXPECT_EQ(hexOf(db), "feff00410042");
    DataBuffer be;
    // Here true adds a terminator, the two zero bytes at the end. In the call before it, true put
    // the mark FE FF in front.
    ASSERT_TRUE(ab.getUtf16Be(true, be));
    EXPECT_EQ(hexOf(be), "004100420000");

    // Pseudo code pages 1..99 decode the text with that encoding.
    XString b64("aGVsbG8=");
    db.clear();
    // Pseudo page 1 is Base64, so the eight characters of the text become the five bytes of
    // "hello". The charset name "base64" below leads to the same decoding.
    ASSERT_TRUE(b64.getConverted(1, db));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db.getData()), db.getSize()), "hello");
    db.clear();
    ASSERT_TRUE(b64.getConvertedToCharset("base64", false, db));
    EXPECT_EQ(db.getSize(), 5u);
    XString hex("01ab");
    db.clear();
    // Pseudo page 3 reads the text as hex digits, two to a byte, so "01ab" becomes the bytes 01
    // and AB.
    ASSERT_TRUE(hex.getConverted(3, db));
    EXPECT_EQ(hexOf(db), "01ab");
}

// With the secure flag every byte of the three forms is zeroed before its
// memory goes back: the blocks the forms held are observed through the
// buffers' free hooks.
struct Freed {
    const void* block;
    std::string bytes;
};
// Where the hooks put their records. Null means that nothing is recorded, so it must point to a
// live vector while a test collects.
std::vector<Freed>* g_freed = nullptr;

void onSbFree(const char* block, uint32_t size) {
    if (g_freed != nullptr) {
        // The bytes are copied inside the hook, because the block may not be read once it has been
        // released. Giving the size keeps zero bytes in the copy.
        g_freed->push_back({block, std::string(block, size)});
    }
}

void onDbFree(const uint8_t* block, uint32_t size) {
    if (g_freed != nullptr) {
        g_freed->push_back({block, std::string(reinterpret_cast<const char*>(block), size)});
    }
}

bool allZero(const std::string& s) {
    for (char c : s) {
        if (c != 0) {
            return false;
        }
    }
    return true;
}

TEST(XString, SecureFlagWipesAllThreeForms) {
    std::vector<Freed> freed;
    std::vector<const void*> formBlocks;
    g_freed = &freed;
    StringBuffer::setTestHooks(nullptr, onSbFree);
    DataBuffer::setTestHooks(nullptr, onDbFree);
    const std::string secret(200, 'S');
    {
        // The inner scope destroys x while the hooks are still in place; otherwise the blocks of
        // the second round would be released unseen.
        XString x;
        x.setSecure(true);
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(x.setFromUtf8(secret.c_str()));
            // The addresses are noted in a fixed order, UTF-8, ANSI, wide, and unitBytes below
            // relies on it. They serve only for comparison later and are not read through.
            formBlocks.push_back(x.getUtf8());
            formBlocks.push_back(x.getAnsi());
            formBlocks.push_back(round == 0 ? static_cast<const void*>(x.getUtf16())
                                            : static_cast<const void*>(x.getUtf32()));
            EXPECT_TRUE(x.isUtf8Valid() && x.isAnsiValid() && x.isWideValid());
            if (round == 0) {
                x.clear();  // first round: cleared; second: destroyed
            }
        }
    }
    StringBuffer::setTestHooks(nullptr, nullptr);
    DataBuffer::setTestHooks(nullptr, nullptr);
    g_freed = nullptr;
    // The bytes each form wrote: 200 units and the terminator (one byte for the
    // UTF-8 and ANSI forms, two for UTF-16 in the first round, four for UTF-32 in
    // the second). A secure block is wiped as far as it was ever written; the
    // rest of its capacity was never written and is not looked at.
    const size_t unitBytes[] = {1, 1, 2, 1, 1, 4};
    for (size_t i = 0; i < formBlocks.size(); ++i) {
        const void* form = formBlocks[i];
        // For the UTF-32 form of the second round this is 201 * 4 = 804 bytes, the terminator
        // included.
        const size_t written = 201 * unitBytes[i];
        bool seen = false;
        for (const Freed& f : freed) {
            // An address can turn up more than once if the allocator hands it out again, so the
            // loop goes through all records and does not stop at the first match.
            if (f.block == form) {
                seen = true;
                EXPECT_TRUE(allZero(f.bytes.substr(0, written)))
                    << "a form's block was freed holding text";
            }
        }
        // A block that was not seen would have passed the wipe check by default, so its release is
        // required as well.
        EXPECT_TRUE(seen) << "a form's block was not released";
    }
}

TEST(XString, SecureTextLeavesNoConversionTemporaryUnwiped) {
    // Converting a secret between forms runs through the converter's work buffers;
    // every block released on the way must be wiped, not only the forms' own.
    std::string secret;
    // The result is 600 characters: 1500 bytes in UTF-8, 600 in ANSI and 1200 in UTF-16.
    for (int i = 0; i < 300; ++i) {
        secret += "\xC3\xA9\xE2\x82\xAC";  // e-acute and the euro sign
    }
    {
        // Load the code-page tables first: their own work blocks hold no secret.
        XString warm;
        ASSERT_TRUE(warm.setFromUtf8("\xC3\xA9\xE2\x82\xAC"));
        EXPECT_NE(warm.getAnsi(), nullptr);
    }
    std::vector<Freed> freed;
    g_freed = &freed;
    StringBuffer::setTestHooks(nullptr, onSbFree);
    DataBuffer::setTestHooks(nullptr, onDbFree);
    {
        XString x;
        x.setSecure(true);
        ASSERT_TRUE(x.setFromUtf8(secret.c_str()));
        EXPECT_NE(x.getAnsi(), nullptr);
        EXPECT_NE(x.getUtf16(), nullptr);
        // Setting the string from its own ANSI text makes that the only valid form, so the getUtf8
        // below has to convert in the other direction and use the work buffers of that path.
        ASSERT_TRUE(x.setFromAnsi(x.getAnsi()));
        EXPECT_NE(x.getUtf8(), nullptr);
    }
    StringBuffer::setTestHooks(nullptr, nullptr);
    DataBuffer::setTestHooks(nullptr, nullptr);
    g_freed = nullptr;
    // With no records at all the search below would pass without testing anything.
    EXPECT_FALSE(freed.empty());
    // The secret's bytes in each form: UTF-8, ANSI (1252) and UTF-16LE.
    const std::vector<std::string> fragments = {"\xC3\xA9\xE2\x82\xAC\xC3\xA9", "\xE9\x80\xE9\x80",
                                                std::string("\xE9\x00\xAC\x20\xE9\x00", 6)};
    // The text repeats é and the euro sign, so a short fragment finds even a partial copy of it.
    // The UTF-16 fragment has an explicit length of 6 because it contains zero bytes, which would
    // end a plain literal early.
    for (const Freed& f : freed) {
        std::string bytes(f.bytes.begin(), f.bytes.end());
        for (const std::string& frag : fragments) {
            EXPECT_EQ(bytes.find(frag), std::string::npos)
                << "a block of " << bytes.size() << " bytes was freed holding the secret";
        }
    }
}

TEST(XString, MagicTestedOperations) {
    // createNew returns an object on the heap that the caller owns, hence the delete at the end.
    XString* x = XString::createNew();
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->setFromUtf8("a"));
    EXPECT_TRUE(x->appendUtf8("b"));
    // A wide piece added to text entered as UTF-8 must end up in the same text, in the order of
    // the calls.
    EXPECT_TRUE(x->appendWide(u"c"));
    EXPECT_STREQ(x->getUtf8(), "abc");
    delete x;
}

}  // namespace
}  // namespace zavora
