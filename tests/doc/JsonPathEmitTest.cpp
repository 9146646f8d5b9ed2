// JSON paths (lookup, creation, removal, errors) and the emitter's compact
// and indented forms.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "doc/JsonTestUtil.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonValue.h"
#include "support/RecordingLog.h"

using zavora::_zvJsonBase;
using zavora::_zvJsonObject;
using zavora::_zvJsonValue;
using zavora::StringBuffer;
using zvtest::ParsedJson;
using zvtest::RecordingLog;

namespace {

// Runs parsed JSON trees through path navigation, edits and emission, and compares the results
// with exact strings. Each test builds its own ParsedJson, which owns the tree and the input
// block, then reaches nodes through navigatePath (mostly by way of nav) or getMember and reads
// them back through textOf or the emitter. Failures are captured in a RecordingLog, so the wording
// and order of log lines count as behaviour. Nodes of a document die with its ParsedJson, while
// variable maps and arrays made outside a document must be deleted by the test.
_zvJsonBase* nav(ParsedJson& p, const char* path, bool create, zavora::LogBase& log, int mode = 0,
                 int32_t i = 0) {
    return p.top()->navigatePath(path, '.', create, 0, mode, i, 0, 0, log);
}

// Returns a marker text instead of failing, so a wrong node shows up as a readable mismatch in
// EXPECT_EQ. The kind test has to precede the cast, because navigation can also return null or an
// object node.
std::string textOf(_zvJsonBase* node) {
    if (node == nullptr || node->m_kind != zavora::kJsonNodeValue) {
        return "<not a value>";
    }
    StringBuffer out;
    if (!static_cast<_zvJsonValue*>(node)->getValueText(out)) {
        return "<fail>";
    }
    return std::string(out.getString(), out.getSize());
}

TEST(JsonEmit, WritesTheExampleCompactAndIndented) {
    ParsedJson p("{\"a\":1,\"b\":[1,2],\"c\":{}}");
    EXPECT_EQ(p.emit(), "{\"a\":1,\"b\":[1,2],\"c\":{}}");
    // The indented form puts two spaces per level, a space after the colon and a line end after
    // the closing brace; the compact form has none of these.
    EXPECT_EQ(p.emit(false, true),
              "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    1,\r\n    2\r\n  ],\r\n  \"c\": {}\r\n}\r\n");
    EXPECT_EQ(p.emit(false, false),
              "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}\n");
}

TEST(JsonEmit, EmptyContainersInBothForms) {
    ParsedJson p("{\"e\":[],\"o\":{\"x\":[{}]}}");
    EXPECT_EQ(p.emit(), "{\"e\":[],\"o\":{\"x\":[{}]}}");
    // The two empty containers differ when indented: an empty array still breaks the line and
    // closes at its member's level, while an empty object stays "{}".
    EXPECT_EQ(p.emit(false, false),
              "{\n  \"e\": [\n  ],\n  \"o\": {\n    \"x\": [\n      {}\n    ]\n  }\n}\n");
}

TEST(JsonEmit, ObjectWithoutListStaysBracesButClearedObjectOpensALine) {
    // An empty text still yields a top object, which prints as "{}" with no line end. After
    // clearMembers the same empty object prints its braces on two lines; only the compact form
    // hides the difference.
    ParsedJson p("");
    EXPECT_EQ(p.emit(false, true), "{}");
    ASSERT_TRUE(p.top()->clearMembers());
    EXPECT_EQ(p.emit(false, true), "{\r\n}\r\n");
    EXPECT_EQ(p.emit(true, true), "{}");
}

TEST(JsonEmit, OmitEmptyDropsEmptyMembersAndLeavesValidJson) {
    // Empty members stand between "a" and "b" and again at the end, so a comma written for a
    // dropped member would show in both places.
    ParsedJson p("{\"a\":1,\"s\":\"\",\"l\":[],\"o\":{},\"b\":2,\"z\":\"\"}");
    for (bool compact : {true, false}) {
        StringBuffer out;
        zavora::_zvJsonEmitParams params;
        params.compact = compact;
        params.crlf = false;
        params.omitEmpty = true;
        ASSERT_TRUE(p.top()->emitObject(out, params));
        std::string expected = compact ? "{\"a\":1,\"b\":2}" : "{\n  \"a\": 1,\n  \"b\": 2\n}\n";
        EXPECT_EQ(std::string(out.getString()), expected);
    }
}

TEST(JsonEmit, SubstitutesPlaceholdersFromTheVariables) {
    // A string made up of just an "i." or "b." placeholder loses its quotes: "{$i.n}" with n = 5
    // becomes the number 5. The prefix is not part of the name looked up. Other placeholders stay
    // inside the quoted string, and their text is escaped, so A"B is written as A\"B.
    ParsedJson p(
        "{\"count\":\"{$i.n}\",\"msg\":\"hi {$who}!\",\"flag\":\"{$b.b}\","
        "\"gone\":\"{$missing}\",\"plain\":\"x\",\"lit\":7}");
    zavora::_zvHashMap* vars = zavora::_zvHashMap::createNew(101);
    ASSERT_NE(vars, nullptr);
    ASSERT_TRUE(vars->insertString("n", "5"));
    ASSERT_TRUE(vars->insertString("who", "A\"B"));
    ASSERT_TRUE(vars->insertString("b", "true"));
    // "gone" holds text in the tree but becomes empty because its variable is missing. With
    // omitEmpty it is dropped, so emptiness is judged after substitution.
    for (bool omit : {false, true}) {
        StringBuffer out;
        zavora::_zvJsonEmitParams params;
        params.substitute = true;
        params.vars = vars;
        params.omitEmpty = omit;
        ASSERT_TRUE(p.top()->emitObject(out, params));
        std::string expected = std::string("{\"count\":5,\"msg\":\"hi A\\\"B!\",\"flag\":true,") +
                               (omit ? "" : "\"gone\":\"\",") + "\"plain\":\"x\",\"lit\":7}";
        EXPECT_EQ(std::string(out.getString()), expected);
    }
    // The parameters only point at the map, so it has to outlive the last emitObject call.
    zavora::ZavoraObject::deleteObject(vars);
}

// The compact form has a writer of its own that hands unusual trees to the
// general writer; the general one is reached directly through substitution
// with an empty variable map, which changes no text without a placeholder.
// The two must agree byte for byte, and with the expected text.
TEST(JsonEmit, CompactWriterAgreesWithTheGeneralWriter) {
    struct Case {
        // A std::string rather than a char pointer, because some inputs hold zero bytes that would
        // end a C string early.
        std::string input;
        std::string compact;
    };
    // Built by count, since a std::string made from the literal "\0" would be empty.
    const std::string z(1, '\0');
    const Case kCases[] = {
        {"{\"a\":1,\"b\":[1,2],\"c\":{}}", "{\"a\":1,\"b\":[1,2],\"c\":{}}"},
        {"{\"a\":[[],[[]],{},[{}],[{\"b\":[]}]]}", "{\"a\":[[],[[]],{},[{}],[{\"b\":[]}]]}"},
        {"{\"\":\"\",\"e\":,\"s\":\"x\\\"y\"}", "{\"\":\"\",\"e\":,\"s\":\"x\\\"y\"}"},
        // Texts of 15, 16 and 17 bytes, inline or on the heap in copy mode,
        // and texts that end the document text.
        {"{\"abcdefghijklmno\":\"abcdefghijklmnop\",\"q\":\"abcdefghijklmnopq\"}",
         "{\"abcdefghijklmno\":\"abcdefghijklmnop\",\"q\":\"abcdefghijklmnopq\"}"},
        {"{\"k\":[\"v\",1,true", "{\"k\":[\"v\",1]}"},
        // Zero bytes at the end of a text are dropped from the output.
        {"{\"a\":\"x" + z + "\",\"b\":1" + z + ",\"c" + z + "\":2}",
         "{\"a\":\"x\",\"b\":1,\"c\":2}"},
        {"{\"a\":[\"x" + z + "\"]}", "{\"a\":[\"x\"]}"},
    };
    zavora::_zvHashMap* none = zavora::_zvHashMap::createNew(11);
    ASSERT_NE(none, nullptr);
    // The vars argument also selects the writer: null leaves substitution off, and a map turns it
    // on even when it has no entries. The result is taken by size, so a zero byte left in the
    // output would fail the comparison.
    auto emitWith = [](ParsedJson& p, const zavora::_zvHashMap* vars) {
        StringBuffer out;
        zavora::_zvJsonEmitParams params;
        params.substitute = vars != nullptr;
        params.vars = vars;
        if (!p.top()->emitObject(out, params)) {
            return std::string("<fail>");
        }
        return std::string(out.getString(), out.getSize());
    };
    for (const Case& c : kCases) {
        for (bool copyMode : {false, true}) {
            ParsedJson p(c.input, copyMode);
            // This holds for the cut-off input too: the parser accepts it, and the unfinished last
            // item is missing from the tree.
            ASSERT_TRUE(p.ok);
            EXPECT_EQ(emitWith(p, nullptr), c.compact) << c.input << copyMode;
            EXPECT_EQ(emitWith(p, none), c.compact) << c.input << copyMode;
        }
    }
    // Bare texts set through the model whose last byte the general writer
    // treats specially: a line end after an item and a comma before a
    // closing brace are removed.
    const struct {
        const char* text;
        const char* compact;
    } kBare[] = {
        {"1\n", "{\"a\":[1],\"b\":1}"},
        {"2\r", "{\"a\":[1],\"b\":2}"},
        {"x,", "{\"a\":[1],\"b\":x}"},
    };
    for (const auto& b : kBare) {
        // "b" is the last member, so its text lands directly before the closing brace, where a
        // trailing comma or line end matters.
        ParsedJson p("{\"a\":[1],\"b\":0}");
        // The false argument stores the text bare, so "1\n" comes out as 1 and not as a quoted
        // string.
        ASSERT_TRUE(p.top()->getMember(1)->m_value->setValueTextN(
            b.text, static_cast<uint32_t>(std::strlen(b.text)), false));
        EXPECT_EQ(emitWith(p, nullptr), b.compact);
        EXPECT_EQ(emitWith(p, none), b.compact);
    }
    // A value whose mark is wrong makes both refuse, inside an array too.
    ParsedJson p("{\"a\":[1,2],\"b\":3}");
    _zvJsonValue* two =
        static_cast<_zvJsonValue*>(p.top()->getMember(0)->m_value->getElements()->elementAt(1));
    two->m_valueMark = 0;
    EXPECT_EQ(emitWith(p, nullptr), "<fail>");
    EXPECT_EQ(emitWith(p, none), "<fail>");
    // Put back before p is destroyed, so that teardown works on an intact value.
    two->m_valueMark = _zvJsonValue::kValueMark;
    zavora::ZavoraObject::deleteObject(none);
}

TEST(JsonEmit, MemberWithoutValueFailsAndCutsItsText) {
    // The text ends right after the colon, which leaves "b" with no value at all. That differs
    // from "e":, in the writer comparison above, which parses to a member that can be written.
    ParsedJson p("{\"a\":1,\"b\":");
    StringBuffer out;
    // Text already in the buffer shows how far a failed emit cuts back: to the length at entry,
    // dropping the part written for "a" but not the caller's prefix.
    ASSERT_TRUE(out.append("prefix"));
    zavora::_zvJsonEmitParams params;
    EXPECT_FALSE(p.top()->emitObject(out, params));
    EXPECT_STREQ(out.getString(), "prefix");
}

TEST(JsonPath, ReadsValuesByPath) {
    ParsedJson p(
        "{\"a\":{\"b\":\"x\\\"y\\u00e9\",\"n\":-12},\"arr\":[10,[20,21],{\"k\":\"v\"}],"
        "\"a.b\":{\"c\":\"dotted\"},\"t\":true,\"\":{\"e\":\"empty name\"}}");
    RecordingLog log;
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"a.b", "x\"y\xc3\xa9"}, {".a.b", "x\"y\xc3\xa9"}, {"a..b", "x\"y\xc3\xa9"},
        {" a.n", "-12"},         {"arr[0]", "10"},         {"arr[1][1]", "21"},
        {"arr[1]", "[20,21]"},   {"arr[2].k", "v"},        {"arr[ +2 ].k", "v"},
        {"arr[i]", "10"},        {"arr[item]", "10"},      {"\"a.b\".c", "dotted"},
        {"t", "true"},           {"[", nullptr},  // a member with an empty name looked up, then a
                                                  // bad subscript
    };
    for (const Case& c : cases) {
        _zvJsonBase* node = nav(p, c.path, false, log);
        // For this path the call just has to return; its result is left unchecked.
        if (c.text == nullptr) {
            continue;
        }
        EXPECT_EQ(textOf(node), c.text) << c.path;
    }
    // The index variables take part in subscripts.
    EXPECT_EQ(textOf(p.top()->navigatePath("arr[j][k]", '.', false, 0, 0, 0, 1, 1, log)), "21");
    // Get mode returns the object of a member holding one; mode 1 its value.
    _zvJsonBase* obj = nav(p, "a", false, log);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->m_kind, zavora::kJsonNodeObject);
    _zvJsonBase* val = nav(p, "a", false, log, 1);
    ASSERT_NE(val, nullptr);
    EXPECT_EQ(val->m_kind, zavora::kJsonNodeValue);
}

