// DataBuffer: bytes to text and back by encoding or charset name, decimal
// lists, Unicode detection and XML documents to UTF-8. Encodings are checked
// against python's own encoders and decoders; XML conversions against iconv
// and xmllint.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// An empty buffer gives an empty string here, so the tables below write "" where no bytes are
// expected.
std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

// Data sets shared with the python side, by hex.
const std::vector<std::string>& dataSets() {
    // Built once and shared by the tests. The Python program prints only the index of a set and
    // the C++ side looks it up here, so both must see the same order.
    static const std::vector<std::string> sets = [] {
        std::vector<std::string> v;
        // With no input most encoders return an empty text, which still has to pass through the
        // line protocol of the Python run.
        v.push_back("");
        v.push_back("00017f80ff");
        v.push_back(toHex(bytesOf("Hello, World! a-b_c.d~e f+g/h=i?j*k'l(m)n$o")));
        std::string all;
        // The counter is an int because it has to reach 256 to end the loop. The set holds each
        // byte value once, the zero byte included, so lengths have to be passed explicitly.
        for (int i = 0; i < 256; ++i) {
            all.push_back(static_cast<char>(i));
        }
        v.push_back(toHex(bytesOf(all)));
        v.push_back(toHex(randomBytes(200, 7)));
        // Leading zero bytes matter where data is treated as one number: 00 00 00 01 02 is 258, so
        // decimal gives "258", while base58 keeps a '1' per leading zero: 258 = 4 * 58 + 26 gives
        // "1115T".
        v.push_back("0000000102");
        v.push_back(toHex(bytesOf("caf\xc3\xa9 au lait 42 \xe2\x82\xac")));
        // 50 + 8 + 2 + 60 = 120 bytes, long enough to make the line-based encodings break: uu
        // writes lines of 45, 45 and 30 bytes, and quoted-printable passes its 76 columns.
        v.push_back(toHex(bytesOf(std::string(50, 'x') + " = 100% \xc3\xa9" + std::string(60, 'y'))));
        return v;
    }();
    return sets;
}

// Python encoders, one per encoding name, over the bytes d. Each returns the
// text our encoder must produce, or None where the data lies outside what the
// reference encodes the same way (the row then checks only that ours ran).
const char* kPythonEncoders = R"PY(
import base64, binascii, json, urllib.parse, email.quoprimime
def b58(d):
    a = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
    n = int.from_bytes(d, 'big'); s = ''
    while n:
        n, r = divmod(n, 58); s = a[r] + s
    return '1' * (len(d) - len(d.lstrip(b'\0'))) + s
def mime(d):
    return base64.encodebytes(d).decode().replace('\n', '\r\n')
def uu(d):
    if not d: return ''
    out = 'begin 644 file.dat\r\n'
    for i in range(0, len(d), 45):
        out += binascii.b2a_uu(d[i:i+45], backtick=True).decode().replace('\n', '\r\n')
    return out + '`\r\nend\r\n'
def qword(d):
    if any(not (chr(b).isalnum() or b == 32 or b >= 0x80) for b in d): return None
    return email.quoprimime.header_encode(d, 'utf-8').replace('?q?', '?Q?', 1) if d else None
def plain(d):
    return d.decode('latin-1') if d and all(0x20 <= b < 0x7f for b in d) else None
def qp(d):
    if any(b < 0x20 for b in d): return None
    return binascii.b2a_qp(d).decode().replace('=\n', '=\r\n')
def js(d):
    if not all(b < 0x7f for b in d) or 0 in d: return None
    return json.dumps(d.decode())[1:-1]
