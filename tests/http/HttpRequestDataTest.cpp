// Request parameters: url-encoded text read back by python's
// urllib.parse.parse_qsl, raw parameters, item replacement, values read from
// files, body sizes by kind, the XML form and the log of the items.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/xml/ClsXml.h"
#include "http/request/HttpRequestData.h"
#include "http/request/HttpRequestItem.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Hex lets any bytes stand inside a Python string literal without quoting or source encoding
// getting in the way.
std::string hexOf(const std::string& s) { return zvtest::toHex(s.data(), s.size()); }

// Passes true for duplicates, so a repeated name adds another item and never replaces one. The
// lengths are given explicitly, so the strings are not cut at a zero byte on the way into the
// buffers.
void addParam(HttpRequestData& d, const std::string& name, const std::string& value,
              bool bare = false) {
    StringBuffer n;
    n.appendN(name.data(), static_cast<uint32_t>(name.size()));
    StringBuffer v;
    v.appendN(value.data(), static_cast<uint32_t>(value.size()));
    d.addOrReplaceItem(n, v, true, bare);
}

// The generator appends to its output, so a new buffer is used for each call. The call also
// overwrites d.m_encodedParams, which some tests read afterwards. A null charset means UTF-8.
std::string encoded(HttpRequestData& d, const char* charset) {
    StringBuffer out;
    d.genEncodedParams(out, charset);
    return std::string(out.getString(), out.getSize());
}

// Same pattern as encoded(), but without escaping. It stores its text in the same m_encodedParams
// member, so the later of the two calls decides what is there.
std::string raw(HttpRequestData& d, const char* charset) {
    StringBuffer out;
    d.genRawParams(out, charset);
    return std::string(out.getString(), out.getSize());
}

// parse_qsl of each text with the python codec, as (name, value) pairs in
// UTF-8.
std::vector<Pairs> pythonParse(const std::vector<std::string>& texts, const char* codec) {
    std::string program = "import urllib.parse\ntexts = [\n";
    for (const std::string& t : texts) {
        program += "'" + hexOf(t) + "',\n";
    }
    program += "]\ncodec = '" + std::string(codec) + "'\n";
    // keep_blank_values is needed because parse_qsl otherwise drops pairs with an empty value.
    // Strict errors make a wrong byte sequence fail the run instead of turning into a replacement
    // character, and decoding as ASCII fails if the encoder left a raw high byte. The "--" line
    // closes each text, so one without pairs still gives an entry.
    program += R"PY(
for t in texts:
    s = bytes.fromhex(t).decode('ascii')
    for k, v in urllib.parse.parse_qsl(s, keep_blank_values=True, encoding=codec,
                                       errors='strict'):
        print(k.encode('utf-8').hex(), v.encode('utf-8').hex())
    print('--')
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<Pairs> result;
    std::istringstream in(out);
    std::string line;
    Pairs cur;
    while (std::getline(in, line)) {
        if (line == "--") {
            result.push_back(cur);
            cur.clear();
            continue;
        }
        // print puts a blank between its two arguments even if the value is empty, so a separator
        // is there to find. The pair "empty" arrives as "656d707479 " and the part after the blank
        // gives an empty value.
        size_t sp = line.find(' ');
        zvtest::Bytes k = zvtest::fromHex(line.substr(0, sp));
        zvtest::Bytes v = zvtest::fromHex(line.substr(sp + 1));
        cur.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
    }
    return result;
}

