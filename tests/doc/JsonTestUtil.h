#pragma once
// Helpers shared by the JSON tests: parse a text into a document, write it.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/json/JsonParser.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonObject.h"

namespace zvtest {

// A document parsed from text, in range mode (the default) or in copy mode
// into the document's existing top object. The input is handed to the
// parser in a heap block of exactly its size, so that ASan sees any read
// past the text.
class ParsedJson {
public:
    explicit ParsedJson(const std::string& text, bool copyMode = false) {
        doc = zavora::_zvJsonDoc::createNew();
        size_t n = text.size();
        m_block = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
        if (n != 0) {
            std::memcpy(m_block, text.data(), n);
        }
        zavora::DataBuffer input;
        input.borrowData(m_block, static_cast<uint32_t>(n));
        zavora::LogNull log;
        if (copyMode) {
            (void)doc->initEmpty();
            ok = zavora::parseJsonDoc(doc, input, false, doc->m_top, log);
        } else {
            ok = zavora::parseJsonDoc(doc, input, false, nullptr, log);
        }
    }
    ~ParsedJson() {
        zavora::_zvJsonBase::deleteObject(doc);
        std::free(m_block);
    }
    ParsedJson(const ParsedJson&) = delete;
    ParsedJson& operator=(const ParsedJson&) = delete;

    zavora::_zvJsonObject* top() const { return doc->m_top; }

    // The tree written compact (or indented with the line end given); "<fail>"
    // when the emitter refuses.
    std::string emit(bool compact = true, bool crlf = true) const {
        zavora::StringBuffer out;
        zavora::_zvJsonEmitParams params;
        params.compact = compact;
        params.crlf = crlf;
        if (!doc->m_top->emitObject(out, params)) {
            return "<fail>";
        }
        return std::string(out.getString(), out.getSize());
    }

    zavora::_zvJsonDoc* doc = nullptr;
    bool ok = false;

private:
    char* m_block = nullptr;
};

}  // namespace zvtest
