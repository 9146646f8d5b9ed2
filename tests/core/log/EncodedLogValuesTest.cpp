// Log values that are converted or encoded before they are recorded, checked
// against python's base64, quopri and hashlib.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::StringBuffer;
using zavora::XString;
using zvtest::RecordingLog;

namespace {

// Inputs shorter than a quoted-printable line and free of line breaks and of
// a leading '.', where every quoted-printable encoder agrees on one output.
const std::vector<std::string> kInputs = {
    "hello world",
    "caf\xe9 = 100%",
    "trailing space ",
    "tab\tinside and trailing tab\t",
    std::string("\x00\x01\x7f\x80\xff", 5),
    "a=b;c=\"d\"",
    "",
};

// The order must match the algs list in the Python program, because the reference lines carry no
// label and are found by position alone.
const char* const kAlgs[] = {"md5", "sha1", "sha256", "sha384", "sha512"};

// For each input, one line per value: base64, quopri, then each digest in
// upper-case hex and in base64.
std::vector<std::string> pythonReference() {
    // The inputs travel as hex, so quotes, tabs, zero bytes and bytes above 0x7f need no escaping
    // in the Python source.
    std::ostringstream prog;
    prog << "import base64, binascii, hashlib, quopri\n"
            "algs = ['md5', 'sha1', 'sha256', 'sha384', 'sha512']\n"
            "for h in [";
    for (const std::string& in : kInputs) {
        prog << "'" << zvtest::toHex(in.data(), in.size()) << "',";
    }
    // Each print must yield exactly one line, or the positions of all later values shift. Inputs
    // without line breaks ensure that for quopri, and the empty input still prints empty lines,
    // which getline keeps.
    prog << "]:\n"
            "    d = binascii.unhexlify(h)\n"
            "    print(base64.b64encode(d).decode())\n"
            "    print(quopri.encodestring(d).decode('latin-1'))\n"
            "    for a in algs:\n"
            "        g = hashlib.new(a, d).digest()\n"
            "        print(g.hex().upper())\n"
            "        print(base64.b64encode(g).decode())\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog.str(), &ok);
    std::vector<std::string> lines;
    // A failed run gives an empty vector, which the size check in the test turns into a failure.
    if (!ok) {
        return lines;
    }
    std::istringstream is(out);
    for (std::string line; std::getline(is, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(EncodedLogValues, MatchPython) {
    std::vector<std::string> ref = pythonReference();
    const size_t perInput = 2 + 2 * std::size(kAlgs);
    // This has to be fatal: the loop below indexes ref through a bare pointer with no further
    // bounds check.
    ASSERT_EQ(ref.size(), kInputs.size() * perInput) << "python3 did not answer";
    for (size_t i = 0; i < kInputs.size(); ++i) {
        const std::string& in = kInputs[i];
        const uint32_t n = static_cast<uint32_t>(in.size());
        const std::string* r = &ref[i * perInput];
        RecordingLog log;
        EXPECT_TRUE(log.logDataBase64("b64", in.data(), n));
        EXPECT_TRUE(log.logDataQp("qp", in.data(), n));
        StringBuffer sb;
        // The result of appending zero bytes is not relied on, so the empty input passes whatever
        // appendN answers.
        ASSERT_TRUE(sb.appendN(in.data(), n) || n == 0);
        EXPECT_TRUE(log.logDataQpSb("qpsb", sb));
        // The C-string form stops at a zero byte.
        const bool asText = in.find('\0') == std::string::npos;
        if (asText) {
            EXPECT_TRUE(log.logDataQpText("qptext", in.c_str()));
        }
        for (const char* alg : kAlgs) {
            EXPECT_TRUE(log.logDataHash("h", alg, "hex", in.data(), n));
            EXPECT_TRUE(log.logDataHash("h64", alg, "base64", in.data(), n));
        }
        // The entries follow the order of the log calls above. Only logDataQp puts brackets around
        // its value; the StringBuffer and C-string forms log the encoding bare.
        std::vector<std::string> expected = {
            "data: b64 = " + r[0],
            "data: qp = [" + r[1] + "]",
            "data: qpsb = " + r[1],
        };
        if (asText) {
            expected.push_back("data: qptext = " + r[1]);
        }
        // Digest a sits after the two encodings: for sha256, a is 2, so its hex is r[6] and its
        // base64 is r[7].
        for (size_t a = 0; a < std::size(kAlgs); ++a) {
            expected.push_back("data: h = " + r[2 + 2 * a]);
            expected.push_back("data: h64 = " + r[3 + 2 * a]);
        }
        EXPECT_EQ(log.lines, expected) << "input " << i;
    }
}

TEST(EncodedLogValues, TextForms) {
    bool ok = false;
    // The doubled backslashes leave the escapes for Python to read. Code page 1252 maps 0x80 to
    // the euro sign, which is E2 82 AC in UTF-8, and printing hex keeps the console encoding out
    // of the result.
    std::string ref = zvtest::runPython(
        "print(b'caf\\xe9 \\x80 \\x9f'.decode('cp1252').encode('utf-8').hex())\n", &ok);
    ASSERT_TRUE(ok);
    // The line end that print adds would spoil the comparison with toHex.
    while (!ref.empty() && (ref.back() == '\n' || ref.back() == '\r')) {
        ref.pop_back();
    }
    RecordingLog log;
    EXPECT_TRUE(log.logDataAnsi("ansi", "caf\xe9 \x80 \x9f"));
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string prefix = "data: ansi = ";
    ASSERT_EQ(log.lines[0].substr(0, prefix.size()), prefix);
    std::string utf8 = log.lines[0].substr(prefix.size());
    EXPECT_EQ(zvtest::toHex(utf8.data(), utf8.size()), ref);

    // These are UTF-8 bytes, and they must come out unchanged, unlike the ANSI input above, which
    // is converted.
    XString x("gr\xc3\xbc\xc3\x9f");
    EXPECT_TRUE(log.logDataX("x", x));
    EXPECT_EQ(log.lines.back(), "data: x = gr\xc3\xbc\xc3\x9f");
}

TEST(EncodedLogValues, NullLoggingRecordsNothing) {
    RecordingLog log;
    // While the flag is set the writers still answer true, so callers cannot mistake suppression
    // for an error.
    log.pushNullLogging(true);
    XString x("v");
    EXPECT_TRUE(log.logDataBase64("a", "abc", 3));
    EXPECT_TRUE(log.logDataHash("b", "sha256", "hex", "abc", 3));
    EXPECT_TRUE(log.logDataQp("c", "abc", 3));
    EXPECT_TRUE(log.logDataQpText("d", "abc"));
    EXPECT_TRUE(log.logDataX("e", x));
    EXPECT_TRUE(log.logDataAnsi("f", "abc"));
    EXPECT_TRUE(log.lines.empty()) << log.text();
    log.popNullLogging();
    // The text holds this one line alone, so the suppressed values were dropped and not held back
    // until the pop.
    EXPECT_TRUE(log.logDataQpText("d", "a b"));
    EXPECT_EQ(log.text(), "data: d = a b");
}
