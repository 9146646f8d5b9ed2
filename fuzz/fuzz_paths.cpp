// Fuzz target: the path languages over fixed documents. The first byte picks
// the JSON paths (dotted names with [n] subscripts: looked up, read, then
// written with creation and read back, also after the document is written
// and parsed again) or the XML paths ("|"-separated steps, searches,
// indexes, return commands). The XML form of ASN.1 read back is the asn1
// target's.
//
// Checked: a value stored at a JSON path reads back from that path, before
// and after the document goes through its text.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"

namespace {

constexpr const char* kJson =
    "{\"a\":{\"b\":[1,{\"c\":\"x\"},[true,null]],\"d\":\"e\\u00e9\"},\"f\":[],\"g.h\":2,"
    "\"\":{\"\":3},\"n\":-1.5e3}";
constexpr const char* kXml =
    "<?xml version=\"1.0\"?><r a=\"1\"><b id=\"x\">t<c>1</c><c k=\"v\">2</c></b>"
    "<ns:d xmlns:ns=\"u\"><e/><e>3</e></ns:d><f><![CDATA[<g>]]></f></r>";

void jsonPath(const char* path, zavora::LogBase& log) {
    zavora::ClsJsonObject* json = zavora::ClsJsonObject::createNew();
    if (json == nullptr) {
        return;
    }
    zavora::DataBuffer text;
    (void)text.appendStr(kJson);
    if (json->loadJsonDb(text, log)) {
        zavora::StringBuffer out;
        (void)json->hasPath(path, log);
        (void)json->getStringAtPath(path, out, log);
        if (json->updateAtPath(path, "fuzz value", true, true, log) && json->hasPath(path, log)) {
            ZV_FUZZ_CHECK(json->getStringAtPath(path, out, log) && out.equals("fuzz value"),
                          "a value stored at a JSON path reads back");
            zavora::StringBuffer emitted;
            ZV_FUZZ_CHECK(json->emitSb(emitted, log), "the document writes");
            zavora::ClsJsonObject* again = zavora::ClsJsonObject::createNew();
            if (again != nullptr) {
                zavora::DataBuffer t2;
                (void)t2.appendSb(emitted);
                ZV_FUZZ_CHECK(again->loadJsonDb(t2, log), "the written document parses");
                zavora::StringBuffer out2;
                ZV_FUZZ_CHECK(again->getStringAtPath(path, out2, log) && out2.equals("fuzz value"),
                              "a stored value reads back after the document's text");
                again->decRefCountChecked();
            }
        }
    }
    json->decRefCountChecked();
}

void xmlPath(const char* path, zavora::LogBase& log) {
    zavora::ClsXml* xml = zavora::ClsXml::createNew();
    if (xml == nullptr) {
        return;
    }
    if (xml->loadXmlSb(zavora::StringBuffer(kXml), true, log)) {
        zavora::XString p;
        (void)p.setFromUtf8(path);
        zavora::XString out;
        (void)xml->ZavoraPath(p, out);
    }
    xml->decRefCountChecked();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::TextCopy in(data + 1, size - 1);
    zavora::LogNull log;
    if (data[0] % 2 == 0) {
        jsonPath(in.text(), log);
    } else {
        xmlPath(in.text(), log);
    }
    return 0;
}
