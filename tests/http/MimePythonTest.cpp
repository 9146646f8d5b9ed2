// MIME headers against python's email package: generated headers written by
// getMimeHeader read back by python with the same names and decoded values,
// and headers written by python loaded into the same (name, value) list.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/MimeTestUtil.h"
#include "http/mime/MimeHeader.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::toHex;

// Hex keeps line ends, quotes and 8-bit bytes out of the python source and its line-based output.
// Both sides are compared as strings, so toHex must use lower-case digits as python does.
std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }

// Splits at each separator and keeps what follows the last one, so a text that ends with the
// separator gives an empty last line. The separator must not be empty, or pos would never advance.
std::vector<std::string> linesOf(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t e = text.find(sep, pos);
        if (e == std::string::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, e - pos));
        pos = e + sep.size();
    }
}

// One field as given to the header, with the reading python should print for it.
struct GenField {
    std::string name;
    std::string value;
    std::string expected;  // python's reading: the text, or type|param=value...
};

// Seeded generator of header blocks in one of four code pages.
class HeaderGen {
public:
    // All choices come from this one picker, so adding or moving a draw changes every block after
    // it.
    explicit HeaderGen(uint64_t seed) : m_pick(seed) {}

    // Callers use the result as an index, so they rely on values from 0 to n - 1.
    uint32_t next(uint32_t n) { return m_pick.next(n); }