TEST(JsonPath, LogsEachFailure) {
    ParsedJson p("{\"a\":{\"b\":1},\"arr\":[1,2],\"n\":5}");
    // The logged path is often just the part still to be resolved: a.zz.q fails at zz and reports
    // zz.q. On lookup both [*] and [] become index -1 and are out of bounds, whereas creation
    // appends for them. An empty path and a lone dot return null without logging.
    struct Case {
        const char* path;
        const char* log;
    } cases[] = {
        {"zz", "error: JSON member not found.\ndata: memberName = zz\ndata: jsonPath2 = zz"},
        {"a.zz.q", "error: JSON member not found.\ndata: memberName = zz\ndata: jsonPath2 = zz.q"},
        {"n.x",
         "error: Value expected to be an object.\nerror: JSON path syntax error..\n"
         "data: jsonPath2 = n.x"},
        {"n[0]",
         "error: Value expected to be an array.\nerror: JSON path syntax error..\n"
         "data: jsonPath2 = n[0]"},
        {"arr[2]", "error: JSON array index out-of-bounds\ndata: index = 2\ndata: jsonPath = [2]"},
        {"arr[*]", "error: JSON array index out-of-bounds\ndata: index = -1\ndata: jsonPath = [*]"},
        {"arr[]", "error: JSON array index out-of-bounds\ndata: index = -1\ndata: jsonPath = []"},
        {"arr[0", "error: Did not find closing ']' in JSON path.\ndata: jsonPath = [0"},
        {"arr[0]x",
         "error: Expected a '.' or '[' char.\nerror: JSON path syntax error (1).\n"
         "data: jsonPath = [0]x"},
        {"arr[0].k",
         "error: JSON path error: expected an object.\nerror: Expected a '.' or '[' char.\n"
         "error: JSON path syntax error (1).\ndata: jsonPath = [0].k"},
        {"\"a\"x",
         "error: Expected a '.' or '[' char.\nerror: JSON path syntax error (2).\n"
         "data: jsonPath2 = \"a\"x"},
        {"", ""},
        {".", ""},
    };
    for (const Case& c : cases) {
        // A new log for each case, so that each text holds one failure. The tree can be shared
        // because these lookups create nothing.
        RecordingLog log;
        EXPECT_EQ(nav(p, c.path, false, log), nullptr) << c.path;
        EXPECT_EQ(log.text(), c.log) << c.path;
    }
}