TEST(HttpRequestData, UrlEncodedNamesAndValuesReadBackByPython) {
    // Names holding the characters that would split or end a pair, values
    // holding the same and non-ASCII text.
    const Pairs params = {
        {"a&b", "1"},
        {"x=y", "2"},
        {"50%", "3"},
        {"a b", "v&w x"},
        {"p+q", "+"},
        {"h#t", "#frag"},
        {"caf\xC3\xA9", "na\xC3\xAFve \xE2\x82\xAC"},
        {"k", "%41=%"},
        {"empty", ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"},
    };
    HttpRequestData d;
    for (const auto& p : params) {
        addParam(d, p.first, p.second);
    }
    const std::string utf8 = encoded(d, nullptr);
    // The loop variable is unsigned because isalnum is undefined for negative values, which a
    // plain char can hold for bytes from 0x80 up. A blank is not in the permitted set, so it has
    // to be written as '+' or %20.
    for (unsigned char c : utf8) {
        ASSERT_TRUE(isalnum(c) ||
                    std::string("%+=&-._~,").find(static_cast<char>(c)) != std::string::npos)
            << utf8;
    }
    // The null charset and both spellings of utf-8 must give the same parameters, so the default
    // and the case of the name are covered in one run.
    std::vector<Pairs> theirs =
        pythonParse({utf8, encoded(d, "utf-8"), encoded(d, "UTF-8")}, "utf-8");
    // Without this check a failed Python run would give an empty list, and the loop below would
    // pass without comparing anything.
    ASSERT_EQ(theirs.size(), 3u);
    for (const Pairs& t : theirs) {
        EXPECT_EQ(t, params);
    }
}

TEST(HttpRequestData, UrlEncodedInWindows1252ReadBackByPython) {
    // Each character here exists in windows-1252 as a single byte, so a single escape per
    // non-ASCII character is expected.
    const Pairs params = {
        {"caf\xC3\xA9", "cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"},
        {"\xE2\x82\xAC", "5 \xE2\x82\xAC & 3 \xC2\xA3"},
        {"a b", "\xC3\x86r\xC3\xB8"},
    };
    HttpRequestData d;
    for (const auto& p : params) {
        addParam(d, p.first, p.second);
    }
    const std::string text = encoded(d, "windows-1252");
    // The euro sign is byte 0x80 in windows-1252.
    EXPECT_EQ(text.substr(0, 13), "caf%E9=cr%E8m") << text;
    // The '&' at both ends ties the match to the whole middle pair. The euro sign is %80, the
    // pound sign %A3, and the '&' inside the value becomes %26, so it cannot be taken for a
    // separator.
    EXPECT_NE(text.find("&%80=5%20%80%20%26%203%20%A3&"), std::string::npos) << text;
    // Python is given its own name for the same charset.
    std::vector<Pairs> theirs = pythonParse({text}, "cp1252");
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0], params);
}

TEST(HttpRequestData, UrlEncodedExactText) {
    struct Case {
        const char* what;
        Pairs params;
        std::vector<bool> bare;
        const char* expected;
    };
    // A blank becomes '+' in a name but %20 in a value. The bare flag drops the '=' just when the
    // value is empty: "flag" with "" gives "flag", with "1" it gives "flag=1". An item without a
    // name is left out together with its separator, so the text does not start with '&'.
    const Case cases[] = {
        {"blank in a name, '&' in a value", {{"a b", "x&y"}}, {false}, "a+b=x%26y"},
        {"bare name with an empty value", {{"flag", ""}, {"k", "v"}}, {true, false}, "flag&k=v"},
        {"bare flag with a value", {{"flag", "1"}}, {true}, "flag=1"},
        {"empty value without the bare flag", {{"k", ""}}, {false}, "k="},
        {"first item with an empty name",
         {{"", "lost"}, {"a", "1"}, {"b", "2"}},
         {false, false, false},
         "a=1&b=2"},
        {"only empty names", {{"", "x"}}, {false}, ""},
        {"kept marks", {{"A-Z_a.z~0,9", "-._~,"}}, {false}, "A-Z_a.z~0,9=-._~,"},
        {"marks encoded in names",
         {{"a&b=c%d+e#f/g?h", "/"}},
         {false},
         "a%26b%3Dc%25d%2Be%23f%2Fg%3Fh=%2F"},
        {"control characters", {{"t\tn\r\n", "\x01\x7F"}}, {false}, "t%09n%0D%0A=%01%7F"},
    };
    for (const Case& c : cases) {
        HttpRequestData d;
        // bare is read with the index of params, so each row needs one flag per pair.
        for (size_t i = 0; i < c.params.size(); ++i) {
            addParam(d, c.params[i].first, c.params[i].second, c.bare[i]);
        }
        EXPECT_EQ(encoded(d, nullptr), c.expected) << c.what;
        // encoded() has just run, so the member must hold the same text that was returned.
        EXPECT_EQ(std::string(d.m_encodedParams.getString()), c.expected) << c.what;
    }
}

