// Case mapping of the UTF-16 units held in a byte buffer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

// UTF-16LE of several hundred characters (Latin, Latin Extended, Greek,
// Cyrillic, Armenian, Latin Extended Additional, fullwidth forms, digits and
// punctuation), then the same text mapped by python's str.lower and
// str.upper, each character kept as it is unless it is a letter whose
// mapping is one character of the Basic Multilingual Plane.
struct PyCase {
    Bytes text;
    Bytes lower;
    Bytes upper;
    bool ok = false;
};

PyCase pythonCase() {
    const char* program =
        "import unicodedata\n"
        "def m(c, f):\n"
        "    if unicodedata.category(c) not in ('Lu', 'Ll'): return c\n"
        "    r = f(c)\n"
        "    return r if len(r) == 1 and ord(r) <= 0xFFFF else c\n"
        "cs = [chr(u) for r in ((0x20, 0x250), (0x370, 0x400), (0x400, 0x530), (0x531, 0x587),\n"
        "                       (0x1E00, 0x1F00), (0x2160, 0x2190), (0xFF01, 0xFF5F))\n"
        "      for u in range(*r)]\n"
        "t = ''.join(cs)\n"
        "print(t.encode('utf-16-le').hex())\n"
        "print(''.join(m(c, str.lower) for c in cs).encode('utf-16-le').hex())\n"
        "print(''.join(m(c, str.upper) for c in cs).encode('utf-16-le').hex())\n";
    PyCase c;
    bool ran = false;
    std::istringstream in(zvtest::runPython(program, &ran));
    std::string t;
    std::string lo;
    std::string up;
    std::getline(in, t);
    std::getline(in, lo);
    std::getline(in, up);
    if (!ran || t.empty() || t.size() != lo.size() || t.size() != up.size()) {
        return c;
    }
    c.text = fromHex(t);
    c.lower = fromHex(lo);
    c.upper = fromHex(up);
    c.ok = true;
    return c;
}

Bytes bytesOfDb(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

TEST(DataBufferCase, MatchesPythonOneToOneMappings) {
    PyCase py = pythonCase();
    if (!py.ok) {
        GTEST_SKIP() << "python3 not available";
    }
    ASSERT_GT(py.text.size(), 2u * 600);
    DataBuffer db;
    ASSERT_TRUE(db.append(py.text.data(), static_cast<uint32_t>(py.text.size())));
    db.toLowerUtf16();
    EXPECT_EQ(toHex(bytesOfDb(db)), toHex(py.lower));

    db.clear();
    ASSERT_TRUE(db.append(py.text.data(), static_cast<uint32_t>(py.text.size())));
    db.toUpperUtf16();
    EXPECT_EQ(toHex(bytesOfDb(db)), toHex(py.upper));
}

TEST(DataBufferCase, UnalignedUnitsAndATrailingOddByte) {
    // "Ab\u0394\u00e9" in UTF-16LE, then a lone byte 'Q' that is not a unit.
    const Bytes text = fromHex("4100 6200 9403 e900 51");
    struct Case {
        bool lower;
        const char* want;
    };
    const Case cases[] = {
        {true, "610062 00 b403 e900 51"},
        {false, "410042 00 9403 c900 51"},
    };
    for (const Case& c : cases) {
        // The units start at an odd address inside a borrowed block.
        Bytes storage(text.size() + 1);
        std::copy(text.begin(), text.end(), storage.begin() + 1);
        DataBuffer db;
        db.borrowData(storage.data() + 1, static_cast<uint32_t>(text.size()));
        if (c.lower) {
            db.toLowerUtf16();
        } else {
            db.toUpperUtf16();
        }
        EXPECT_EQ(toHex(storage.data() + 1, text.size()), toHex(fromHex(c.want)));
    }
}

TEST(DataBufferCase, EmptyAndSurrogatesAreLeftAlone) {
    DataBuffer empty;
    empty.toLowerUtf16();
    empty.toUpperUtf16();
    EXPECT_EQ(empty.getSize(), 0u);

    // U+10400 (DESERET CAPITAL LONG I) as a surrogate pair: no simple BMP
    // mapping applies to either half.
    const Bytes pair = fromHex("01d8 00dc");
    DataBuffer db;
    ASSERT_TRUE(db.append(pair.data(), static_cast<uint32_t>(pair.size())));
    db.toLowerUtf16();
    db.toUpperUtf16();
    EXPECT_EQ(toHex(bytesOfDb(db)), toHex(pair));
}

}  // namespace
}  // namespace zavora
