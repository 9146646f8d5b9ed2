// ISO-2022-JP and ISO-2022-KR against python's iso2022_jp and iso2022_kr
// codecs over the whole JIS X 0208 and KS X 1001 repertoires, and the
// escape-sequence rules of the translators.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/Japanese.h"
#include "encoding/charset/Korean.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;

namespace {

enum class Dir { JisToSjis, SjisToJis, KrTo949, Cp949ToKr };

std::string run(Dir d, const Bytes& in) {
    DataBuffer out;
    const uint8_t* p = in.empty() ? nullptr : in.data();
    uint32_t n = static_cast<uint32_t>(in.size());
    Japanese jp;
    Korean kr;
    switch (d) {
        case Dir::JisToSjis:
            jp.iso2022jpToShiftJis(p, n, out);
            break;
        case Dir::SjisToJis:
            jp.shiftJisToIso2022jp(p, n, out);
            break;
        case Dir::KrTo949:
            kr.iso2022krToCp949(p, n, out);
            break;
        case Dir::Cp949ToKr:
            kr.cp949ToIso2022kr(p, n, out);
            break;
    }
    return zvtest::toHex(out.getData(), out.getSize());
}

std::vector<std::string> pythonLines(const std::string& program) {
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    std::vector<std::string> lines;
    if (!ok) {
        return lines;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Every character python's iso2022_jp decodes from a JIS X 0208 cell, in runs
// broken by ASCII, CR LF and LF so that the mode switches are exercised; then
// the same text in Shift-JIS and in python's ISO-2022-JP, and the half-width
// katakana (with voiced and semi-voiced marks) whose full-width forms NFKC gives.
const char kJapaneseProgram[] = R"PY(
import unicodedata
chars = []
for r in range(0x21, 0x7F):
    for c in range(0x21, 0x7F):
        try:
            u = (b'\x1b$B' + bytes([r, c]) + b'\x1b(B').decode('iso2022_jp')
            u.encode('shift_jis')
        except UnicodeError:
            continue
        if len(u) == 1:
            chars.append(u)
text = ''
for i, ch in enumerate(chars):
    text += ch
    if i % 97 == 96:
        text += '\r\n'
    elif i % 41 == 40:
        text += 'x'
    elif i % 53 == 52:
        text += '\n'
text += 'end'
print(len(chars))
print(text.encode('shift_jis').hex())
print(text.encode('iso2022_jp').hex())
hw = ''
for b in range(0xA1, 0xDE):
    hw += bytes([b]).decode('cp932')
for b in list(range(0xB6, 0xC5)) + list(range(0xCA, 0xCF)) + [0xB3]:
    hw += bytes([b]).decode('cp932') + '\uff9e'
for b in range(0xCA, 0xCF):
    hw += bytes([b]).decode('cp932') + '\uff9f'
hw += 'a'
print(hw.encode('cp932').hex())
print(unicodedata.normalize('NFKC', hw).encode('iso2022_jp').hex())
)PY";

const char kKoreanProgram[] = R"PY(
chars = []
for r in range(0x21, 0x7F):
    for c in range(0x21, 0x7F):
        try:
            u = (b'\x1b$)C\x0e' + bytes([r, c]) + b'\x0f').decode('iso2022_kr')
            u.encode('cp949')
        except UnicodeError:
            continue
        if len(u) == 1:
            chars.append(u)
text = ''
for i, ch in enumerate(chars):
    text += ch
    if i % 89 == 88:
        text += '\r\n'
    elif i % 37 == 36:
        text += 'k'
text += '.'
print(len(chars))
print(text.encode('cp949').hex())
print(text.encode('iso2022_kr').hex())
)PY";

}  // namespace

TEST(Iso2022Jp, MatchesPythonOverJisX0208) {
    std::vector<std::string> py = pythonLines(kJapaneseProgram);
    if (py.size() != 5) {
        GTEST_SKIP() << "python3 not available";
    }
    EXPECT_EQ(py[0], "6879");  // the JIS X 0208 repertoire
    Bytes sjis = zvtest::fromHex(py[1]);
    Bytes iso = zvtest::fromHex(py[2]);
    EXPECT_EQ(run(Dir::SjisToJis, sjis), py[2]);
    EXPECT_EQ(run(Dir::JisToSjis, iso), py[1]);
    // Half-width katakana become full-width, combining sound marks.
    EXPECT_EQ(run(Dir::SjisToJis, zvtest::fromHex(py[3])), py[4]);
}