    // Words each page can hold (UTF-8 here).
    const std::vector<std::string>& pageWords(uint32_t page) {
        // The lists are static because pageWords returns references to them.
        static const std::vector<std::string> kUtf8 = {
            "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xF0\x9F\x98\x80",
            "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"};
        // A hex escape takes in every hex digit that follows, so "\x9F" and "e" must be separate
        // literals, or the "e" would become part of the escape.
        static const std::vector<std::string> kWin1252 = {"caf\xC3\xA9",
                                                          "na\xC3\xAFve",
                                                          "\xC3\x86r\xC3\xB8",
                                                          "\xE2\x82\xAC"
                                                          "uro",
                                                          "Stra\xC3\x9F"
                                                          "e",
                                                          "\xC5\x93uvre"};
        static const std::vector<std::string> kLatin2 = {
            "\xC5\x81\xC3\xB3"
            "d\xC5\xBA",
            "\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "P\xC5\x99\xC3\xADli\xC5\xA1", "\xC5\xA0koda"};
        static const std::vector<std::string> kShiftJis = {
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
            "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE3\x81\x8B\xE3\x81\xAA"};
        switch (page) {
            case 1252:
                return kWin1252;
            case 28592:
                return kLatin2;
            case 932:
                return kShiftJis;
            default:
                return kUtf8;
        }
    }

    std::string asciiWord() {
        static const char* const kWords[] = {"alpha", "beta",   "gamma", "delta", "report",
                                             "the",   "of",     "2024",  "x-y",   "a.b",
                                             "value", "(note)", "<tag>", "q?",    "50%"};
        // The 15 must match the number of words in the array.
        return kWords[next(15)];
    }

    // A text of `n` words; 8-bit words from the page's repertoire now and then.
    std::string text(uint32_t page, uint32_t n, bool eightBit) {
        std::string s;
        for (uint32_t i = 0; i < n; ++i) {
            if (i != 0) {
                s += " ";
            }
            // The flag is tested first, so plain texts draw no number here. With it set, about one
            // word in four comes from the page's list.
            if (eightBit && next(4) == 0) {
                const auto& w = pageWords(page);
                s += w[next(static_cast<uint32_t>(w.size()))];
            } else {
                s += asciiWord();
            }
        }
        return s;
    }

    // Builds the fields of one header. No name occurs twice, so the caller can add them with
    // replaceField without merging any.
    std::vector<GenField> block(uint32_t page) {
        std::vector<GenField> f;
        // 1 to 30 words, from texts that fit on one line to texts that need several folds.
        std::string subject = text(page, 1 + next(30), true);
        f.push_back({"Subject", subject, subject});
        // ASCII only and at least 5 words, so no encoded words occur and the fold position can be
        // checked on this field.
        std::string note = text(page, 5 + next(30), false);
        if (next(2) == 0) {
            // The quoted words and the '>' after them are the places where checkFolding does not
            // ask for a fold.
            note += " \"" + text(page, 2 + next(4), false) + "\" > " + asciiWord();
        }
        f.push_back({"X-Note", note, note});
        if (next(2) == 0) {
            std::string comment = text(page, 1 + next(8), true);
            f.push_back({"Comments", comment, comment});
        }
        if (next(2) == 0) {
            // Half of the names contain a semicolon, which must stay inside the quoted value and
            // not begin a new parameter.
            std::string name = next(2) == 0 ? asciiWord() + " " + asciiWord() + ";v.txt"
                                            : text(page, 1 + next(2), true) + ".txt";
            // The expected reading lists charset before name because the python side sorts the
            // parameters.
            f.push_back({"Content-Type", "text/plain; charset=\"utf-8\"; name=\"" + name + "\"",
                         "text/plain|charset=utf-8|name=" + name});
        }
        if (next(2) == 0) {
            std::string file = text(page, 1 + next(2), true) + ".dat";
            f.push_back({"Content-Disposition", "attachment; filename=\"" + file + "\"",
                         "attachment|filename=" + file});
        }
        return f;
    }

private:
    zvtest::SeededPicker m_pick;
};

// Needs a list named blocks defined ahead of it. It prints one line per field, the name and the
// reading in hex with a blank between, and "--" after each block. Decoding as ASCII makes python
// stop on any 8-bit byte.
constexpr const char* kPythonReader =
    "from email.parser import HeaderParser\n"
    "from email import policy\n"
    "def reading(v):\n"
    "    if hasattr(v, 'params'):\n"
    "        t = v.content_type if hasattr(v, 'content_type') else v.content_disposition\n"
    "        return t + ''.join('|%s=%s' % kv for kv in sorted(v.params.items()))\n"
    "    return str(v)\n"
    "for h in blocks:\n"
    "    text = bytes.fromhex(h).decode('ascii')\n"
    "    m = HeaderParser(policy=policy.default).parsestr(text + '\\r\\n\\r\\n')\n"
    "    for k, v in m.items():\n"
    "        print(k.encode().hex(), reading(v).encode().hex())\n"
    "    print('--')\n";

// Checks the folding of a written header: a line longer than 78 columns has
// no blank from column 69 on that a fold could have taken (outside double
// quotes, not before '>'); a plain-text field (`plain`, by name) folds only
// once its line has reached column 69.
void checkFolding(const std::string& text, const std::vector<std::string>& plain) {
    std::vector<std::string> lines = linesOf(text, "\r\n");
    // Kept from line to line, since a quoted part may run on into a continuation line. It is reset
    // where a new field starts.
    bool inQuotes = false;
    bool isPlain = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A continuation line begins with a blank, so this is true when the field goes on after
        // the current line.
        const bool continued =
            i + 1 < lines.size() && !lines[i + 1].empty() && lines[i + 1][0] == ' ';
        if (line.empty() || line[0] != ' ') {
            inQuotes = false;
            isPlain = false;
            for (const std::string& name : plain) {
                // The colon is part of the comparison, so a longer name that begins with a listed
                // one does not count.
                isPlain = isPlain || line.compare(0, name.size() + 1, name + ":") == 0;
            }
        }
        for (size_t p = 0; p < line.size(); ++p) {
            // Each quote toggles the state. Escaped quotes are not handled, and the generator
            // makes none.
            if (line[p] == '"') {
                inQuotes = !inQuotes;
            }
            // A blank at the very end of the line is left out, as nothing would follow it on a new
            // line.
            if (line.size() > 78 && p >= 70 && p + 1 < line.size() && line[p] == ' ' && !inQuotes &&
                line[p + 1] != '>') {
                ADD_FAILURE() << "could have folded at column " << p << ": " << line;
            }
        }
        if (isPlain && continued) {
            // Only lines with a continuation are checked, since the last line of a field may have
            // any length.
            EXPECT_GE(line.size(), 69u) << line;
        }
    }
}