TEST(JsonPath, CreatesMissingSteps) {
    // A new last step becomes an empty string, and a new step before it takes the kind the next
    // one needs: in x[0].y, x becomes an array and its element an object. An index past the end
    // appends a single item without padding, so a[7] on [1,2] gives three items. In "m[" the array
    // is kept although the subscript is never closed.
    struct Case {
        const char* input;
        const char* path;
        const char* result;
    } cases[] = {
        {"{}", "a.b", "{\"a\":{\"b\":\"\"}}"},
        {"{\"a\":[1,2]}", "a[2]", "{\"a\":[1,2,\"\"]}"},
        {"{\"a\":[1,2]}", "a[7]", "{\"a\":[1,2,\"\"]}"},
        {"{\"a\":[1,2,3,4]}", "a[2]", "{\"a\":[1,2,3,4]}"},
        {"{\"a\":[1]}", "a[*]", "{\"a\":[1,\"\"]}"},
        {"{\"a\":[1]}", "a[]", "{\"a\":[1,\"\"]}"},
        {"{}", "x[0].y", "{\"x\":[{\"y\":\"\"}]}"},
        {"{}", "x[0][0]", "{\"x\":[[\"\"]]}"},
        {"{}", "m[", "{\"m\":[]}"},
    };
    for (const Case& c : cases) {
        ParsedJson p(c.input);
        RecordingLog log;
        (void)nav(p, c.path, true, log);
        EXPECT_EQ(p.emit(), c.result) << c.path;
    }
    // The element asked for exists: it is returned, nothing is added.
    ParsedJson p("{\"a\":[1,2,3,4]}");
    RecordingLog log;
    EXPECT_EQ(textOf(nav(p, "a[2]", true, log)), "3");
}