TEST(HttpRequestData, EncodedTextAppendsAndKeepsTheWholeOutput) {
    HttpRequestData d;
    addParam(d, "a", "1");
    // The text already in the buffer ends in '&' because the generator puts no separator between
    // it and the first parameter.
    StringBuffer out("x=0&");
    d.genEncodedParams(out, nullptr);
    EXPECT_STREQ(out.getString(), "x=0&a=1");
    // The member takes a copy of the whole buffer, including what the caller had in it, and not
    // just the part generated now.
    EXPECT_STREQ(d.m_encodedParams.getString(), "x=0&a=1");
    StringBuffer again;
    d.genEncodedParams(again, nullptr);
    // The second run replaces the stored text and does not add to it.
    EXPECT_STREQ(d.m_encodedParams.getString(), "a=1");
}

TEST(HttpRequestData, UnknownCharsetMeansUtf8) {
    HttpRequestData d;
    // One character that shows which charset was used: C3 A9 in UTF-8, the single byte E9 in
    // iso-8859-1.
    addParam(d, "n", "\xC3\xA9");
    EXPECT_EQ(encoded(d, "no-such-charset"), "n=%C3%A9");
    // The name of a transfer encoding is not accepted as a charset either and falls back to UTF-8
    // in the same way.
    EXPECT_EQ(encoded(d, "base64"), "n=%C3%A9");
    EXPECT_EQ(encoded(d, "iso-8859-1"), "n=%E9");
}

TEST(HttpRequestData, RawParameters) {
    HttpRequestData d;
    // The value keeps its '&' and '=' as they are, so raw text cannot in general be split back
    // into the same pairs.
    addParam(d, "a b", "x&y=z");
    addParam(d, "", "skipped");
    addParam(d, "flag", "", true);
    addParam(d, "caf\xC3\xA9", "\xE2\x82\xAC");
    // The nameless item is skipped, as in the encoded form, but the bare flag makes no difference
    // here: "flag" is written with its '='.
    EXPECT_EQ(raw(d, nullptr), "a b=x&y=z&flag=&caf\xC3\xA9=\xE2\x82\xAC");
    EXPECT_STREQ(d.m_encodedParams.getString(), "a b=x&y=z&flag=&caf\xC3\xA9=\xE2\x82\xAC");
    // The charset is applied without escaping, so e acute and the euro sign come out as the single
    // bytes E9 and 80.
    EXPECT_EQ(raw(d, "windows-1252"), "a b=x&y=z&flag=&caf\xE9=\x80");
}

