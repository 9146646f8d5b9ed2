#pragma once
// Reader of Wycheproof vector files: a small JSON parser of its own (independent of the
// library's JSON code) and the file's shape of groups with attributes and tests with tcId,
// comment, flags, result and the fields of the test's schema.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Hex.h"

namespace zvtest {

// A parsed JSON value.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    // The string (escapes decoded to UTF-8), or the literal text of a number.
    std::string text;
    std::vector<JsonValue> items;
    // Object members in file order.
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member `key` of an object; null when absent or not an object. A dotted path
    // ("publicKey.pk") descends through nested objects.
    const JsonValue* find(const std::string& path) const;
};

// Parses a whole JSON text; false with a reason (and the offset) in error.
bool parseJson(const std::string& text, JsonValue& out, std::string* error);

// One test of a group: the common members and access to the schema's fields by name.
struct WycheproofTest {
    int tcId = 0;
    std::string comment;
    std::vector<std::string> flags;
    std::string result;  // "valid", "invalid" or "acceptable"
    const JsonValue* json = nullptr;

    bool isValid() const { return result == "valid"; }
    bool isInvalid() const { return result == "invalid"; }
    bool isAcceptable() const { return result == "acceptable"; }
    bool hasFlag(const std::string& flag) const;
    bool has(const std::string& path) const { return json->find(path) != nullptr; }
    // A field's string or number text; empty when absent.
    std::string str(const std::string& path) const;
    // A hex field's bytes; fails the current test when absent.
    Bytes hex(const std::string& path) const;
    // "tcId 12 (comment) [Flag, Flag]", for failure messages.
    std::string describe() const;
};

// A test group: its attributes (every member but "tests") and its tests.
struct WycheproofGroup {
    const JsonValue* json = nullptr;
    std::vector<WycheproofTest> tests;

    std::string str(const std::string& path) const;
    Bytes hex(const std::string& path) const;
};

// A whole file. Groups and tests point into the parsed tree, which the file owns.
struct WycheproofFile {
    std::string algorithm;
    int numberOfTests = 0;
    std::vector<WycheproofGroup> groups;
    std::unique_ptr<JsonValue> root;

    size_t testCount() const;
};

// Reads and parses a Wycheproof file. False with a reason in error when the file cannot be
// read, is not JSON or lacks the common shape (testGroups, tests, tcId, result).
bool loadWycheproof(const std::string& path, WycheproofFile& out, std::string* error);

// vectorsDir() + "/wycheproof/" + name.
std::string wycheproofPath(const std::string& name);

}  // namespace zvtest