TEST(JsonPath, CreateKindsAndRemoval) {
    ParsedJson p("{\"keep\":1,\"gone\":{\"x\":1}}");
    RecordingLog log;
    // The argument after the create flag picks what a new last step holds: 1 an empty array, 2 an
    // empty object, and 0, as nav passes, an empty string.
    ASSERT_NE(p.top()->navigatePath("arr", '.', true, 1, 0, 0, 0, 0, log), nullptr);
    ASSERT_NE(p.top()->navigatePath("obj", '.', true, 2, 0, 0, 0, 0, log), nullptr);
    // Mode 2 removes the member and returns null even when it succeeds, so only the emitted text
    // proves the removal.
    EXPECT_EQ(p.top()->navigatePath("gone", '.', false, 0, 2, 0, 0, 0, log), nullptr);
    EXPECT_EQ(p.emit(), "{\"keep\":1,\"arr\":[],\"obj\":{}}");
}

// Element lists start in the document's allocator and move to the heap as
// they grow; arrays made outside any document use the heap from the start.
// Either way insertion keeps the order a plain vector would have.
TEST(JsonValue, AddAtInsertsAtTheIndexOrAppendsAsTheListGrows) {
    for (bool inDocument : {true, false}) {
        SCOPED_TRACE(inDocument ? "in a document" : "outside any document");
        ParsedJson p("{\"a\":[]}");
        _zvJsonValue* arr = inDocument ? p.top()->getMember(0)->m_value
                                       : _zvJsonValue::createArray(nullptr);
        ASSERT_NE(arr, nullptr);
        std::vector<int> model;
        for (int i = 0; i < 100; ++i) {
            // Cycles through front, append and middle. The list holds i items at this point, so i
            // / 2 falls inside it: i = 5 inserts at 2 among five items.
            const int32_t index = i % 3 == 0 ? 0 : (i % 3 == 1 ? -1 : i / 2);
            _zvJsonValue* v = _zvJsonValue::createNew(inDocument ? p.doc : nullptr, false);
            ASSERT_NE(v, nullptr);
            const std::string text = std::to_string(i);
            ASSERT_TRUE(v->setValueTextN(text.data(), static_cast<uint32_t>(text.size()), false));
            // The array takes v over on success, which is why the test never deletes the values
            // itself.
            ASSERT_TRUE(arr->addAt(index, v));
            // Mirrors addAt: a negative index or one at or past the end appends. The first round
            // relies on this, with index 0 into an empty list.
            if (index < 0 || index >= static_cast<int32_t>(model.size())) {
                model.push_back(i);
            } else {
                model.insert(model.begin() + index, i);
            }
        }
        std::string want = "[";
        for (size_t i = 0; i < model.size(); ++i) {
            want += (i == 0 ? "" : ",") + std::to_string(model[i]);
        }
        want += "]";
        StringBuffer out;
        ASSERT_TRUE(arr->getValueText(out));
        EXPECT_EQ(std::string(out.getString(), out.getSize()), want);
        EXPECT_FALSE(arr->addAt(0, nullptr));
        // An array in the document goes away with p; the other has no document to free it.
        if (!inDocument) {
            _zvJsonBase::deleteObject(arr);
        }
    }
}