TEST(HttpRequestData, AddOrReplaceItem) {
    HttpRequestData d;
    StringBuffer a("a"), b("b"), one("1"), two("2"), empty;
    // The third argument permits duplicates. With false the list is searched for the name first,
    // and an item is appended when there is no match, as for these first two.
    d.addOrReplaceItem(a, one, false, false);
    d.addOrReplaceItem(b, one, false, false);
    // Replaces the first "a": value, bare flag and text flag; streaming ends.
    d.getItem(0)->m_streamFromFile = true;
    d.getItem(0)->m_isText = false;
    d.addOrReplaceItem(a, two, false, true);
    ASSERT_EQ(d.getNumParams(), 2);
    // The item is changed in place, so this pointer stays good for the checks after the next call.
    HttpRequestItem* item = d.getItem(0);
    EXPECT_TRUE(item->m_data.equalsBytes("2", 1));
    EXPECT_TRUE(item->m_bareName);
    EXPECT_TRUE(item->m_isText);
    EXPECT_FALSE(item->m_streamFromFile);
    // An empty value clears the value and leaves streaming as it was.
    item->m_streamFromFile = true;
    d.addOrReplaceItem(a, empty, false, false);
    EXPECT_EQ(item->m_data.getSize(), 0u);
    EXPECT_TRUE(item->m_streamFromFile);
    // Duplicates allowed: appended.
    d.addOrReplaceItem(a, one, true, false);
    // The count goes from 2 to 3 although "a" is present, because duplicates were permitted in
    // this call.
    EXPECT_EQ(d.getNumParams(), 3);
    // An empty name is never replaced.
    d.addOrReplaceItem(empty, one, false, false);
    d.addOrReplaceItem(empty, two, false, false);
    // Two more items, even though duplicates were not permitted and the second call repeats the
    // empty name.
    EXPECT_EQ(d.getNumParams(), 5);
    // Names are compared exactly.
    StringBuffer upperA("A");
    d.addOrReplaceItem(upperA, one, false, false);
    EXPECT_EQ(d.getNumParams(), 6);

    // The items are now a, b, a, two with empty names, and A, at indexes 0 to 5. Index 3 therefore
    // fails because its name is empty, and index 6 because it is past the end.
    StringBuffer name;
    EXPECT_TRUE(d.getParamName(1, name));
    EXPECT_STREQ(name.getString(), "b");
    EXPECT_FALSE(d.getParamName(3, name));
    EXPECT_FALSE(d.getParamName(6, name));
    d.clearParams();
    EXPECT_EQ(d.getNumParams(), 0);
    // An index outside the list gives a null pointer, so callers can test for it.
    EXPECT_EQ(d.getItem(0), nullptr);
}

class HttpRequestDataFiles : public zvtest::TempDirTest {};

TEST_F(HttpRequestDataFiles, ParamValueOfAStreamingItemIsTheFileText) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    };
    // The UTF-16 contents hold zero bytes and need an explicit length: 2 bytes of mark plus 4
    // units of 2 bytes make 10, and 2 plus 2 units make 6. "abc" is a literal of its own because
    // the hex escape before it would otherwise take in its letters as digits.
    const Case cases[] = {
        {"plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"UTF-8 mark dropped",
         "\xEF\xBB\xBF"
         "abc",
         "abc"},
        {"UTF-16LE",
         std::string("\xFF\xFE"
                     "c\0a\0f\0\xE9\0",
                     10),
         "caf\xC3\xA9"},
        {"UTF-16BE", std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        HttpRequestData d;
        // The item also has a value in memory, so a result of "in memory" would show that the
        // streaming flag was ignored.
        addParam(d, "f", "in memory");
        HttpRequestItem* item = d.getItem(0);
        item->m_filename.setFromUtf8(tmp.write("v.txt", c.content).c_str());
        item->m_streamFromFile = true;
        // Filled beforehand to show that the value replaces the old content, also when the file is
        // empty.
        StringBuffer out("old");
        zvtest::RecordingLog log;
        EXPECT_TRUE(d.getParamValue(0, out, log)) << c.what;
        EXPECT_EQ(std::string(out.getString(), out.getSize()), c.expected) << c.what;
    }
    HttpRequestData d;
    addParam(d, "f", "in memory");
    StringBuffer out("old");
    LogNull log;
    EXPECT_TRUE(d.getParamValue(0, out, log));
    EXPECT_STREQ(out.getString(), "in memory");
    d.getItem(0)->m_filename.setFromUtf8(tmp.file("missing.txt").c_str());
    d.getItem(0)->m_streamFromFile = true;
    EXPECT_FALSE(d.getParamValue(0, out, log));
    // A failed read must not leave the earlier value in the output, where it could pass for the
    // parameter's text.
    EXPECT_EQ(out.getSize(), 0u);
    // The list has a single item, so index 1 is out of range and is reported as a failure.
    EXPECT_FALSE(d.getParamValue(1, out, log));
}