TEST(Iso2022Kr, MatchesPythonOverKsX1001) {
    std::vector<std::string> py = pythonLines(kKoreanProgram);
    if (py.size() != 3) {
        GTEST_SKIP() << "python3 not available";
    }
    EXPECT_EQ(py[0], "8226");  // KS X 1001, with the euro and registered signs of 1998
    Bytes cp = zvtest::fromHex(py[1]);
    Bytes iso = zvtest::fromHex(py[2]);
    EXPECT_EQ(run(Dir::Cp949ToKr, cp), py[2]);
    EXPECT_EQ(run(Dir::KrTo949, iso), py[1]);
}

TEST(Iso2022, EscapeAndModeRules) {
    struct Case {
        Dir dir;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // JIS X 0208 by ESC $ B and ESC $ @, back to ASCII by ESC ( B.
        {Dir::JisToSjis, "1b24423021 1b2842 78", "889f78"},
        {Dir::JisToSjis, "1b24403021 1b2842 78", "889f78"},
        // Katakana by ESC ( I and by SO ... SI.
        {Dir::JisToSjis, "1b2849 3132", "b1b2"},
        {Dir::JisToSjis, "0e 31 0f 41", "b141"},
        // LF ends two-byte mode.
        {Dir::JisToSjis, "1b2442 3021 0a 78", "889f0a78"},
        // Repeated ESC, unknown escapes, a cut escape and a lone last byte.
        {Dir::JisToSjis, "1b1b2442 3021", "889f"},
        {Dir::JisToSjis, "1b5a41", "41"},
        {Dir::JisToSjis, "41 1b24", "41"},
        {Dir::JisToSjis, "1b2442 302130", "889f"},
        // Extension rows through the stored table.
        {Dir::JisToSjis, "1b2442 7c71 7921 7a63", "fa40fa5cfb40"},
        {Dir::SjisToJis, "889f", "1b2442 3021 1b2842"},
        {Dir::SjisToJis, "889f 0d0a 62", "1b24423021 1b2842 0d0a62"},
        {Dir::SjisToJis, "b6de", "1b2442 252c 1b2842"},
        {Dir::SjisToJis, "cadf", "1b2442 2551 1b2842"},
        {Dir::SjisToJis, "b1de", "1b2442 2522 212b 1b2842"},
        {Dir::SjisToJis, "fa40 fb40 fc4b", "1b2442 7c71 7a63 7c6e 1b2842"},
        // A bad trail byte passes through unchanged without an escape.
        {Dir::SjisToJis, "8820", "8820"},
        // A lead byte with nothing after it is dropped.
        {Dir::SjisToJis, "41 88", "41"},
        // IBM codes without a cell: the equivalent JIS X 0208 / NEC code.
        {Dir::SjisToJis, "fa4a fa54", "1b2442 2d35 224c 1b2842"},
        {Dir::SjisToJis, "fc4c 41", "41"},
        {Dir::Cp949ToKr, "61 b0a1 62", "1b242943 61 0e 3021 0f 62"},
        {Dir::Cp949ToKr, "b0a1", "1b242943 0e 3021"},
        {Dir::Cp949ToKr, "61 b0", "1b242943 61"},
        {Dir::KrTo949, "1b242943 61 0e 3021 0f 62", "61b0a162"},
        {Dir::KrTo949, "1b 61 0e 3021 30", "61b0a1"},
        {Dir::JisToSjis, "", ""},
        {Dir::SjisToJis, "", ""},
        {Dir::KrTo949, "", ""},
        {Dir::Cp949ToKr, "", ""},
    };
    for (const Case& c : cases) {
        std::string want = zvtest::toHex(zvtest::fromHex(c.out));
        EXPECT_EQ(run(c.dir, zvtest::fromHex(c.in)), want) << c.in;
    }
}

TEST(Iso2022Jp, IbmExtensionCodesRoundTrip) {
    // Every code of the extension table survives Shift-JIS -> ISO-2022-JP ->
    // Shift-JIS, so the stored table is the inverse of the row mapping.
    int count = 0;
    for (uint32_t lead = 0xFA; lead <= 0xFC; ++lead) {
        for (uint32_t t = 0x40; t <= 0xFC; ++t) {
            Bytes s = {static_cast<uint8_t>(lead), static_cast<uint8_t>(t)};
            DataBuffer iso;
            Japanese jp;
            jp.shiftJisToIso2022jp(s.data(), 2, iso);
            if (iso.getSize() != 8 || iso.getData()[3] < 0x79) {
                continue;  // not an extension-row cell
            }
            ++count;
            DataBuffer back;
            jp.iso2022jpToShiftJis(iso.getData(), iso.getSize(), back);
            EXPECT_EQ(zvtest::toHex(back.getData(), back.getSize()), zvtest::toHex(s));
        }
    }
    EXPECT_EQ(count, 373);  // 376 cells less the three with no IBM code
}
