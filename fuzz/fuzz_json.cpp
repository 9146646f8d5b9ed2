// Fuzz target: the JSON scanner in both modes, the emitter in both forms,
// path reads over the tree, and its destruction.
//
// Checked, for texts without zero bytes (never part of JSON text; copy mode
// ends a text at one, range mode keeps it): the tree of either mode writes
// the same compact text, and that text reads back into a tree that writes it
// again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "FuzzSupport.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/json/JsonParser.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace {

// The indented form of a deeply nested text grows with the square of the
// depth; it is exercised on small inputs only, to keep the fuzzer fast.
constexpr size_t kMaxIndentedInput = 2048;

void walk(zavora::_zvJsonObject* top, size_t inputSize) {
    zavora::LogNull log;
    static const char* const kPaths[] = {"a",         "a.b",     "a[0]",  "a[1].b", "[0]",
                                         "\"a.b\".c", "a[i][j]", "x.y.z", ""};
    for (const char* path : kPaths) {
        zavora::_zvJsonBase* node = top->navigatePath(path, '.', false, 0, 0, 0, 1, 0, log);
        if (node != nullptr && node->m_kind == zavora::kJsonNodeValue) {
            zavora::StringBuffer out;
            (void)static_cast<zavora::_zvJsonValue*>(node)->getValueText(out);
        }
    }
    for (bool compact : {true, false}) {
        if (!compact && inputSize > kMaxIndentedInput) {
            break;
        }
        zavora::StringBuffer out;
        zavora::_zvJsonEmitParams params;
        params.compact = compact;
        (void)top->emitObject(out, params);
    }
}

// The compact text of the tree; false when it cannot be written.
bool compactText(const zavora::_zvJsonObject* top, std::string& text) {
    zavora::StringBuffer out;
    zavora::_zvJsonEmitParams params;
    params.compact = true;
    if (!top->emitObject(out, params)) {
        return false;
    }
    text.assign(out.getString(), out.getSize());
    return true;
}

// Reads `text` in range mode and writes the tree again.
bool rewritten(const std::string& text, std::string& again) {
    zavora::LogNull log;
    zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
    if (doc == nullptr) {
        return false;
    }
    zavora::DataBuffer input;
    bool ok = input.append(text.data(), static_cast<uint32_t>(text.size())) &&
              zavora::parseJsonDoc(doc, input, false, nullptr, log) && doc->m_top != nullptr &&
              compactText(doc->m_top, again);
    zavora::_zvJsonBase::deleteObject(doc);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    // An exact-size copy lets ASan see any read past the text.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) {
        return 0;
    }
    if (size != 0) {
        std::memcpy(block, data, size);
    }
    zavora::LogNull log;
    zavora::_zvJsonDoc* doc = zavora::_zvJsonDoc::createNew();
    if (doc != nullptr) {
        zavora::DataBuffer input;
        input.borrowData(block, static_cast<uint32_t>(size));
        if (zavora::parseJsonDoc(doc, input, false, nullptr, log) && doc->m_top != nullptr) {
            walk(doc->m_top, size);
            std::string ranged;
            const bool wrote = std::memchr(block, 0, size) == nullptr &&
                               compactText(doc->m_top, ranged);
            std::string again;
            if (wrote && rewritten(ranged, again)) {
                ZV_FUZZ_CHECK(again == ranged, "the compact text reads back to the same text");
            }
            // Taken over, the text is compacted as it is read: the same text.
            zavora::_zvJsonDoc* taken = zavora::_zvJsonDoc::createNew();
            zavora::DataBuffer owned;
            if (taken != nullptr && owned.append(block, static_cast<uint32_t>(size)) &&
                zavora::parseJsonDoc(taken, owned, true, nullptr, log) && taken->m_top != nullptr) {
                walk(taken->m_top, size);
                std::string kept;
                if (wrote && compactText(taken->m_top, kept)) {
                    ZV_FUZZ_CHECK(kept == ranged, "a taken text writes the same text");
                }
            }
            zavora::_zvJsonBase::deleteObject(taken);
            // Copy mode into the same top object, replacing its members.
            if (doc->m_top->clearMembers() &&
                zavora::parseJsonDoc(doc, input, false, doc->m_top, log)) {
                walk(doc->m_top, size);
                std::string copied;
                if (wrote && compactText(doc->m_top, copied)) {
                    ZV_FUZZ_CHECK(copied == ranged, "both scanner modes write the same text");
                }
            }
        }
        zavora::_zvJsonBase::deleteObject(doc);
    }
    std::free(block);
    return 0;
}
