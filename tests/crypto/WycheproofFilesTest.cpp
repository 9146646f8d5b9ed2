// The Wycheproof reader of tests/support against python's json module: every
// file of the shared vector folder is read whole, with the same groups, group
// attributes and tests.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "crypto/hash/zvSha2.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/Wycheproof.h"

using namespace zavora;
using namespace zvtest;

namespace {

// One line per test: tcId, result, flags, comment, and the test's string
// fields as name=value in name order; one line per group: its attribute names.
std::string canonical(const WycheproofFile& f) {
    std::ostringstream out;
    for (const auto& g : f.groups) {
        std::vector<std::string> names;
        for (const auto& m : g.json->members) {
            // The tests are written out below, and the Python side leaves the same key out of its
            // attribute names.
            if (m.first != "tests") {
                names.push_back(m.first);
            }
        }
        // Sorting makes the text independent of member order in the file. Byte order of UTF-8
        // strings equals code point order, so this agrees with Python's sorted().
        std::sort(names.begin(), names.end());
        out << "group";
        for (const auto& n : names) {
            out << " " << n;
        }
        out << "\n";
        for (const auto& t : g.tests) {
            out << t.tcId << "\t" << t.result << "\t";
            for (size_t i = 0; i < t.flags.size(); ++i) {
                out << (i == 0 ? "" : ",") << t.flags[i];
            }
            out << "\t" << t.comment;
            std::vector<std::pair<std::string, std::string>> fields;
            for (const auto& m : t.json->members) {
                // Matches isinstance(v, str) in the script: numbers, lists and nested objects are
                // left out on both sides.
                if (m.second.kind == JsonValue::Kind::String) {
                    fields.emplace_back(m.first, m.second.text);
                }
            }
            std::sort(fields.begin(), fields.end());
            for (const auto& fv : fields) {
                out << "\t" << fv.first << "=" << fv.second;
            }
            out << "\n";
        }
    }
    return out.str();
}

// Must build the same text as canonical(), byte for byte, since only the SHA-256 of it is
// compared; a format change in one needs the same change in the other. The raw string passes \t
// and \n to Python as written.
const char* kPython = R"(
import hashlib, json, os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.endswith('.json'):
        continue
    doc = json.load(open(os.path.join(d, name), encoding='utf-8'))
    out = []
    for g in doc['testGroups']:
        out.append('group' + ''.join(' ' + k for k in sorted(k for k in g if k != 'tests')) + '\n')
        for t in g['tests']:
            fields = sorted((k, v) for k, v in t.items() if isinstance(v, str))
            out.append('%d\t%s\t%s\t%s%s\n' % (t['tcId'], t['result'], ','.join(t['flags']),
                       t['comment'], ''.join('\t%s=%s' % kv for kv in fields)))
    text = ''.join(out).encode('utf-8')
    print(name, len(doc['testGroups']), doc['numberOfTests'], hashlib.sha256(text).hexdigest())
)";

TEST(WycheproofFilesTest, EveryFileReadsAsPythonReadsIt) {
    const std::string dir = ZV_VECTORS_DIR "/wycheproof";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        GTEST_SKIP() << "no shared vector folder at " << dir;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The size test comes first so that n.size() - 5 cannot wrap around for short names such
        // as "." and "..".
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) {
            names.push_back(n);
        }
    }
    closedir(d);
    // readdir gives no fixed order. The script sorts too, so its output lines pair up with these
    // names one by one.
    std::sort(names.begin(), names.end());
    // With no files the loop below would check nothing and still pass.
    ASSERT_FALSE(names.empty());

    TempDir tmp;
    bool ok = false;
    std::string ref =
        runCommand("/usr/bin/python3 " + tmp.write("summary.py", kPython) + " " + dir, &ok);
    ASSERT_TRUE(ok) << ref;
    std::istringstream lines(ref);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        WycheproofFile f;
        std::string error;
        ASSERT_TRUE(loadWycheproof(dir + "/" + name, f, &error)) << error;
        std::string text = canonical(f);
        uint8_t digest[32];
        ASSERT_TRUE(_zvSha2::sha256Bytes(text.data(), static_cast<uint32_t>(text.size()), digest));
        std::ostringstream mine;
        // Same layout as the script's print: name, group count, stated test count and digest,
        // separated by single spaces.
        mine << name << " " << f.groups.size() << " " << f.numberOfTests << " "
             << toHex(digest, 32);
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(mine.str(), expected);
    }
}

TEST(WycheproofFilesTest, ReaderRefusesBrokenJson) {
    const char* bad[] = {"",          "{",       "{\"a\":}", "[1,]",
                         "{\"a\" 1}", "\"\\q\"", "[1] x",    "{\"a\":\"\\u12\"}"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        JsonValue v;
        std::string error;
        EXPECT_FALSE(parseJson(b, v, &error));
        EXPECT_FALSE(error.empty());
    }
    JsonValue v;
    ASSERT_TRUE(
        parseJson(R"({"n": -12, "s": "a\u00e9\ud83d\ude00", "l": [true, null]})", v, nullptr));
    // Numbers keep their source text, sign included.
    EXPECT_EQ(v.find("n")->text, "-12");
    EXPECT_EQ(v.find("s")->text, "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v.find("l")->items.size(), 2u);
    EXPECT_EQ(v.find("x"), nullptr);
}

}  // namespace
