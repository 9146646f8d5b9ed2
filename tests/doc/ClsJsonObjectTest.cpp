// The public JSON object: loading, reading and writing by path, emitting,
// agreement with python's json module, and the diagnostic log's record.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/json/ClsJsonObject.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::ClsJsonObject;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::XString;
using zvtest::RecordingLog;

namespace {

// Owns one reference to a new object.
struct JsonRef {
    // The reference that comes with createNew() is taken over here and dropped once in the
    // destructor, so a test can leave early through an ASSERT without leaking the object.
    JsonRef() : obj(ClsJsonObject::createNew()) {}
    ~JsonRef() { obj->decRefCountChecked(); }
    // Copying is ruled out because two copies would each drop the same single reference.
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    ClsJsonObject* operator->() const { return obj; }
    ClsJsonObject* obj;
};

// False can mean that the text was not accepted as UTF-8 or that Load itself refused it. Load
// takes either JSON text or a file name, so what the text looks like decides which of the two a
// test exercises.
bool load(JsonRef& j, const std::string& text) {
    XString x;
    if (!x.setFromUtf8N(text.data(), static_cast<uint32_t>(text.size()))) {
        return false;
    }
    return j->Load(x);
}

// The marker returned on failure is not JSON, so a failed emit shows up as a mismatch in whatever
// comparison the caller makes.
std::string emit(JsonRef& j) {
    StringBuffer out;
    LogNull log;
    if (!j->emitSb(out, log)) {
        return "<fail>";
    }
    return std::string(out.getString(), out.getSize());
}

std::string stringAt(JsonRef& j, const char* path, bool* ok = nullptr) {
    StringBuffer out;
    LogNull log;
    bool got = j->getStringAtPath(path, out, log);
    if (ok != nullptr) {
        *ok = got;
    }
    return std::string(out.getString(), out.getSize());
}

std::string readFile(const std::string& path) { return zvtest::TempDir::read(path); }

TEST(ClsJsonObject, EmitOnFreshObjectIsEmptyBraces) {
    JsonRef j;
    EXPECT_EQ(emit(j), "{}");
}

TEST(ClsJsonObject, UpdateStringEscapesAndReadsBack) {
    JsonRef j;
    LogNull log;
    ASSERT_TRUE(j->updateString("a.b", "x\"y", log));
    // The step "a" did not exist, so the update made the object on the way. The quote is escaped
    // only in the written text; reading by path gives back the plain x"y.
    EXPECT_EQ(emit(j), "{\"a\":{\"b\":\"x\\\"y\"}}");
    EXPECT_EQ(stringAt(j, "a.b"), "x\"y");
}

TEST(ClsJsonObject, UpdateIntCreatesThenReplaces) {
    JsonRef j;
    LogNull log;
    ASSERT_TRUE(j->updateInt("n", -5, log));
    EXPECT_EQ(emit(j), "{\"n\":-5}");
    ASSERT_TRUE(j->updateInt("n", 2147483647, log));
    EXPECT_EQ(emit(j), "{\"n\":2147483647}");
    // Replacing also changes the type: the number becomes a string under the same name, and no
    // second "n" appears.
    ASSERT_TRUE(j->updateString("n", "s", log));
    EXPECT_EQ(emit(j), "{\"n\":\"s\"}");
}

TEST(ClsJsonObject, UpdateReplacesAnArrayAndRefusesAnObject) {
    JsonRef j;
    ASSERT_TRUE(load(j, "{\"arr\":[1,2],\"o\":{\"k\":1}}"));
    RecordingLog log;
    ASSERT_TRUE(j->updateString("arr", "v", log));
    // An array may be overwritten as a whole, but an object may not, so a path that stops one step
    // short cannot wipe out a subtree.
    EXPECT_FALSE(j->updateString("o", "v", log));
    EXPECT_EQ(log.text(), "error: Path did not end at a JSON value (1)");
    // The refused update must leave "o" exactly as it was, while the earlier replacement of "arr"
    // stays.
    EXPECT_EQ(emit(j), "{\"arr\":\"v\",\"o\":{\"k\":1}}");
}

TEST(ClsJsonObject, ReadsArraysLiteralsAndRefusesObjects) {
    JsonRef j;
    ASSERT_TRUE(load(j, "{\"a\":[1,2],\"o\":{\"k\":null},\"t\":true,\"n\":1.5e3}"));
    // An array is read as its JSON text, not refused as an object is.
    EXPECT_EQ(stringAt(j, "a"), "[1,2]");
    EXPECT_EQ(stringAt(j, "t"), "true");
    // The number keeps the spelling of the source; it is not converted and printed again as 1500.
    EXPECT_EQ(stringAt(j, "n"), "1.5e3");
    EXPECT_EQ(stringAt(j, "o.k"), "null");
    RecordingLog log;
    StringBuffer out;
    // Reading an object fails with the same message as writing over one, but with the number 3
    // where the write gives 1, so the log tells the two apart.
    EXPECT_FALSE(j->getStringAtPath("o", out, log));
    EXPECT_EQ(log.text(), "error: Path did not end at a JSON value (3)");
    LogNull quiet;
    // A member whose value is null still counts as present; only a missing name makes hasPath
    // false.
    EXPECT_TRUE(j->hasPath("o.k", quiet));
    EXPECT_FALSE(j->hasPath("o.z", quiet));
}

TEST(ClsJsonObject, WithoutDocumentReadsFailSilentlyAndUpdateAtPathComplains) {
    JsonRef j;
    RecordingLog log;
    StringBuffer out;
    EXPECT_FALSE(j->hasPath("a", log));
    EXPECT_FALSE(j->getStringAtPath("a", out, log));
    EXPECT_EQ(log.text(), "");
    // Unlike updateString, which the tests above call with success on a fresh object, updateAtPath
    // does not start a document here: it fails and logs.
    EXPECT_FALSE(j->updateAtPath("a", "1", true, false, log));
    EXPECT_EQ(log.text(), "error: Unable to lock my JSON object.");
}

TEST(ClsJsonObject, LoadOfTextWithoutBraceOrEmptySucceedsEmpty) {
    // The second text has no brace and names no file, yet the load counts as a success and leaves
    // an empty document. Callers cannot use the result of Load to detect such input.
    for (const char* text : {"", "not json and no such file"}) {
        JsonRef j;
        EXPECT_TRUE(load(j, text)) << text;
        EXPECT_EQ(emit(j), "{}") << text;
    }
}

TEST(ClsJsonObject, LoadReadsAFileAndTakesLongTextsAsJson) {
    zvtest::TempDir dir;
    std::string path = dir.write("doc.json", "{\"from\":\"file\"}");
    JsonRef j;
    ASSERT_TRUE(load(j, path));
    EXPECT_EQ(emit(j), "{\"from\":\"file\"}");
    // A text longer than 511 bytes is JSON even when a file of that name exists.
    std::string longName(520, 'f');
    // The name is cut to 200 characters to stay below the usual 255-byte limit for one file name;
    // the length needed for the test comes from the padding below.
    std::string longPath = dir.write(longName.substr(0, 200), "{\"from\":\"file\"}");
    // Spaces bring the text to 600 bytes, past the 511 limit: a path of 240 bytes gets 360 of
    // them. The path itself must not exceed 600 bytes, or the unsigned subtraction would wrap.
    std::string longText = longPath + std::string(600 - longPath.size(), ' ');
    JsonRef k;
    // Taken as JSON, the text has no opening brace, so it loads as an empty document; had the file
    // been read, the member "from" would appear.
    EXPECT_TRUE(load(k, longText));
    EXPECT_EQ(emit(k), "{}");
    // A file that cannot be read fails.
    JsonRef d;
    // The directory exists but cannot be read as a file, which is an error, whereas a name that
    // does not exist loads as empty.
    EXPECT_FALSE(load(d, dir.path()));
}

TEST(ClsJsonObject, SecondLoadReplacesTheMembers) {
    JsonRef j;
    ASSERT_TRUE(load(j, "{\"first\":\"one with a long enough value\",\"x\":1}"));
    ASSERT_TRUE(load(j, "{\"second\":2,\"name longer than fifteen\":\"and a long value here\"}"));
    EXPECT_EQ(emit(j), "{\"second\":2,\"name longer than fifteen\":\"and a long value here\"}");
    EXPECT_EQ(stringAt(j, "name longer than fifteen"), "and a long value here");
    // `ok` starts as true so that the false checked below can only come from the failed lookup.
    bool ok = true;
    (void)stringAt(j, "first", &ok);
    EXPECT_FALSE(ok);
}

// Strings whose escapes must read back exactly as python's json.loads does,
// non-BMP characters (as surrogate pairs and as raw UTF-8) included.
TEST(ClsJsonObject, GetStringAtPathAgreesWithPythonJsonLoads) {
    // A doubled backslash here is one backslash in the document, so those escapes are left for the
    // JSON reader, while \xf0 and the like put raw UTF-8 bytes into it. Each entry is pasted
    // between quotes unchanged and must be a valid JSON string body.
    const std::vector<std::string> escaped = {
        "plain",
        "",
        "q\\\"b\\\\s\\/",
        "\\b\\f\\n\\r\\t",
        "\\u0041\\u00e9\\u00E9\\u07ff\\u0800\\uffff",
        "\\u0000nul",
        "\\ud83d\\ude00 smile",
        "\\uD834\\uDD1E clef",
        "\\udbff\\udfff max",
        "raw \xf0\x9f\x98\x80 utf8 \xe6\x97\xa5\xe6\x9c\xac",
        "mix \\u65e5\xe6\x9c\xac\\ud800\\udc00end",
        "caf\xc3\xa9\\n\\u2028\\u2029",
        "\\\\u0041 not an escape",
    };
    std::string doc = "{";
    for (size_t i = 0; i < escaped.size(); ++i) {
        doc += (i == 0 ? "\"s" : ",\"s") + std::to_string(i) + "\":\"" + escaped[i] + "\"";
    }
    doc += "}";
    JsonRef j;
    ASSERT_TRUE(load(j, doc));
    std::string ours;
    for (size_t i = 0; i < escaped.size(); ++i) {
        std::string path = "s" + std::to_string(i);
        std::string v = stringAt(j, path.c_str());
        // Values are compared as one line of hex each, since some contain NUL or line breaks that
        // would upset a comparison of printed text.
        ours += zvtest::toHex(v.data(), v.size()) + "\n";
    }
    zvtest::TempDir dir;
    std::string file = dir.write("doc.json", doc);
    bool ok = false;
    std::string theirs = zvtest::runPython(
        "import json\n"
        "d = json.load(open('" +
            file +
            "', encoding='utf-8'))\n"
            "for i in range(" +
            std::to_string(escaped.size()) +
            "):\n"
            "    print(d['s%d' % i].encode('utf-8').hex())\n",
        &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ours, theirs);
}

TEST(ClsJsonObject, LoneSurrogateReadsAsReplacementCharacter) {
    JsonRef j;
    // A high surrogate followed by an ordinary character and a low one standing alone each become
    // one U+FFFD (EF BF BD); the "y" after the first must not be swallowed.
    ASSERT_TRUE(load(j, "{\"a\":\"x\\ud800y\",\"b\":\"\\udc00\"}"));
    EXPECT_EQ(stringAt(j, "a"), "x\xef\xbf\xbdy");
    EXPECT_EQ(stringAt(j, "b"), "\xef\xbf\xbd");
}

// The order of a directory listing is unspecified, so the names are sorted to keep the indexes in
// failure messages stable. A missing directory gives an empty list instead of an exception, and
// the caller's count check reports it.
std::vector<std::string> canonicalFiles() {
    std::string dirPath = zvtest::testDataDir() + "/doc/json";
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dirPath, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("canon_", 0) == 0 && e.path().extension() == ".json") {
            files.push_back(e.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Thirty compact documents written by python are reproduced byte for byte
// (first load: ranges of the text; second load: copies); their indented form
// reads back in python as the same value.
TEST(ClsJsonObject, CanonicalFilesEmitIdenticallyAndIndentedFormsReparse) {
    std::vector<std::string> files = canonicalFiles();
    // Without this count, a missing data directory would let the loop run zero times and the test
    // pass.
    ASSERT_EQ(files.size(), 30u);
    zvtest::TempDir dir;
    std::string pairs;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string original = readFile(files[i]);
        ASSERT_FALSE(original.empty()) << files[i];
        JsonRef j;
        ASSERT_TRUE(load(j, original)) << files[i];
        EXPECT_EQ(emit(j), original) << files[i];
        ASSERT_TRUE(load(j, original)) << files[i];
        EXPECT_EQ(emit(j), original) << files[i] << " (second load)";
        for (bool crlf : {true, false}) {
            // The object is made anew for each file, so this setting does not leak into the next
            // file's byte-for-byte checks, which need the compact form.
            j->m_emitCompact = false;
            j->m_emitCrlf = crlf;
            std::string indented = emit(j);
            std::string name = "ind_" + std::to_string(i) + (crlf ? "_crlf" : "_lf") + ".json";
            std::string out = dir.write(name, indented);
            // The pairs become python source, with the paths in plain single quotes, so no path
            // may contain a quote or a backslash.
            pairs += "('" + files[i] + "', '" + out + "'),\n";
        }
    }
    bool ok = false;
    std::string result = zvtest::runPython(
        "import json\n"
        "pairs = [\n" +
            pairs +
            "]\n"
            "bad = [b for a, b in pairs\n"
            "       if json.load(open(a, encoding='utf-8')) != json.load(open(b, "
            "encoding='utf-8'))]\n"
            "print('ok' if not bad else bad)\n",
        &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(result, "ok\n");
}

// Member names made through paths are written escaped as string values are:
// python reads the written text back to the same names, and so do our own
// reader and paths. A bare step is the name itself; a quoted step keeps its
// backslash pairs and has its other bytes escaped.
TEST(ClsJsonObject, MemberNamesNeedingEscapesSurviveWriteAndRead) {
    struct Case {
        const char* path;
        std::string name;  // as python reads it back
    };
    // The same backslash means different things in the two kinds of step: in the bare back\slash
    // it is part of the name, while in the quoted "nl\nescaped" the pair \n stands for a line
    // break. The bare C3 followed by a quote checks that only the broken byte turns into U+FFFD
    // and the quote survives.
    const std::vector<Case> cases = {
        {"q\"uote", "q\"uote"},
        {"]]>\"", "]]>\""},
        {"back\\slash", "back\\slash"},
        {"ends\\", "ends\\"},
        {"\\\"", "\\\""},
        {"ctl\x01\x1f\x7f", "ctl\x01\x1f\x7f"},
        {"\"tab\there\"", "tab\there"},
        {"\"nl\\nescaped\"", "nl\nescaped"},
        {"\"dot.and[bracket]\"", "dot.and[bracket]"},
        {"\"q\\\"in quotes\"", "q\"in quotes"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        {"bad\xc3\"lead", "bad\xef\xbf\xbd\"lead"},
        {"\"\"", ""},
    };
    JsonRef j;
    LogNull log;
    std::string expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case has its own value, so two paths that ended at the same member would show as a
        // wrong value.
        std::string value = "v" + std::to_string(i);
        ASSERT_TRUE(j->updateString(cases[i].path, value.c_str(), log)) << i;
        EXPECT_EQ(stringAt(j, cases[i].path), value) << i;
        // The lines are in order of insertion. Python's dict keeps the order of the document, so
        // the comparison also checks that members are written in the order they were made.
        expected += zvtest::toHex(cases[i].name.data(), cases[i].name.size()) + " " + value + "\n";
    }
    std::string text = emit(j);
    JsonRef again;
    ASSERT_TRUE(load(again, text)) << text;
    for (size_t i = 0; i < cases.size(); ++i) {
        bool ok = false;
        // The same paths must now find names that came from parsing, not from an update, so both
        // ways of storing a name have to match alike.
        EXPECT_EQ(stringAt(again, cases[i].path, &ok), "v" + std::to_string(i)) << i << " " << text;
        EXPECT_TRUE(ok) << i;
    }
    bool ok = false;
    std::string theirs = zvtest::runPython(
        "import json\n"
        "d = json.loads(bytes.fromhex('" +
            zvtest::toHex(text.data(), text.size()) +
            "').decode('utf-8'))\n"
            "for k, v in d.items():\n"
            "    print(k.encode('utf-8').hex(), v)\n",
        &ok);
    ASSERT_TRUE(ok) << theirs << " for " << text;
    EXPECT_EQ(theirs, expected) << text;
}

// The log keeps its named facts in a JSON object under dotted paths.
TEST(ClsJsonObject, LogNamedFactsReachTheRecord) {
    LogNull log;
    EXPECT_EQ(log.getJsonRecord(), nullptr);
    StringBuffer path("tls.handshake");
    log.updateJsonPath(path, "cipher", "TLS_AES_128_GCM_SHA256");
    log.updateJsonInt(path, "version", 772);
    // The prefix buffer must come back unchanged, because the caller uses it again for the next
    // fact; a leftover ".cipher" would put "version" in the wrong place.
    EXPECT_STREQ(path.getString(), "tls.handshake");
    log.updateJsonValue("http.status.text", "Not \"Found\"");
    ClsJsonObject* rec = log.getJsonRecord();
    ASSERT_NE(rec, nullptr);
    StringBuffer out;
    LogNull quiet;
    ASSERT_TRUE(rec->emitSb(out, quiet));
    EXPECT_STREQ(out.getString(),
                 "{\"tls\":{\"handshake\":{\"cipher\":\"TLS_AES_128_GCM_SHA256\","
                 "\"version\":772}},\"http\":{\"status\":{\"text\":\"Not \\\"Found\\\"\"}}}");
    // `out` still holds the whole emitted record; the read replaces that content, as the
    // comparison below shows.
    ASSERT_TRUE(rec->getStringAtPath("http.status.text", out, quiet));
    EXPECT_STREQ(out.getString(), "Not \"Found\"");
    // Releasing the record gives up the log's reference; a new one starts empty.
    log.releaseJson();
    EXPECT_EQ(log.getJsonRecord(), nullptr);
    log.updateJsonValue("x", "1");
    ASSERT_NE(log.getJsonRecord(), nullptr);
    out.clear();
    ASSERT_TRUE(log.getJsonRecord()->emitSb(out, quiet));
    EXPECT_STREQ(out.getString(), "{\"x\":\"1\"}");
}

// A value a server controls (a host name, a certificate subject) with a
// broken UTF-8 lead byte before a quote cannot break out of its string: the
// record stays one member whose value python reads back, the broken byte as
// U+FFFD. Both through the object and through the log's named facts.
TEST(ClsJsonObject, InvalidUtf8CannotInjectMembers) {
    // C3 announces a two-byte character. A writer that trusted it would copy the next byte, the
    // quote, without escaping it; the string would end there and "admin" would become a member of
    // its own.
    const char* hostile = "evil\xC3\",\"admin\":\"true";
    JsonRef j;
    LogNull quiet;
    ASSERT_TRUE(j->updateString("tls.sni", hostile, quiet));
    LogNull log;
    log.updateJsonValue("tls.sni", hostile);
    ASSERT_NE(log.getJsonRecord(), nullptr);
    StringBuffer viaLog;
    ASSERT_TRUE(log.getJsonRecord()->emitSb(viaLog, quiet));
    for (const std::string& text : {emit(j), std::string(viaLog.getString(), viaLog.getSize())}) {
        bool ok = false;
        std::string result = zvtest::runPython(
            "import json\n"
            "d = json.loads(bytes.fromhex('" +
                zvtest::toHex(text.data(), text.size()) +
                "').decode('utf-8'))\n"
                "print(list(d.keys()), list(d['tls'].keys()), ascii(d['tls']['sni']))\n",
            &ok);
        ASSERT_TRUE(ok) << result << " for " << text;
        EXPECT_EQ(result, "['tls'] ['sni'] 'evil\\ufffd\",\"admin\":\"true'\n") << text;
    }
}

}  // namespace