TEST_F(HttpRequestDataFiles, RequestDataSizeByKind) {
    const std::string path = tmp.write("body.bin", std::string(1234, 'b'));
    LogNull log;
    {
        // The sources are all set at once with different sizes: 10 bytes in memory, 7 characters
        // of encoded parameters and 1234 bytes on disk. Each result therefore tells which source
        // was used.
        HttpRequestData d;
        ASSERT_TRUE(d.m_body.append("0123456789", 10));
        d.m_encodedParams.setString("a=1&b=2");
        d.m_filePath.setFromUtf8(path.c_str());
        EXPECT_EQ(d.computeRequestDataSize(kBodyMemory, log), 10u);
        EXPECT_EQ(d.computeRequestDataSize(kBodyUrlEncoded, log), 7u);
        EXPECT_EQ(d.computeRequestDataSize(kBodyFile, log), 1234u);
        // The offset is not subtracted; a chunk size wins.
        d.m_fileOffset = 1000;
        // Still the full 1234 and not 1234 - 1000 = 234.
        EXPECT_EQ(d.computeRequestDataSize(kBodyFile, log), 1234u);
        d.m_fileChunkSize = 99;
        EXPECT_EQ(d.computeRequestDataSize(kBodyFile, log), 99u);
        // Multipart without items: the memory bytes.
        EXPECT_EQ(d.computeRequestDataSize(kBodyMultipartFormData, log), 10u);
        EXPECT_EQ(d.computeRequestDataSize(kBodyOtherMultipart, log), 10u);
        // Another kind: encoded parameters come before memory bytes.
        EXPECT_EQ(d.computeRequestDataSize(kBodyNone, log), 7u);
        // From here the sources are removed one by one to show the order for a kind without a rule
        // of its own: encoded parameters (7), memory bytes (10), chunk size (99), and last the
        // size of the file (1234).
        d.m_encodedParams.clear();
        EXPECT_EQ(d.computeRequestDataSize(9, log), 10u);
        d.m_body.clear();
        EXPECT_EQ(d.computeRequestDataSize(9, log), 99u);
        d.m_fileChunkSize = 0;
        EXPECT_EQ(d.computeRequestDataSize(kBodyNone, log), 1234u);
    }
    {
        HttpRequestData d;
        // The size of a file that cannot be found counts as 0, so the returned number alone does
        // not tell a missing file from an empty one.
        d.m_filePath.setFromUtf8(tmp.file("missing.bin").c_str());
        EXPECT_EQ(d.computeRequestDataSize(kBodyFile, log), 0u);
    }
    {
        HttpRequestData d;
        zvtest::RecordingLog rec;
        EXPECT_EQ(d.computeRequestDataSize(7, rec), 0u);
        // The message needs both verbose logging and a kind other than kBodyNone. The three calls
        // leave out first the one and then the other condition before both are met.
        EXPECT_TRUE(rec.lines.empty());
        rec.m_verboseLogging = true;
        EXPECT_EQ(d.computeRequestDataSize(kBodyNone, rec), 0u);
        EXPECT_TRUE(rec.lines.empty());
        EXPECT_EQ(d.computeRequestDataSize(7, rec), 0u);
        EXPECT_EQ(rec.text(), "info: Undefined request type.\ndata: requestType = 7");
    }
}

