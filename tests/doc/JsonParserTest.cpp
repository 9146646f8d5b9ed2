// The lenient JSON scanner: what it builds from well-formed, malformed and
// hostile texts, and how it stores texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "doc/JsonTestUtil.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonValue.h"

using zavora::_zvJsonMember;
using zavora::_zvJsonValue;
using zvtest::ParsedJson;

namespace {

struct ParseCase {
    const char* input;
    const char* compact;  // the tree written back compact
};

// Each case runs in range mode and in copy mode; both must build the same tree.
const ParseCase kCases[] = {
    {"", "{}"},
    {"no brace here", "{}"},
    {"{}", "{}"},
    {"{\"a\":1} trailing text", "{\"a\":1}"},
    {"[{\"a\":1},{\"b\":2}]", "{\"a\":1}"},
    {"{\"a\":1,,\"b\":2 junk ,\"c\":3}", "{\"a\":1,\"b\":2,\"c\":3}"},
    {"{\"a\" \"b\":1}", "{\"a\":1}"},
    {"{\"a\":\"x\\\"y\"}", "{\"a\":\"x\\\"y\"}"},
    {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    {"{\"a\":[1,2}", "{\"a\":[1,2]}"},
    {"{\"a\":tru,\"b\":01,\"c\":0x1F}", "{\"a\":tru,\"b\":01,\"c\":0x1F}"},
    {"{\"a\":,\"b\":1}", "{\"a\":,\"b\":1}"},
    {"{ \"a\" : [ 1 , \"x\" , [ ] , { } , {\"b\":null} ] }",
     "{\"a\":[1,\"x\",[],{},{\"b\":null}]}"},
    {"{\t\"a\"\r\n:\n 1 }", "{\"a\":1}"},
    {"{\"\":\"\"}", "{\"\":\"\"}"},
    {"{\"s\":\"line\nbreak\ttab\"}", "{\"s\":\"line\nbreak\ttab\"}"},
    {"{\"a\":{\"b\":{}},\"c\":[[[]]]}", "{\"a\":{\"b\":{}},\"c\":[[[]]]}"},
    {"{\"a\":[1,2]]]]}", "{\"a\":[1,2]}"},
    {"{\"a\\\\\":1}", "{\"a\\\\\":1}"},
    {"{\"a\":\"b\"}}}}", "{\"a\":\"b\"}"},
    {"{\"a\":1 \"b\":2}", "{\"a\":1,\"b\":2}"},
};

TEST(ParseJsonDoc, BuildsTheTreeOfEachCaseInBothModes) {
    for (const ParseCase& c : kCases) {
        for (bool copyMode : {false, true}) {
            ParsedJson p(c.input, copyMode);
            EXPECT_TRUE(p.ok) << c.input;
            EXPECT_EQ(p.emit(), c.compact) << c.input << (copyMode ? " (copy)" : " (range)");
        }
    }
}

TEST(ParseJsonDoc, EmptyInputOrNoBraceLeavesTopObjectWithoutMemberList) {
    for (const char* input : {"", "   ", "[1,2]", "\"text\""}) {
        ParsedJson p(input);
        ASSERT_TRUE(p.ok);
        ASSERT_NE(p.top(), nullptr);
        EXPECT_EQ(p.top()->m_members, nullptr) << input;
    }
}

TEST(ParseJsonDoc, TextCutOffInsideValueLeavesMemberWithoutValue) {
    for (const char* input : {"{\"a\":\"abc", "{\"a\":12", "{\"a\":", "{\"a\"", "{\"a\":\"x\\"}) {
        for (bool copyMode : {false, true}) {
            ParsedJson p(input, copyMode);
            EXPECT_TRUE(p.ok) << input;
            ASSERT_EQ(p.top()->getNumMembers(), 1) << input;
            EXPECT_EQ(p.top()->getMember(0)->m_value, nullptr) << input;
            // The emitter refuses an incomplete tree and leaves nothing behind.
            EXPECT_EQ(p.emit(), "<fail>") << input;
        }
    }
}

TEST(ParseJsonDoc, NameCutOffIsNotStored) {
    for (const char* input : {"{\"ab", "{\"a\\", "{\"a\":1,\"b"}) {
        ParsedJson p(input);
        EXPECT_TRUE(p.ok);
        int32_t expected = std::string(input).find(":1") != std::string::npos ? 1 : 0;
        EXPECT_EQ(p.top()->getNumMembers(), expected) << input;
    }
}

TEST(ParseJsonDoc, UnclosedContainersKeepTheirContents) {
    ParsedJson p("{\"a\":[1,{\"b\":[true,\"s\"");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.emit(), "{\"a\":[1,{\"b\":[true,\"s\"]}]}");
}

// A bare literal runs up to whitespace, ',', ']' or '}', however long it is
// and wherever the end falls; other control bytes belong to it.
TEST(ParseJsonDoc, BareLiteralEndsAtWhitespaceOrAClosingByte) {
    const std::string digits = "-12345678901234567890.123456789e+300";  // 36 bytes
    struct Case {
        std::string literal;
        std::string after;  // what follows it, up to the end of the text
    };
    const Case cases[] = {
        {digits, "}"},
        {digits, ",\"b\":1}"},
        {digits, " }"},
        {digits, "\t}"},
        {digits, "\r\n}"},
        {digits.substr(0, 15), "}"},
        {digits.substr(0, 16), "}"},
        {digits.substr(0, 17), "}"},
        {digits.substr(0, 20) + std::string(1, '\x01') + digits.substr(20), "}"},
        {std::string(1, '\x1f') + digits + std::string(1, '\x0b') + "x", " }"},
        {digits + "\xc3\xa9" + digits, "]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal + c.after);
        for (bool copyMode : {false, true}) {
            ParsedJson p("{\"a\":" + c.literal + c.after, copyMode);
            ASSERT_GE(p.top()->getNumMembers(), 1);
            _zvJsonValue* v = p.top()->getMember(0)->m_value;
            ASSERT_NE(v, nullptr);
            zavora::StringBuffer out;
            ASSERT_TRUE(v->getValueText(out));
            EXPECT_EQ(std::string(out.getString(), out.getSize()), c.literal);
            EXPECT_EQ(v->m_quoted, 0);
        }
    }
    // No terminator before the end of the text: the member keeps no value.
    ParsedJson cut("{\"a\":" + digits + digits);
    ASSERT_EQ(cut.top()->getNumMembers(), 1);
    EXPECT_EQ(cut.top()->getMember(0)->m_value, nullptr);
}

TEST(ParseJsonDoc, StoresRangesInRangeModeAndCopiesInCopyMode) {
    const std::string name15(15, 'n');
    const std::string name16(16, 'm');
    const std::string text = "{\"" + name15 + "\":\"" + std::string(15, 'v') + "\",\"" + name16 +
                             "\":\"" + std::string(16, 'w') + "\",\"\":\"\"}";
    struct Expect {
        bool copyMode;
        uint8_t short15;
        uint8_t long16;
    };
    for (Expect e : {Expect{false, zavora::kJsonTextRange, zavora::kJsonTextRange},
                     Expect{true, zavora::kJsonTextInline, zavora::kJsonTextHeap}}) {
        ParsedJson p(text, e.copyMode);
        ASSERT_EQ(p.top()->getNumMembers(), 3);
        _zvJsonMember* m0 = p.top()->getMember(0);
        _zvJsonMember* m1 = p.top()->getMember(1);
        _zvJsonMember* m2 = p.top()->getMember(2);
        EXPECT_EQ(m0->m_nameStorage, e.short15);
        EXPECT_EQ(m0->m_value->m_valueKind, e.short15);
        EXPECT_EQ(m1->m_nameStorage, e.long16);
        EXPECT_EQ(m1->m_value->m_valueKind, e.long16);
        // Empty texts stay empty inline in both modes.
        EXPECT_EQ(m2->m_nameStorage, zavora::kJsonTextInline);
        EXPECT_EQ(m2->m_value->m_valueKind, zavora::kJsonTextInline);
        EXPECT_EQ(m1->m_value->m_quoted, 1);
        EXPECT_EQ(p.emit(), text);
    }
}

TEST(ParseJsonDoc, TakeFlagMovesTheInputIntoTheDocument) {
    zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
    zavora::DataBuffer input;
    ASSERT_TRUE(input.appendStr("{\"k\":\"v\"}"));
    const uint8_t* block = input.getData();
    zavora::LogNull log;
    ASSERT_TRUE(zavora::parseJsonDoc(doc, input, true, nullptr, log));
    EXPECT_EQ(input.getSize(), 0u);
    EXPECT_EQ(doc->m_text.getData(), block);
    EXPECT_EQ(doc->m_top->getNumMembers(), 1);
    zavora::_zvJsonBase::deleteObject(doc);
}

TEST(ParseJsonDoc, ObjectInsideArrayIsStoredAsTheObjectItself) {
    ParsedJson p("{\"a\":[{\"b\":1},\"s\",[2]]}");
    _zvJsonValue* arr = p.top()->getMember(0)->m_value;
    ASSERT_TRUE(arr->isArray());
    ASSERT_EQ(arr->getElements()->getSize(), 3);
    auto* e0 = static_cast<zavora::_zvJsonBase*>(arr->getElements()->elementAt(0));
    auto* e1 = static_cast<zavora::_zvJsonBase*>(arr->getElements()->elementAt(1));
    auto* e2 = static_cast<zavora::_zvJsonBase*>(arr->getElements()->elementAt(2));
    EXPECT_EQ(e0->m_kind, zavora::kJsonNodeObject);
    EXPECT_EQ(e1->m_kind, zavora::kJsonNodeValue);
    EXPECT_EQ(static_cast<_zvJsonValue*>(e1)->m_quoted, 1);
    EXPECT_TRUE(static_cast<_zvJsonValue*>(e2)->isArray());
}

// 100,000 levels of objects and of arrays parse, write and are destroyed
// without recursion (a recursive walk would exhaust the stack under ASan).
TEST(ParseJsonDoc, HundredThousandLevelsParseEmitAndDestroy) {
    const int kDepth = 100000;
    std::string objects;
    for (int i = 0; i < kDepth; ++i) {
        objects += "{\"a\":";
    }
    objects += "{\"a\":1}";
    objects.append(kDepth, '}');
    std::string arrays =
        "{\"a\":" + std::string(kDepth, '[') + "\"x\"" + std::string(kDepth, ']') + "}";
    std::string mixed = "{\"a\":";
    for (int i = 0; i < kDepth / 2; ++i) {
        mixed += "[{\"b\":";
    }
    mixed += "null";
    for (int i = 0; i < kDepth / 2; ++i) {
        mixed += "}]";
    }
    mixed += "}";
    for (const std::string* text : {&objects, &arrays, &mixed}) {
        for (bool copyMode : {false, true}) {
            ParsedJson p(*text, copyMode);
            ASSERT_TRUE(p.ok);
            EXPECT_TRUE(p.emit() == *text);
        }
    }
    // Reading a deep array value writes it with the same iterative emitter.
    ParsedJson p(arrays);
    zavora::StringBuffer out;
    ASSERT_TRUE(p.top()->getMember(0)->m_value->getValueText(out));
    EXPECT_EQ(out.getSize(), 2u * kDepth + 3);
}

// Large documents alive side by side and one after another: the memory of
// a document that is gone serves the next one, and no two live documents
// share any (each still writes back its own text).
TEST(ParseJsonDoc, LargeDocumentsInTurnKeepTheirOwnTrees) {
    auto make = [](const char* tag, int n) {
        std::string t = "{\"" + std::string(tag) + "\":[";
        for (int i = 0; i < n; ++i) {
            t += (i == 0 ? "" : ",") + std::string("{\"id\":") + std::to_string(i) +
                 ",\"name\":\"" + tag + std::to_string(i) + "\",\"v\":[1.5,null,true]}";
        }
        return t + "]}";
    };
    const std::string a = make("a", 20000);
    const std::string b = make("b", 15000);
    const std::string c = make("c", 25000);
    auto* first = new ParsedJson(a);
    ParsedJson second(b);
    ASSERT_TRUE(first->ok && second.ok);
    EXPECT_TRUE(first->emit() == a);
    delete first;
    ParsedJson third(c);
    ParsedJson fourth(a, true);
    ASSERT_TRUE(third.ok && fourth.ok);
    EXPECT_TRUE(second.emit() == b);
    EXPECT_TRUE(third.emit() == c);
    EXPECT_TRUE(fourth.emit() == a);
}

// A document's end frees what its nodes hold outside its own allocator: heap
// copies of long names and texts, member and element lists grown past the
// slots they were parsed with, and nodes made outside any document. The leak
// checker of the sanitizer builds sees anything left behind.
TEST(ParseJsonDoc, DocumentEndFreesWhatNodesHoldOutsideItsAllocator) {
    const std::string longText(40, 'x');
    for (bool copyMode : {false, true}) {
        SCOPED_TRACE(copyMode ? "copy mode" : "range mode");
        auto* p =
            new ParsedJson("{\"" + longText + "\":\"" + longText + "\",\"arr\":[1,2]}", copyMode);
        ASSERT_TRUE(p->ok);
        _zvJsonValue* arr = p->top()->getMember(1)->m_value;
        ASSERT_TRUE(arr != nullptr && arr->isArray());
        std::string want = "{\"" + longText + "\":\"" + longText + "\",\"arr\":[1,2";
        for (int i = 0; i < 40; ++i) {
            // Outside any document, with a heap text.
            _zvJsonValue* loose = _zvJsonValue::createNew(nullptr, true);
            ASSERT_NE(loose, nullptr);
            ASSERT_TRUE(loose->setValueTextN(longText.data(), 40, true));
            ASSERT_TRUE(arr->addAt(-1, loose));
            want += ",\"" + longText + "\"";
        }
        want += "]";
        for (int i = 0; i < 40; ++i) {
            _zvJsonMember* member = _zvJsonMember::createNew(p->doc);
            ASSERT_NE(member, nullptr);
            const std::string name = longText + std::to_string(i);
            ASSERT_TRUE(member->setNameN(name.data(), static_cast<uint32_t>(name.size())));
            _zvJsonValue* value = _zvJsonValue::createNew(p->doc, false);
            ASSERT_NE(value, nullptr);
            ASSERT_TRUE(value->setValueTextN("true", 4, false));
            member->setValue(value);
            ASSERT_TRUE(p->top()->appendMember(member));
            want += ",\"" + name + "\":true";
        }
        want += "}";
        EXPECT_EQ(p->emit(), want);
        delete p;
    }
}

// The scanner passes the white space and commas between items sixteen bytes
// at a time: runs of every length across two blocks, between members, after
// a ':' and between elements, in both modes, and cut by the end of the text.
TEST(ParseJsonDoc, RunsBetweenItemsAcrossTheSearchBlocks) {
    for (size_t len = 0; len <= 40; ++len) {
        const std::string ws(len, ' ');
        const std::string mixed = std::string(len, '\n') + "\t\r " + ws;
        const std::string commas = ws + std::string(len, ',') + "\n" + ws;
        const std::string name(len, 'n');
        const std::string text = "{" + mixed + "\"" + name + "\"" + ws + ":" + mixed + "[" +
                                 commas + "1" + commas + "\"x\"" + commas + "[]" + commas + "]" +
                                 commas + "\"b\":" + ws + "{" + mixed + "}" + mixed + "}";
        const std::string want = "{\"" + name + "\":[1,\"x\",[]],\"b\":{}}";
        for (bool copyMode : {false, true}) {
            ParsedJson p(text, copyMode);
            EXPECT_TRUE(p.ok) << len;
            EXPECT_EQ(p.emit(), want) << len << (copyMode ? " (copy)" : " (range)");
        }
        // Cut after the run: the member stays without a value.
        ParsedJson cut("{\"" + name + "\":" + mixed);
        ASSERT_EQ(cut.top()->getNumMembers(), 1) << len;
        EXPECT_EQ(cut.top()->getMember(0)->m_value, nullptr) << len;
    }
}

// Lists longer than the allocator's blocks (members and elements past 32)
// are parsed into slots of the document's own; edits then move them to the
// heap or shorten them in place, and the document's end frees whatever they
// hold (the leak checker of the sanitizer builds sees anything left).
TEST(ParseJsonDoc, LongParsedListsEditAndRelease) {
    for (int n : {31, 32, 33, 40, 1000}) {
        std::string members;
        std::string elements;
        for (int i = 0; i < n; ++i) {
            members += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
            elements += (i == 0 ? "" : ",") + std::to_string(i);
        }
        const std::string text = "{" + members + ",\"arr\":[" + elements + "]}";
        for (int edit = 0; edit < 3; ++edit) {
            ParsedJson p(text);
            ASSERT_TRUE(p.ok) << n;
            ASSERT_EQ(p.top()->getNumMembers(), n + 1) << n;
            _zvJsonValue* arr = p.top()->getMember(n)->m_value;
            ASSERT_TRUE(arr != nullptr && arr->isArray());
            ASSERT_EQ(arr->getElements()->getSize(), n);
            std::string want = text;
            if (edit == 1) {
                // Grown by one: the slots move to the heap.
                _zvJsonValue* v = _zvJsonValue::createNew(p.doc, false);
                ASSERT_TRUE(v != nullptr && v->setValueTextN("7", 1, false));
                ASSERT_TRUE(arr->addAt(0, v));
                want = "{" + members + ",\"arr\":[7," + elements + "]}";
            } else if (edit == 2) {
                // Shortened where they are.
                zavora::_zvJsonBase::deleteObject(arr->getElements()->removeAt(0));
                want = "{" + members + ",\"arr\":[" + elements.substr(2) + "]}";
            }
            EXPECT_EQ(p.emit(), want) << n << " edit " << edit;
        }
    }
}

// Each way a node of a parsed document comes to hold something outside the
// document's allocator, on its own (the document's end walks its tree then,
// and frees it; the leak checker of the sanitizer builds sees anything left).
TEST(ParseJsonDoc, EachOutsidePartIsFreedWithTheDocument) {
    const std::string longText(40, 'x');
    const std::string text = "{\"a\":\"v\",\"arr\":[1,2]}";
    ParsedJson other("{\"o\":[3]}");
    ASSERT_TRUE(other.ok);
    for (int way = 0; way < 6; ++way) {
        SCOPED_TRACE(way);
        ParsedJson p(text);
        ASSERT_TRUE(p.ok);
        _zvJsonMember* a = p.top()->getMember(0);
        _zvJsonValue* arr = p.top()->getMember(1)->m_value;
        std::string want;
        switch (way) {
            case 0:  // a long text
                ASSERT_TRUE(a->m_value->setValueTextN(longText.data(), 40, true));
                want = "{\"a\":\"" + longText + "\",\"arr\":[1,2]}";
                break;
            case 1:  // a long name
                ASSERT_TRUE(a->setNameN(longText.data(), 40));
                want = "{\"" + longText + "\":\"v\",\"arr\":[1,2]}";
                break;
            case 2: {  // an element made outside any document
                _zvJsonValue* loose = _zvJsonValue::createNew(nullptr, false);
                ASSERT_TRUE(loose != nullptr && loose->setValueTextN("9", 1, false));
                ASSERT_TRUE(arr->addAt(-1, loose));
                want = "{\"a\":\"v\",\"arr\":[1,2,9]}";
                break;
            }
            case 3: {  // a member's value made outside any document
                _zvJsonValue* loose = _zvJsonValue::createNew(nullptr, true);
                ASSERT_TRUE(loose != nullptr && loose->setValueTextN("w", 1, true));
                a->setValue(loose);
                want = "{\"a\":\"w\",\"arr\":[1,2]}";
                break;
            }
            case 4: {  // a list grown past its parsed slots, one at a time
                for (int i = 0; i < 40; ++i) {
                    _zvJsonValue* v = _zvJsonValue::createNew(p.doc, false);
                    ASSERT_TRUE(v != nullptr && v->setValueTextN("0", 1, false));
                    ASSERT_TRUE(arr->addAt(-1, v));
                }
                want = "{\"a\":\"v\",\"arr\":[1,2";
                for (int i = 0; i < 40; ++i) {
                    want += ",0";
                }
                want += "]}";
                break;
            }
            default: {  // a node of another document
                _zvJsonMember* moved = other.top()->getMember(0);
                _zvJsonValue* element =
                    moved->m_value->getElements()->getSize() > 0
                        ? static_cast<_zvJsonValue*>(moved->m_value->getElements()->removeAt(0))
                        : nullptr;
                ASSERT_NE(element, nullptr);
                // Its text lives in the other document: made a copy first.
                ASSERT_TRUE(element->setValueTextN("3", 1, false));
                ASSERT_TRUE(arr->addAt(-1, element));
                want = "{\"a\":\"v\",\"arr\":[1,2,3]}";
                break;
            }
        }
        EXPECT_EQ(p.emit(), want);
    }
    EXPECT_EQ(other.emit(), "{\"o\":[]}");
}

// A text handed over with the take flag, held by the document: what the
// document keeps of it (only the bytes its nodes refer to), its tree written
// back, and each value read (unescaped) in order.
struct TakenJson {
    explicit TakenJson(const std::string& text) {
        doc = zavora::_zvJsonDoc::createNew();
        zavora::DataBuffer input;
        EXPECT_TRUE(input.append(text.data(), static_cast<uint32_t>(text.size())));
        zavora::LogNull log;
        ok = zavora::parseJsonDoc(doc, input, true, nullptr, log);
        EXPECT_EQ(input.getSize(), 0u);
    }
    ~TakenJson() { zavora::_zvJsonBase::deleteObject(doc); }
    TakenJson(const TakenJson&) = delete;
    TakenJson& operator=(const TakenJson&) = delete;

    std::string emit() const {
        zavora::StringBuffer out;
        zavora::_zvJsonEmitParams params;
        return doc->m_top->emitObject(out, params) ? std::string(out.getString(), out.getSize())
                                                   : "<fail>";
    }
    std::string value(int32_t member) const {
        zavora::StringBuffer out;
        _zvJsonValue* v = doc->m_top->getMember(member)->m_value;
        return v != nullptr && v->getValueText(out) ? std::string(out.getString(), out.getSize())
                                                    : "<fail>";
    }

    zavora::_zvJsonDoc* doc = nullptr;
    bool ok = false;
};

// A document that takes over its text keeps only the bytes its names and
// values refer to, moved down to the front of the text as the scan reads
// them: strings with escapes of every length, right after one another and
// after long runs of white space (the two ways the bytes move), read back
// and written back as they were; in a large text, short texts that repeat
// share their bytes, and a value changed afterwards changes alone.
TEST(ParseJsonDoc, TakenTextKeepsOnlyWhatTheNodesReferTo) {
    for (size_t pad : {0u, 1u, 15u, 16u, 17u, 40u, 70000u}) {
        std::string text = "{";
        std::string compact = "{";
        std::vector<std::string> readBack;
        for (size_t len = 0; len <= 40; ++len) {
            // len bytes of text, a backslash escape at each place in turn.
            std::string s(len, 'a' + static_cast<char>(len % 26));
            std::string r = s;
            if (len >= 2) {
                s.replace(len / 2, 2, "\\\"");
                r.replace(len / 2, 2, "\"");
            }
            const std::string name = "k" + std::to_string(len);
            const std::string gap(len % 2 == 0 ? pad : 0, ' ');
            text += (len == 0 ? "" : ",") + gap + "\"" + name + "\":" + gap + "\"" + s + "\"";
            compact += (len == 0 ? "" : ",") + std::string("\"") + name + "\":\"" + s + "\"";
            readBack.push_back(r);
        }
        // Repeated names and literals, for the sharing of a large text.
        for (int i = 0; i < 200; ++i) {
            text += ",\"id\":null,\"v\":[true,1.5]";
            compact += ",\"id\":null,\"v\":[true,1.5]";
        }
        text += "\n}";
        compact += "}";
        TakenJson p(text);
        ASSERT_TRUE(p.ok) << pad;
        EXPECT_EQ(p.emit(), compact) << pad;
        for (size_t len = 0; len <= 40; ++len) {
            EXPECT_EQ(p.value(static_cast<int32_t>(len)), readBack[len]) << pad << " " << len;
        }
        // Less than the names and values themselves add up to.
        EXPECT_LT(p.doc->m_text.getSize(), compact.size()) << pad;
        _zvJsonValue* first = p.doc->m_top->getMember(41)->m_value;
        ASSERT_TRUE(first->setValueTextN("0", 1, false));
        std::string changed = compact;
        changed.replace(changed.find("\"id\":null"), 9, "\"id\":0");
        EXPECT_EQ(p.emit(), changed) << pad;
    }
}

// A text the caller only lends is read where it lies and never written.
TEST(ParseJsonDoc, TakenBorrowedTextIsLeftAsItWas) {
    const std::string text = "{ \"a\" : \"x\\\"y\" ,  \"b\" : [ 1 , 2 ] }";
    std::string block = text;
    zavora::DataBuffer input;
    ASSERT_TRUE(input.borrowData(block.data(), static_cast<uint32_t>(block.size())));
    zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
    zavora::LogNull log;
    ASSERT_TRUE(zavora::parseJsonDoc(doc, input, true, nullptr, log));
    EXPECT_EQ(block, text);
    zavora::StringBuffer out;
    zavora::_zvJsonEmitParams params;
    ASSERT_TRUE(doc->m_top->emitObject(out, params));
    EXPECT_EQ(std::string(out.getString(), out.getSize()), "{\"a\":\"x\\\"y\",\"b\":[1,2]}");
    zavora::_zvJsonBase::deleteObject(doc);
}

TEST(ParseJsonDoc, UnclosedDeepNestingIsKeptAndReleased) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        text += "{\"k\":[";
    }
    ParsedJson p(text);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.top()->getNumMembers(), 1);
}

}  // namespace
