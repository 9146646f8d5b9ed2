#pragma once
// Reader for Wycheproof test-vector files: a small JSON reader of our own
// (independent of the library's JSON code, which is under test elsewhere) and
// the file's shape: test groups with their attributes, each holding tests with
// tcId, comment, flags, result and the family's own fields (mostly hex).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/Hex.h"

namespace zvtest {

// A JSON value. Numbers keep their literal text.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number's literal
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member of an object with this name; null when absent (or not an object).
    const JsonValue* find(const std::string& name) const;
    // A number's value (0 for anything else).
    int64_t asInt() const;
};

// Parses one JSON document (RFC 8259; \u escapes become UTF-8). False with
// a reason and the byte offset in `error` on malformed text.
bool parseJson(const std::string& text, JsonValue& out, std::string* error = nullptr);

// One test of a group.
struct WycheproofTest {
    int64_t tcId = 0;
    std::string comment;
    std::vector<std::string> flags;
    std::string result;  // "valid", "invalid" or "acceptable"
    JsonValue fields;    // the whole test object

    bool isValid() const { return result == "valid"; }
    bool isInvalid() const { return result == "invalid"; }
    bool isAcceptable() const { return result == "acceptable"; }
    bool hasFlag(const std::string& flag) const;
    // A string field ("" when absent) and a hex field decoded (empty when
    // absent; the test fails on a field that is not hex).
    std::string str(const std::string& name) const;
    Bytes hex(const std::string& name) const;
    // "tcId 12 (comment) [flags]" for failure messages.
    std::string describe() const;
};

// One test group: its attributes (every member but "tests") and its tests.
struct WycheproofGroup {
    JsonValue attrs;
    std::vector<WycheproofTest> tests;

    const JsonValue* attr(const std::string& name) const { return attrs.find(name); }
    std::string str(const std::string& name) const;
    int64_t num(const std::string& name) const;
    Bytes hex(const std::string& name) const;
};

struct WycheproofFile {
    bool found = false;  // the file exists
    bool ok = false;     // and was read whole
    std::string error;
    std::string algorithm;
    int64_t numberOfTests = 0;
    JsonValue notes;  // flag name -> description object
    std::vector<WycheproofGroup> groups;

    size_t testCount() const;
};

// Reads a Wycheproof file, for example
// loadWycheproof(ZV_VECTORS_DIR "/wycheproof/aes_gcm_test.json"). A test skips
// when `found` is false (the shared vector folder is not there) and fails when
// `ok` is false. The number of tests read is checked against the file's
// numberOfTests.
WycheproofFile loadWycheproof(const std::string& path);

}  // namespace zvtest