enc = {
  'base64': lambda d: base64.b64encode(d).decode(),
  ' Base-64 ': lambda d: base64.b64encode(d).decode(),
  'base64_mime': mime,
  'base58': b58,
  'modBase64': lambda d: base64.urlsafe_b64encode(d).decode(),
  'base64url': lambda d: base64.urlsafe_b64encode(d).decode().rstrip('='),
  'Base32': lambda d: base64.b32encode(d).decode(),
  'hex': lambda d: d.hex().upper(),
  'HEX': lambda d: d.hex().upper(),
  'hexidecimal': lambda d: d.hex().upper(),
  'hexlower': lambda d: d.hex(),
  'hex_lower': lambda d: d.hex(),
  'hex-lower': lambda d: d.hex(),
  'fingerprint': lambda d: d.hex(':'),
  'thumbprint': lambda d: d.hex(':'),
  'declist': lambda d: ','.join(str(b) for b in d),
  'asc': plain, 'ascii': plain, 'ansi': plain,
  'url': lambda d: urllib.parse.quote(d, safe=','),
  'url_rfc3986': lambda d: urllib.parse.quote(d, safe=','),
  'url_oauth': lambda d: urllib.parse.quote(d, safe=','),
  'url_rfc1738': lambda d: urllib.parse.quote(d, safe="!$'()*+,").replace('~', '%7E'),
  'url_rfc2396': lambda d: urllib.parse.quote(d, safe="!'()*"),
  'uu': uu,
  'B': lambda d: '=?utf-8?B?' + base64.b64encode(d).decode() + '?=' if d else None,
  'Q': qword,
  'decimal': lambda d: str(int.from_bytes(d, 'big')),
  'json': js,
  'qp': qp, 'quoted-printable': qp, 'QP-30': lambda d: qp(d) if d and len(qp(d) or 'x' * 76) < 76 else None,
}
)PY";