// Members added past the allocator's slots and removed from the middle.
TEST(JsonPath, RemovalKeepsTheOtherMembersInOrder) {
    ParsedJson p("{}");
    RecordingLog log;
    std::vector<std::string> model;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "m" + std::to_string(i);
        ASSERT_NE(nav(p, name.c_str(), true, log), nullptr);
        model.push_back(name);
    }
    // Going down from 39 in steps of 3 keeps each name's number equal to its position in the
    // model, since earlier removals were all at higher positions. It takes out 14 of the 40
    // members, the first and last among them.
    for (int i = 39; i >= 0; i -= 3) {
        const std::string name = "m" + std::to_string(i);
        EXPECT_EQ(nav(p, name.c_str(), false, log, 2), nullptr);
        model.erase(model.begin() + i);
    }
    std::string want = "{";
    for (size_t i = 0; i < model.size(); ++i) {
        want += (i == 0 ? "\"" : ",\"") + model[i] + "\":\"\"";
    }
    want += "}";
    EXPECT_EQ(p.emit(), want);
    // The count is checked apart from the text, so a removal that left it stale would be noticed.
    EXPECT_EQ(p.top()->getNumMembers(), static_cast<int32_t>(model.size()));
}

TEST(JsonValue, RefusesAValueWhoseMarkIsWrong) {
    ParsedJson p("{\"a\":\"b\"}");
    _zvJsonValue* v = p.top()->getMember(0)->m_value;
    // One wrong mark must stop reading, writing and conversion to an array alike, each by
    // returning false. It is restored at the end, before p tears the tree down.
    v->m_valueMark = 0;
    StringBuffer out;
    EXPECT_FALSE(v->getValueText(out));
    EXPECT_FALSE(v->setValueTextN("x", 1, true));
    EXPECT_FALSE(v->ensureArray());
    v->m_valueMark = _zvJsonValue::kValueMark;
}

}  // namespace
