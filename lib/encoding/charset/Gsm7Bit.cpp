/*
 * Converts text between GSM 7-bit septets, held one per byte, and UTF-8. Both directions walk the
 * input once, look characters up in the shared gsmtables data and append through a 256-byte
 * OutputBlock that is flushed at the end. Input with no mapping is dropped without an error, so a
 * true result does not mean the text survived intact.
 */
#include "encoding/charset/Gsm7Bit.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "encoding/charset/GsmTables.inc"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

constexpr uint8_t kEscape = 0x1B;
// Cannot collide with a real septet, since those stay below 0x80.
constexpr uint8_t kNone = 0xFF;

// Emits one to three bytes and has no four-byte form, so cp must not exceed 0xFFFF. For example,
// 0x20AC becomes E2 82 AC.
void putUtf8(OutputBlock<DataBuffer, 256>& block, uint32_t cp) {
    if (cp < 0x80) {
        block.put(static_cast<uint8_t>(cp));
    } else if (cp < 0x800) {
        block.put2(static_cast<uint8_t>(0xC0 | (cp >> 6)),
                   static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else {
        block.put(static_cast<uint8_t>(0xE0 | (cp >> 12)));
        block.put2(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
                   static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
}

// The extension septet that stands for `cp`, or kNone.
uint8_t extensionSeptetFor(uint32_t cp) {
    for (const auto& e : gsmtables::kExtension) {
        if (e[1] == cp) {
            return static_cast<uint8_t>(e[0]);
        }
    }
    return kNone;
}

// The returned table is indexed by the second UTF-8 byte minus 0x80; null means no two-byte
// character with this lead is mapped.
const uint8_t* tableForLead(uint8_t lead) {
    switch (lead) {
        case 0xC2:
            return gsmtables::kFromUtf8LeadC2;
        case 0xC3:
            return gsmtables::kFromUtf8LeadC3;
        case 0xCE:
            return gsmtables::kFromUtf8LeadCE;
        default:
            return nullptr;
    }
}

}  // namespace

bool gsmToUtf8(const void* septets, uint32_t count, DataBuffer& out, LogBase& /*log*/) {
    if (septets == nullptr || count == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(septets);
    OutputBlock<DataBuffer, 256> block(out);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t s = p[i];
        // Keeps the table index below within 0 to 127.
        if (s >= 0x80) {
            continue;
        }
        if (s != kEscape) {
            putUtf8(block, gsmtables::kDefaultAlphabet[s]);
            continue;
        }
        // An escape as the last septet has no partner and is dropped.
        if (i + 1 >= count) {
            break;
        }
        // The partner is consumed even when no extension entry matches, so an unknown pair yields
        // no output.
        uint8_t x = p[++i];
        for (const auto& e : gsmtables::kExtension) {
            if (e[0] == x) {
                putUtf8(block, e[1]);
                break;
            }
        }
    }
    return block.flush();
}

bool utf8ToGsm(const void* utf8, uint32_t count, DataBuffer& out, LogBase& /*log*/) {
    if (utf8 == nullptr || count == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(utf8);
    OutputBlock<DataBuffer, 256> block(out);
    uint32_t i = 0;
    while (i < count) {
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            // '$' must be tested before the ranges below, because 0x24 lies inside 0x20 to 0x3F
            // and would be copied unchanged.
            if (c == '$') {
                block.put(0x02);
            } else if (c == '@') {
                block.put(0x00);
            } else if (c == '_') {
                block.put(0x11);
            } else if (c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x3F) ||
                       (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '`') {
                block.put(c);
            } else {
                uint8_t x = extensionSeptetFor(c);
                if (x != kNone) {
                    block.put2(kEscape, x);
                }
            }
            continue;
        }
        // A non-ASCII byte at the very end cannot form a character, so conversion stops there.
        if (i + 1 >= count) {
            break;
        }
        uint8_t c2 = p[i + 1];
        if (c == 0xE2) {
            if (i + 2 < count && c2 == 0x82 && p[i + 2] == 0xAC) {
                block.put2(kEscape, extensionSeptetFor(0x20AC));
                i += 3;
            } else {
                // Only the lead is skipped; its continuation bytes come round again and are
                // dropped singly by the last step of the loop.
                ++i;
            }
            continue;
        }
        if (c == 0xC3 && c2 < 0x80) {
            block.put('Y');
            i += 2;
            continue;
        }
        const uint8_t* table = tableForLead(c);
        // The range check must precede the lookup, as it keeps the index within 0 to 63.
        if (table != nullptr && c2 >= 0x80 && c2 <= 0xBF && table[c2 - 0x80] != kNone) {
            block.put(table[c2 - 0x80]);
            i += 2;
            continue;
        }
        // Advancing one byte instead of two lets an ASCII character after a stray lead still be
        // converted.
        ++i;
    }
    return block.flush();
}

}  // namespace zavora