// One Python process computes the whole table of names times data sets and prints a line per pair.
// The loop then encodes the same data with encodeBytesByName and compares. The counters at the end
// make sure that the comparison really took place.
TEST(DataBufferEncode, EncodeBytesByNameEqualsPython) {
    std::ostringstream prog;
    prog << kPythonEncoders << "sets = [";
    for (const auto& h : dataSets()) {
        // The sets travel as hex literals, so no byte needs escaping inside the Python source.
        prog << "bytes.fromhex('" << h << "'),";
    }
    // Each line has three fields for operator>>. The name is in hex because " Base-64 " contains
    // blanks, '-' stands for None, and the leading 'x' keeps an empty result from becoming a
    // missing field.
    prog << "]\n"
            "for name, f in enc.items():\n"
            "    for i, d in enumerate(sets):\n"
            "        r = f(d)\n"
            "        print(name.encode().hex(), i, '-' if r is None else 'x' + r.encode().hex())\n";
    bool ok = false;
    std::string out = runPython(prog.str(), &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::string nameHex, expected;
    size_t index = 0;
    int checked = 0;
    std::map<std::string, int> perName;
    // The loop ends quietly at the first line that doesn't parse, so truncated output would show
    // up only in the counts checked after it.
    while (lines >> nameHex >> index >> expected) {
        Bytes nameBytes = fromHex(nameHex);
        std::string name(nameBytes.begin(), nameBytes.end());
        Bytes data = fromHex(dataSets()[index]);
        // A fresh output for each row: the json case in the next test shows that earlier content
        // can become part of the result.
        StringBuffer sb;
        bool encoded = DataBuffer::encodeBytesByName(name.c_str(), data.data(),
                                                     static_cast<uint32_t>(data.size()), sb);
        EXPECT_TRUE(encoded) << name << " set " << index;
        // Adding zero creates the map entry even when the row has no reference. A name whose rows
        // are all '-' then stays at 0 and fails in the final loop instead of going unnoticed.
        perName[name] += 0;
        if (expected == "-") {
            continue;
        }
        ++perName[name];
        std::string text(sb.getString(), sb.getSize());
        if (name == "uu") {
            // A zero six-bit group may be written as a space or as a grave
            // accent; python writes the accent.
            for (size_t i = text.find('\n'); i < text.size(); ++i) {
                // The scan starts at the first line end, so the blanks of "begin 644 file.dat"
                // stay. For an empty text find returns npos, which is not below the size, and the
                // loop doesn't run.
                if (text[i] == ' ') {
                    text[i] = '`';
                }
            }
        }
        // Python offers a reference here only if its own quoted-printable text is shorter than 76
        // characters and so has no soft break. Our text, cut at 30, must equal it once the breaks
        // are taken out.
        if (name == "QP-30") {
            // Lines of at most 30 characters; joined, python's one line.
            std::string joined;
            size_t start = 0;
            for (size_t end; (end = text.find("=\r\n", start)) != std::string::npos;
                 start = end + 3) {
                // The + 1 counts the '=' that ends a broken line: 29 characters of text plus '='
                // make 30.
                EXPECT_LE(end + 1 - start, 30u) << text;
                joined += text.substr(start, end - start);
            }
            // The last line ends without a soft break, so its length is checked apart from the
            // loop.
            EXPECT_LE(text.size() - start, 30u) << text;
            text = joined + text.substr(start);
        }
        // substr(1) drops the 'x' marker. Comparing as hex makes zero bytes and line ends visible
        // in a failure message.
        EXPECT_EQ(toHex(text.data(), text.size()), expected.substr(1))
            << name << " set " << index << ": " << sb.getString();
        ++checked;
    }
    // 32 names times 8 sets give 256 rows. The rows without a reference are not counted, so the
    // bound is lower, but it still catches a run that stopped early.
    EXPECT_GT(checked, 140);
    // Every name of the table was compared on some data.
    EXPECT_EQ(perName.size(), 32u);
    for (const auto& [name, count] : perName) {
        EXPECT_GT(count, 0) << name;
    }
}

// Covers what the comparison with Python leaves out: name prefixes, the state of the output after
// a failure, and the line length in a qp name.
TEST(DataBufferEncode, EncodeByNameEdgeCases) {
    struct {
        const char* name;
        const char* dataHex;
        const char* expected;
    } cases[] = {
        {"fingerprint", "0aff", "0a:ff"},
        {"HEX", "0aff", "0AFF"},
        {"base64url", "ff", "_w"},
        {"thumb", "0102", "01:02"},
        {"decimal", "0100", "256"},
        {"decimal", "", "0"},
    };
    // Two rows worked out: ff in base64url is the six-bit groups 63 and 48, written "_w" without
    // padding, and decimal reads 01 00 as a big-endian 256. No data at all counts as the number
    // "0".
    for (const auto& c : cases) {
        Bytes d = fromHex(c.dataHex);
        StringBuffer sb;
        EXPECT_TRUE(DataBuffer::encodeBytesByName(c.name, d.data(),
                                                  static_cast<uint32_t>(d.size()), sb))
            << c.name;
        EXPECT_STREQ(sb.getString(), c.expected) << c.name;
    }
    // The finger/thumb prefixes are case-sensitive; an unknown name clears
    // the output and fails.
    StringBuffer sb("kept");
    EXPECT_FALSE(DataBuffer::encodeBytesByName("Fingerprint", "\x01", 1, sb));
    EXPECT_EQ(sb.getSize(), 0u);
    // "json" escapes what the output held before too.
    StringBuffer js("a\"");
    EXPECT_TRUE(DataBuffer::encodeBytesByName("json", "\n", 1, js));
    // The result is five characters: a, backslash, quote, backslash, n. The quote that was there
    // before the call has been escaped as well.
    EXPECT_STREQ(js.getString(), "a\\\"\\n");
    // qp-N sets the line length of the quoted-printable encoder.
    std::string longText(100, 'a');
    StringBuffer qp;
    // The letter 'a' needs no escape, so only the line length can cause a break in these 100
    // characters.
    EXPECT_TRUE(DataBuffer::encodeBytesByName("qp-20", longText.data(), 100, qp));
    EXPECT_NE(std::string(qp.getString()).find("=\r\n"), std::string::npos) << qp.getString();
    // The offset of the first break equals the number of characters in front of its '='.
    EXPECT_LE(std::string(qp.getString()).find("=\r\n"), 20u);
    // encodeDb and encodeHex over a whole buffer.
    DataBuffer db;
    ASSERT_TRUE(db.append("\x0a\xff", 2));
    StringBuffer h;
    EXPECT_TRUE(db.encodeDb("base64", h));
    // 0a ff splits into the six-bit groups 2, 47 and 60, which are C, v and 8, plus one '=' of
    // padding.
    EXPECT_STREQ(h.getString(), "Cv8=");
    StringBuffer hx;
    EXPECT_TRUE(db.encodeHex(hx));
    EXPECT_STREQ(hx.getString(), "0AFF");
    StringBuffer colons;
    // The third argument asks for a colon between the bytes; without such a request encodeHex
    // above writes the digits in one run.
    EXPECT_TRUE(DataBuffer::hexEncodeBytes("\x01\x02\x03", 3, true, colons));
    EXPECT_STREQ(colons.getString(), "01:02:03");
}

// There is no Python reference for this encoding, so the test proves only that the two directions
// agree. The text goes back in as a C string, so data containing zero bytes must encode to text
// without a NUL.
TEST(DataBufferEncode, EdaRoundTrips) {
    for (const auto& h : dataSets()) {
        Bytes d = fromHex(h);
        StringBuffer sb;
        ASSERT_TRUE(DataBuffer::encodeBytesByName("eda", d.data(),
                                                  static_cast<uint32_t>(d.size()), sb));
        DataBuffer back;
        EXPECT_TRUE(back.appendEncoded(sb.getString(), "eda"));
        EXPECT_EQ(hexOf(back), h);
    }
}

// Python encodes; appendEncoded must give back the bytes.
TEST(DataBufferEncode, AppendEncodedEqualsPython) {
    // d begins with 1 because a decimal number cannot carry leading zero bytes. The base64url rows
    // take 31 and 32 bytes, which leave one and two bytes over after groups of three, so both
    // unpadded endings occur. An unknown name is expected to yield the UTF-8 bytes of the text
    // unchanged. The base58 row has no expected value and prints nothing.
    const char* prog = R"PY(
import base64, binascii, json, urllib.parse, quopri
d = bytes(range(1, 256)) + b'\x00tail'
q = b'caf\xc3\xa9 = 100% sure;\ttab ' * 8
t = b'The caf\xc3\xa9 costs 5 \xe2\x82\xac'.decode()
rows = [
  ('base64', base64.b64encode(d).decode(), d),
  ('base64_mime', base64.encodebytes(d).decode(), d),
  ('quoted-printable', quopri.encodestring(q).decode('latin-1'), q),
  ('hex', ' ' + d.hex() + ' \r\n', d),
  ('hexlower', d.hex(), d),
  ('url', urllib.parse.quote(d), d),
  ('base32', '\t' + base64.b32encode(d).decode() + ' ', d),
  ('modBase64', base64.urlsafe_b64encode(d).decode().rstrip('='), d),
  ('base58', 'not checked here', None),
  ('fingerprint', d[:20].hex(':'), d[:20]),
  ('decimal', str(int.from_bytes(d[:40], 'big')), d[:40]),
  ('base64url', base64.urlsafe_b64encode(d[:31]).decode().rstrip('='), d[:31]),
  ('base64url', base64.urlsafe_b64encode(d[:32]).decode().rstrip('='), d[:32]),
  ('json', json.dumps(t)[1:-1], t.encode()),
  ('declist', ', '.join(str(b) for b in d[:30]), d[:30]),
  ('ascii85', base64.a85encode(d).decode(), d),
  ('ansi', t, t.encode()),
  ('iso-8859-1', t.replace('\u20ac', 'E'), t.replace('\u20ac', 'E').encode('latin-1')),
  ('windows-1252', t, t.encode('cp1252')),
  ('Shift_JIS', '\u65e5\u672c\u8a9e abc', '\u65e5\u672c\u8a9e abc'.encode('shift_jis')),
  ('utf-16le', t, t.encode('utf-16le')),
  ('koi8-r', '\u041f\u0440\u0438\u0432\u0435\u0442', '\u041f\u0440\u0438\u0432\u0435\u0442'.encode('koi8_r')),
  ('no-such-name', t, t.encode()),
]
for name, text, want in rows:
    if want is None: continue
    print(name.encode().hex(), text.encode().hex(), want.hex())
)PY";
    bool ok = false;
    std::string out = runPython(prog, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::string nameHex, textHex, want;
    int rows = 0;
    // The fields are hex and none is empty, so whitespace inside a text, such as the line ends of
    // MIME base64, cannot split a row.
    while (lines >> nameHex >> textHex >> want) {
        Bytes n = fromHex(nameHex);
        Bytes t = fromHex(textHex);
        std::string name(n.begin(), n.end());
        std::string text(t.begin(), t.end());
        // Into an empty buffer and behind bytes already held.
        DataBuffer fresh;
        EXPECT_TRUE(fresh.appendEncoded(text.c_str(), name.c_str())) << name;
        EXPECT_EQ(hexOf(fresh), want) << name;
        DataBuffer behind;
        ASSERT_TRUE(behind.append("\xAA", 1));
        EXPECT_TRUE(behind.appendEncoded(text.c_str(), name.c_str())) << name;
        // The byte aa in front must survive: decoding appends and leaves the bytes already held
        // alone.
        EXPECT_EQ(hexOf(behind), "aa" + want) << name;
        ++rows;
    }
    // 23 rows less the skipped base58 one. An exact count also catches output that ended early.
    EXPECT_EQ(rows, 22);
}

// The same decoding chosen by number instead of name. For id 19 the text is one big number: "256"
// becomes 01 00, while "0" becomes no bytes at all. Surrounding blanks are accepted for ids 3 and
// 18, and the latter also takes colons and mixed case.
TEST(DataBufferEncode, AppendEncodedByIdEdgeCases) {
    struct {
        int id;
        const char* text;
        const char* expectedHex;
    } cases[] = {
        {20, "AQ", "01"},
        {10, "-_8", "fbff"},  // '-' and '_' decode as '+' and '/'
        {3, " 0aff ", "0aff"},
        {19, "256", "0100"},
        {19, "0", ""},
        {23, "1, 2,3", "010203"},
        {0, "raw", "726177"},
        {65001, "\xc3\xa9", "c3a9"},
        {1252, "\xc3\xa9", "e9"},
        {18, " 0a:FF ", "0aff"},
    };
    for (const auto& c : cases) {
        DataBuffer db;
        EXPECT_TRUE(db.appendEncodedById(c.text, c.id)) << c.id << " " << c.text;
        EXPECT_EQ(hexOf(db), c.expectedHex) << c.id << " " << c.text;
    }
    DataBuffer db;
    EXPECT_TRUE(db.appendEncoded("0aff", "hex"));
    EXPECT_EQ(hexOf(db), "0aff");
    // A null text counts as nothing to add and succeeds, while a null name is a failure. The hex
    // check that follows shows that neither changed the two bytes held.
    EXPECT_TRUE(db.appendEncoded(nullptr, "hex"));
    EXPECT_FALSE(db.appendEncoded("00", nullptr));
    EXPECT_TRUE(db.appendEncoded("", "hex"));
    EXPECT_EQ(hexOf(db), "0aff");
    // Encodings without a decoder here are refused by the converter.
    DataBuffer uu;
    EXPECT_FALSE(uu.appendEncodedById("begin 644 x\r\n", 8));
}

// Blanks, tabs, line ends and commas separate numbers, and repeated commas are accepted. A number
// may have a plus sign and any of the leading zeros shown, but its value must fit in a byte.
TEST(DataBufferEncode, AppendDecList) {
    struct {
        const char* text;
        bool ok;
        const char* expectedHex;
    } cases[] = {
        {"1, 2,3", true, "010203"},
        {" +7\t\r\n008,255,,", true, "0708ff"},
        {"", true, ""},
        {"256", false, ""},
        {"1,2,300,4", false, "0102"},
        {"4294967297", false, ""},  // wraps to 1 in 32 bits; still too large
        {"1,2;3", false, "0102"},   // a character no number starts with
        {"5 x", false, "05"},
        {"+", false, ""},
        {"0000000000255", true, "ff"},
    };
    for (const auto& c : cases) {
        DataBuffer db;
        // A failure does not undo what was read before it: "1,2,300,4" returns false and leaves 01
        // 02, and the 4 is not reached.
        EXPECT_EQ(db.appendDecList(c.text), c.ok) << c.text;
        EXPECT_EQ(hexOf(db), c.expectedHex) << c.text;
    }
    DataBuffer db;
    EXPECT_TRUE(db.appendDecList(nullptr));
    EXPECT_EQ(db.getSize(), 0u);
}

// A mark at the start decides first, the four-byte marks before the two-byte ones, since ff fe 00
// 00 also begins with the UTF-16LE mark. Without a mark, zero bytes at odd offsets point to 1200
// and at even offsets to 1201. For "414243" the threshold 3 / 8 is 0, yet having no zero byte
// still gives -1.
TEST(DataBufferEncode, DetectUnicodeCodePage) {
    struct {
        const char* hex;
        int page;
    } cases[] = {
        {"fffe0000410000 00", 12000},
        {"0000feff00000041", 12001},
        {"fffe4100", 1200},
        {"feff0041", 1201},
        {"efbbbf41", 65001},
        {"41004200", 1200},
        {"00410042", 1201},
        {"414243", -1},
        {"fffe", 1200},
        {"efbb", -1},
        // One zero byte among eight: the threshold (size / 8) is met.
        {"4142434445464700", 1200},
        // One zero byte among sixteen odd positions: below the threshold 2.
        {"41424344454647484900414243444546", -1},
    };
    for (const auto& c : cases) {
        Bytes b = fromHex(c.hex);
        DataBuffer db;
        ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(db.detectUnicodeCodePage(), c.page) << c.hex;
    }
    // More than 32 zeros at odd offsets decide at once, whatever the size.
    std::string big(4000, 'a');
    // Offsets 1, 3 up to 69 make 35 zeros, more than 32 but far below 4000 / 8 = 500, so the
    // proportional threshold alone would give -1.
    for (int i = 1; i < 70; i += 2) {
        big[i] = 0;
    }
    DataBuffer db;
    ASSERT_TRUE(db.append(big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(db.detectUnicodeCodePage(), 1200);
    DataBuffer none;
    EXPECT_EQ(none.detectUnicodeCodePage(), -1);
}

TEST(DataBufferEncode, DecodeToXStringAndEncodingAttr) {
    DataBuffer db;
    ASSERT_TRUE(db.append("caf\xe9", 4));
    XString x;
    // The old text must be replaced, not extended, by the decoding below.
    ASSERT_TRUE(x.setFromUtf8("old"));
    EXPECT_TRUE(db.decodeToXString("iso-8859-1", x));
    EXPECT_STREQ(x.getUtf8(), "caf\xc3\xa9");
    DataBuffer empty;
    // Decoding an empty buffer succeeds and empties the target, so the previous text cannot be
    // mistaken for a result.
    EXPECT_TRUE(empty.decodeToXString("utf-8", x));
    EXPECT_TRUE(x.isEmpty());

    struct {
        const char* text;
        bool ok;
        const char* value;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", true, "ISO-8859-1"},
        {"<?xml ENCODING = \r\n 'utf-8' ?>", true, "utf-8"},
        {"<?xml version=\"1.0\"?>", false, ""},
        {"encoding=\"\"", false, ""},
        {"encoding=", false, ""},
        {"encoding=\"abc", false, ""},
    };
    // The attribute name matches in any case, blanks and line ends may surround the '=', and
    // either quote is accepted. An empty value or a missing closing quote counts as not found.
    for (const auto& c : cases) {
        // The output starts with "x" to show that a failed search also clears it.
        StringBuffer out("x");
        EXPECT_EQ(DataBuffer::getEncodingAttr(c.text, out), c.ok) << c.text;
        EXPECT_STREQ(out.getString(), c.value) << c.text;
    }
}

TEST(DataBufferEncode, ReplaceAllWideIgnoresCase) {
    XString x;
    ASSERT_TRUE(x.setFromUtf8("\xc3\xa9x\xc3\x89"));  // éxÉ
    DataBuffer wide;
    ASSERT_TRUE(wide.appendDb(*x.getUtf16Db()));
    // Searching for the capital letter finds both the small one at the start and the capital at
    // the end, so two units are replaced and the x between them stays.
    EXPECT_EQ(wide.replaceAllWide(u"\u00c9", u"ee"), 2u);
    // Building the string from a bare pointer relies on the terminating zero unit still being in
    // the buffer after the replacement.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide.getData())), u"eexee");
    EXPECT_EQ(wide.getSize(), 12u);  // five units and the terminator
    EXPECT_EQ(wide.replaceAllWide(u"q", u"z"), 0u);
    // An empty search text matches nothing, rather than matching at each position.
    EXPECT_EQ(wide.replaceAllWide(u"", u"z"), 0u);
}

// ---------------------------------------------------------------------------
// XML documents made by iconv in several charsets

class XmlToUtf8Test : public TempDirTest {};

// iconv writes the same document in each charset, and xmllint reads its text as the reference.
// After convertXmlToUtf8, xmllint reads our output, and both texts must agree.
TEST_F(XmlToUtf8Test, IconvDocumentsParseToTheSameText) {
    if (!haveCommand("iconv") || !haveCommand("xmllint")) {
        GTEST_SKIP() << "iconv or xmllint missing";
    }
    struct {
        const char* charset;     // for iconv
        const char* declared;    // in the declaration; null: no declaration
        const char* textUtf8;
    } docs[] = {
        {"UTF-8", "UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5"},
        {"UTF-16", "UTF-16", "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5"},      // with a mark
        {"UTF-16BE", "UTF-16", "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5"},    // no mark
        {"UTF-16LE", "UTF-16LE", "caf\xc3\xa9 \xf0\x9f\x98\x80"},           // no mark
        {"ISO-8859-1", "ISO-8859-1", "caf\xc3\xa9 na\xc3\xafve"},
        {"WINDOWS-1252", "windows-1252", "caf\xc3\xa9 \xe2\x82\xac 5"},
        {"SHIFT_JIS", "Shift_JIS", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe8\xa1\xa8"},
        {"KOI8-R", "KOI8-R", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    };
    int n = 0;
    for (const auto& d : docs) {
        std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + d.declared +
                          "\"?>\n<r a=\"1\">" + d.textUtf8 + "</r>\n";
        // The running number gives each charset its own files, so no row can read the output of
        // another.
        std::string src = tmp.write("src" + std::to_string(n) + ".xml", doc);
        std::string made = tmp.file("doc" + std::to_string(n) + ".xml");
        bool ok = false;
        runCommand("iconv -f UTF-8 -t " + std::string(d.charset) + " " + src + " > " + made, &ok);
        ASSERT_TRUE(ok) << d.charset;
        // Error output is merged in, so a failed run explains itself in the assertion message.
        std::string reference =
            runCommand("xmllint --xpath 'string(/r)' " + made + " 2>&1", &ok);
        ASSERT_TRUE(ok) << d.charset << ": " << reference;
        // Ties the reference to the table's text first; otherwise a bad iconv result could be
        // compared with itself further down.
        EXPECT_EQ(reference, std::string(d.textUtf8) + "\n") << d.charset;

        // UTF-16 documents contain zero bytes, so the length is taken from the string and not from
        // a terminator.
        std::string bytes = TempDir::read(made);
        DataBuffer db;
        ASSERT_TRUE(db.append(bytes.data(), static_cast<uint32_t>(bytes.size())));
        RecordingLog log;
        ASSERT_TRUE(db.convertXmlToUtf8(log)) << d.charset;
        std::string utf8(reinterpret_cast<const char*>(db.getData()), db.getSize());
        // The declaration still names the old charset: parse what follows it,
        // which is UTF-8 by default.
        size_t body = utf8.find("?>");
        // Finding "?>" as two adjacent bytes also shows that the conversion happened, since in
        // UTF-16 a zero byte would stand between them.
        ASSERT_NE(body, std::string::npos) << d.charset << ": " << toHex(bytesOf(utf8));
        std::string converted = tmp.write("out" + std::to_string(n) + ".xml",
                                          utf8.substr(body + 2));
        std::string parsed =
            runCommand("xmllint --xpath 'string(/r)' " + converted + " 2>&1", &ok);
        EXPECT_TRUE(ok) << d.charset << ": " << parsed;
        EXPECT_EQ(parsed, reference) << d.charset;
        ++n;
    }
}

// In the rows with marks, the character e9 sits between '<' and '>' and must come out as c3 a9,
// giving 3cc3a93e whatever the input width. The bytes need not be well-formed XML.
TEST(DataBufferEncode, XmlToUtf8EdgeCases) {
    LogNull log;
    struct {
        const char* inHex;
        const char* outHex;
    } cases[] = {
        // A declared ISO-8859-1 document is converted from that charset.
        {"3c3f786d6c20656e636f64696e673d2749534f2d383835392d31273f3ee9",
         "3c3f786d6c20656e636f64696e673d2749534f2d383835392d31273f3ec3a9"},
        // A declared utf-16 without zero bytes is left as it is.
        {"3c3f786d6c20656e636f64696e673d227574662d3136223f3ee9",
         "3c3f786d6c20656e636f64696e673d227574662d3136223f3ee9"},
        // No declaration: unchanged.
        {"3c723ee93c2f723e", "3c723ee93c2f723e"},
        // A UTF-8 mark alone becomes nothing; in front of text it goes.
        {"efbbbf", ""},
        {"efbbbf3c722f3e", "3c722f3e"},
        // Marks of UTF-16LE and of UTF-32LE (whose first two bytes are
        // those of the UTF-16LE mark).
        {"fffe3c00e9003e00", "3cc3a93e"},
        {"fffe00003c000000e90000003e000000", "3cc3a93e"},
        // UTF-32BE without a mark.
        {"0000003c000000e90000003e", "3cc3a93e"},
    };
    for (const auto& c : cases) {
        Bytes b = fromHex(c.inHex);
        DataBuffer db;
        ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_TRUE(db.convertXmlToUtf8(log)) << c.inHex;
        EXPECT_EQ(hexOf(db), c.outHex) << c.inHex;
    }
    DataBuffer none;
    // An empty buffer is refused, unlike a buffer holding just a mark, which succeeds and becomes
    // empty.
    EXPECT_FALSE(none.convertXmlToUtf8(log));
}

}  // namespace