TEST(MimePython, WrittenHeadersReadBackByPython) {
    HeaderGen gen(0x6d696d65);
    const uint32_t kPages[] = {65001, 1252, 28592, 932};
    std::vector<std::vector<GenField>> blocks;
    std::vector<std::string> texts;
    std::string program = "blocks = [\n";
    for (int i = 0; i < 200; ++i) {
        // 200 blocks over four pages gives 50 for each.
        const uint32_t page = kPages[i % 4];
        blocks.push_back(gen.block(page));
        MimeHeader h;
        LogBase log;
        for (const GenField& f : blocks.back()) {
            ASSERT_TRUE(h.replaceField(f.name.c_str(), f.value.c_str(), log));
        }
        StringBuffer out;
        ASSERT_TRUE(h.getMimeHeader(out, nullptr, page, false, log));
        std::string text(out.getString(), out.getSize());
        checkFolding(text, {"X-Note"});
        // The loop variable is unsigned because a plain char may be signed, and then a byte such
        // as 0xE9 would be negative and pass the comparison.
        for (unsigned char c : text) {
            ASSERT_LT(c, 0x80) << "8-bit byte written: " << text;
        }
        texts.push_back(text);
        program += "'" + hexOf(text) + "',\n";
    }
    program += "]\n";
    program += kPythonReader;
    bool ok = false;
    // All 200 blocks go through a single python run, so the results have to be matched to the
    // blocks by order.
    std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;

    std::istringstream in(out);
    for (size_t b = 0; b < blocks.size(); ++b) {
        std::string line;
        std::vector<std::pair<std::string, std::string>> theirs;
        // Reads up to the "--" of this block. If the output ends early the list comes out short
        // and the comparison fails.
        while (std::getline(in, line) && line != "--") {
            // Hex contains no blanks, so the first one separates name from value. An empty value
            // leaves an empty string after it.
            size_t sp = line.find(' ');
            theirs.emplace_back(line.substr(0, sp), line.substr(sp + 1));
        }
        std::vector<std::pair<std::string, std::string>> ours;
        for (const GenField& f : blocks[b]) {
            ours.emplace_back(hexOf(f.name), hexOf(f.expected));
        }
        // Order counts as well as content, and the written text is shown on failure because the
        // lists are in hex.
        EXPECT_EQ(theirs, ours) << texts[b];
    }
}

TEST(MimePython, PythonWrittenHeadersLoad) {
    // python folds long values and writes encoded words for non-ASCII text;
    // its own reading of what it wrote is the reference.
    const std::string program = R"PY(
import random
from email.message import EmailMessage
from email.parser import HeaderParser
from email import policy
rnd = random.Random(20240611)
words = ['alpha', 'beta', 'report', 'of', 'the', '2024', 'x-y', 'caf\u00e9', '\u65e5\u672c',
         '\u041f\u0440\u0438\u0432\u0435\u0442', 'na\u00efve', '\u00c6r\u00f8', 'Stra\u00dfe',
         '\U0001F600', '\u0141\u00f3d\u017a']
for i in range(100):
    m = EmailMessage(policy=policy.default)
    for name in ('Subject', 'X-Note', 'Comments', 'Keywords'):
        if name == 'Subject' or rnd.random() < 0.6:
            m[name] = ' '.join(rnd.choice(words) for _ in range(rnd.randint(1, 30)))
    if rnd.random() < 0.5:
        m['Content-Type'] = 'text/plain; charset="utf-8"; name="a b;%d.txt"' % i
    text = m.as_string(policy=policy.default.clone(linesep='\r\n')).split('\r\n\r\n')[0]
    back = HeaderParser(policy=policy.default).parsestr(text + '\r\n\r\n')
    print(text.encode().hex())
    for k, v in back.items():
        print(k.encode().hex(), str(v).encode().hex())
    print('--')
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    // On failure the message shows whatever runPython returned.
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    std::string line;
    int blocks = 0;
    // Each block starts with the header text in hex, followed by python's own reading of it field
    // by field up to "--".
    while (std::getline(in, line)) {
        zvtest::Bytes raw = zvtest::fromHex(line);
        std::string text(raw.begin(), raw.end());
        std::vector<std::pair<std::string, std::string>> theirs;
        while (std::getline(in, line) && line != "--") {
            size_t sp = line.find(' ');
            theirs.emplace_back(line.substr(0, sp), line.substr(sp + 1));
        }
        MimeHeader h;
        LogBase log;
        StringBuffer noClue;
        // The script cut the text off at the first empty line, so the end of the header is put
        // back before loading.
        ASSERT_TRUE(h.loadMimeHeaderText((text + "\r\n\r\n").c_str(), nullptr, 0, noClue, log));
        std::vector<std::pair<std::string, std::string>> ours;
        for (int32_t i = 0; i < h.getNumFields(); ++i) {
            StringBuffer n;
            StringBuffer v;
            ASSERT_TRUE(h.getFieldName(i, n));
            ASSERT_TRUE(h.getFieldValue(i, v));
            // The sizes are passed along with the pointers, so the bytes are compared by length
            // and not up to a first NUL.
            ours.emplace_back(toHex(n.getString(), n.getSize()), toHex(v.getString(), v.getSize()));
        }
        EXPECT_EQ(ours, theirs) << text;
        ++blocks;
    }
    // Without this count an empty output would skip the loop and the test would pass with nothing
    // compared.
    EXPECT_EQ(blocks, 100);
}

}  // namespace
}  // namespace zavora