TEST_F(HttpRequestDataFiles, ItemsSurviveTheXmlForm) {
    HttpRequestData d;
    // The name holds the characters XML has to escape. The value holds a CR LF, which an XML
    // parser turns into a plain LF if it is written literally, and "=3D", which would change if it
    // were decoded once too often.
    addParam(d, "caf\xC3\xA9 \"q\" <&>", "line1\r\nline2 =3D");
    // Built by hand because addParam sets neither a file name, a content type nor the streaming
    // flag.
    HttpRequestItem* file = HttpRequestItem::createNew();
    ASSERT_NE(file, nullptr);
    file->m_name.setFromUtf8("upload");
    file->m_filename.setFromUtf8("/tmp/dir/Photo.PNG");
    file->m_contentType.setString("image/png");
    file->m_streamFromFile = true;
    // A zero byte and bytes that are not valid UTF-8, which cannot stand in XML text as they are.
    ASSERT_TRUE(file->m_data.append("\x00\x01\xFF\xFE", 4));
    file->m_bareName = true;
    // The item now sits in the list of d. The test does not release it itself, unlike the two XML
    // objects at the end.
    ASSERT_TRUE(d.m_params.appendObject(file));

    ClsXml* xml = ClsXml::createNew();
    ASSERT_NE(xml, nullptr);
    LogNull log;
    ASSERT_TRUE(d.paramsToXml(*xml, log));
    EXPECT_EQ(xml->getNumChildren(), 2);
    StringBuffer text;
    // Goes through real XML text and a second parse, so that escaping and line ends are tested and
    // not just the tree in memory.
    ASSERT_TRUE(xml->getXmlSb(false, text));

    ClsXml* loaded = ClsXml::createNew();
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(loaded->loadXmlSb(text, true, log));
    HttpRequestData back;
    // Loading has to replace the list: with this item kept, the count below would be 3 and not 2.
    addParam(back, "replaced", "x");
    ASSERT_TRUE(back.loadParamsFromXml(*loaded, log));
    ASSERT_EQ(back.getNumParams(), 2);
    for (int i = 0; i < 2; ++i) {
        HttpRequestItem* a = d.getItem(i);
        HttpRequestItem* b = back.getItem(i);
        EXPECT_STREQ(a->m_name.getUtf8(), b->m_name.getUtf8());
        EXPECT_STREQ(a->m_filename.getUtf8(), b->m_filename.getUtf8());
        EXPECT_STREQ(a->m_contentType.getString(), b->m_contentType.getString());
        EXPECT_TRUE(a->m_data.equals(b->m_data));
        EXPECT_EQ(a->m_isText, b->m_isText);
        EXPECT_EQ(a->m_streamFromFile, b->m_streamFromFile);
        // The bare-name flag is not part of the XML form.
        EXPECT_FALSE(b->m_bareName);
    }
    xml->decRefCountChecked();
    loaded->decRefCountChecked();
}

TEST(HttpRequestData, LogOfTheItems) {
    HttpRequestData d;
    addParam(d, "t", "short text");
    // Long enough that the log gives the byte count in place of the value.
    addParam(d, "long", std::string(1024, 'x'));
    HttpRequestItem* bin = HttpRequestItem::createNew();
    bin->m_name.setFromUtf8("bin");
    bin->m_contentType.setString("text/csv");
    // Just a name: no such file is made and streaming is not switched on, so the logged value
    // comes from memory.
    bin->m_filename.setFromUtf8("a.csv");
    ASSERT_TRUE(bin->m_data.append("1,2", 3));
    ASSERT_TRUE(d.m_params.appendObject(bin));
    HttpRequestItem* img = HttpRequestItem::createNew();
    img->m_name.setFromUtf8("img");
    // Three bytes, as short as the csv value, so the different log line for this item comes from
    // its content type and not from its length.
    img->m_contentType.setString("image/png");
    ASSERT_TRUE(img->m_data.append("PNG", 3));
    ASSERT_TRUE(d.m_params.appendObject(img));
    zvtest::RecordingLog log;
    d.logParams(log);
    // Comparing the whole text fixes the order of the lines and the pairing of enter and leave. It
    // also shows that an empty content type or file name gets no line, as for "t" and "long".
    EXPECT_EQ(log.text(),
              "enter: requestParams\n"
              "enter: requestItem\ndata: name = t\ndata: value = short text\nleave\n"
              "enter: requestItem\ndata: name = long\ndata: numValueBytes = 1024\nleave\n"
              "enter: requestItem\ndata: name = bin\ndata: contentType = text/csv\n"
              "data: fileOnDisk = a.csv\ndata: value = 1,2\nleave\n"
              "enter: requestItem\ndata: name = img\ndata: contentType = image/png\n"
              "data: numValueBytes = 3\nleave\n"
              "leave");
}

}  // namespace
}  // namespace zavora
