// JSON paths (lookup, creation, removal, errors) and the emitter's compact
// and indented forms.

#include <gtest/gtest.h>

#include <string>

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

_zvJsonBase* nav(ParsedJson& p, const char* path, bool create, zavora::LogBase& log, int mode = 0,
                 int32_t i = 0) {
    return p.top()->navigatePath(path, '.', create, 0, mode, i, 0, 0, log);
}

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
    EXPECT_EQ(p.emit(false, true),
              "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    1,\r\n    2\r\n  ],\r\n  \"c\": {}\r\n}\r\n");
    EXPECT_EQ(p.emit(false, false),
              "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}\n");
}

TEST(JsonEmit, EmptyContainersInBothForms) {
    ParsedJson p("{\"e\":[],\"o\":{\"x\":[{}]}}");
    EXPECT_EQ(p.emit(), "{\"e\":[],\"o\":{\"x\":[{}]}}");
    EXPECT_EQ(p.emit(false, false),
              "{\n  \"e\": [\n  ],\n  \"o\": {\n    \"x\": [\n      {}\n    ]\n  }\n}\n");
}

TEST(JsonEmit, ObjectWithoutListStaysBracesButClearedObjectOpensALine) {
    ParsedJson p("");
    EXPECT_EQ(p.emit(false, true), "{}");
    ASSERT_TRUE(p.top()->clearMembers());
    EXPECT_EQ(p.emit(false, true), "{\r\n}\r\n");
    EXPECT_EQ(p.emit(true, true), "{}");
}

TEST(JsonEmit, OmitEmptyDropsEmptyMembersAndLeavesValidJson) {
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
    ParsedJson p(
        "{\"count\":\"{$i.n}\",\"msg\":\"hi {$who}!\",\"flag\":\"{$b.b}\","
        "\"gone\":\"{$missing}\",\"plain\":\"x\",\"lit\":7}");
    zavora::_zvHashMap* vars = zavora::_zvHashMap::createNew(101);
    ASSERT_NE(vars, nullptr);
    ASSERT_TRUE(vars->insertString("n", "5"));
    ASSERT_TRUE(vars->insertString("who", "A\"B"));
    ASSERT_TRUE(vars->insertString("b", "true"));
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
    zavora::ZavoraObject::deleteObject(vars);
}

TEST(JsonEmit, MemberWithoutValueFailsAndCutsItsText) {
    ParsedJson p("{\"a\":1,\"b\":");
    StringBuffer out;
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
        RecordingLog log;
        EXPECT_EQ(nav(p, c.path, false, log), nullptr) << c.path;
        EXPECT_EQ(log.text(), c.log) << c.path;
    }
}

TEST(JsonPath, CreatesMissingSteps) {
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
    ASSERT_NE(p.top()->navigatePath("arr", '.', true, 1, 0, 0, 0, 0, log), nullptr);
    ASSERT_NE(p.top()->navigatePath("obj", '.', true, 2, 0, 0, 0, 0, log), nullptr);
    EXPECT_EQ(p.top()->navigatePath("gone", '.', false, 0, 2, 0, 0, 0, log), nullptr);
    EXPECT_EQ(p.emit(), "{\"keep\":1,\"arr\":[],\"obj\":{}}");
}

TEST(JsonValue, RefusesAValueWhoseMarkIsWrong) {
    ParsedJson p("{\"a\":\"b\"}");
    _zvJsonValue* v = p.top()->getMember(0)->m_value;
    v->m_valueMark = 0;
    StringBuffer out;
    EXPECT_FALSE(v->getValueText(out));
    EXPECT_FALSE(v->setValueTextN("x", 1, true));
    EXPECT_FALSE(v->ensureArray());
    v->m_valueMark = _zvJsonValue::kValueMark;
}

}  // namespace
