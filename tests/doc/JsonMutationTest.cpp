// Deterministic mutations of valid documents (bit flips, byte changes,
// truncations) through the parser, the emitter, path reads and destruction:
// nothing may crash, hang, read past the text or leak (ASan watches).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/zvHashMap.h"
#include "doc/JsonTestUtil.h"
#include "doc/json/zvJsonValue.h"
#include "support/Hex.h"
#include "support/Mutate.h"

using zvtest::ParsedJson;

namespace {

const char* const kSeeds[] = {
    "{\"a\":1,\"b\":[1,2,{\"c\":\"x\\\"y\\u00e9\"}],\"d\":{\"e\":null,\"f\":true}}",
    "{\"arr\":[[[\"deep\"]],{},[],\"\\ud83d\\ude00\"],\"n\":-1.5e-3}",
    "{\"s\":\"line\\nbreak\",\"u\":\"\\u0000\",\"k\\\\\":\"v\"}",
};

// The compact form through the general writer (substitution with an empty
// variable map changes no text without a placeholder or a zero byte).
std::string emitGeneral(ParsedJson& p) {
    zavora::_zvHashMap* none = zavora::_zvHashMap::createNew(11);
    zavora::StringBuffer out;
    zavora::_zvJsonEmitParams params;
    params.substitute = true;
    params.vars = none;
    bool ok = none != nullptr && p.top()->emitObject(out, params);
    zavora::ZavoraObject::deleteObject(none);
    return ok ? std::string(out.getString(), out.getSize()) : "<fail>";
}

void exercise(const std::string& text) {
    const bool plain = text.find('\0') == std::string::npos && text.find("{$") == std::string::npos;
    for (bool copyMode : {false, true}) {
        ParsedJson p(text, copyMode);
        const std::string compact = p.emit();
        if (plain) {
            // The compact writer and the general one agree byte for byte.
            EXPECT_EQ(compact, emitGeneral(p)) << zvtest::toHex(text.data(), text.size());
        }
        (void)p.emit(false, true);
        zavora::LogNull log;
        for (const char* path : {"a", "b[2].c", "arr[0][0][0]", "d.e", "s", "u", "k\\\\"}) {
            zavora::_zvJsonBase* node = p.top()->navigatePath(path, '.', false, 0, 0, 0, 0, 0, log);
            if (node != nullptr && node->m_kind == zavora::kJsonNodeValue) {
                zavora::StringBuffer out;
                (void)static_cast<zavora::_zvJsonValue*>(node)->getValueText(out);
            }
        }
    }
}

TEST(JsonMutation, BitFlipsOfEveryByte) {
    for (const char* seed : kSeeds) {
        zvtest::forEachBitFlip(seed, exercise);
    }
}

TEST(JsonMutation, TruncationsAtEveryLength) {
    for (const char* seed : kSeeds) {
        zvtest::forEachTruncation(seed, exercise);
    }
}

TEST(JsonMutation, SeededRandomByteChanges) {
    zvtest::Bytes r = zvtest::randomBytes(3 * 4000, 0x6a736f6e);
    size_t k = 0;
    for (const char* seed : kSeeds) {
        std::string base = seed;
        for (int round = 0; round < 1000; ++round) {
            std::string m = base;
            for (int c = 0; c < 3; ++c, ++k) {
                size_t pos = r[k] % m.size();
                static const char kInteresting[] = "{}[]\":,\\ \x00\xff";
                m[pos] = kInteresting[r[(k + 1) % r.size()] % (sizeof(kInteresting) - 1)];
            }
            exercise(m);
        }
    }
}

}  // namespace
