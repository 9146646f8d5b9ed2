/*
 * Translates between escape-switched 7-bit Japanese text and Shift-JIS by arithmetic on row and
 * column numbers, with tables for the vendor extension codes and half-width katakana. Decoding is
 * a loop over the input with a current mode that escapes, shift bytes and line ends change.
 * Encoding passes two-byte codes through a small writer that remembers whether the two-byte set is
 * selected and emits an escape only when that changes. The writer must be told to leave that set
 * before a plain byte and at the end of the text.
 */
#include "encoding/charset/Japanese.h"

#include "core/buffer/DataBuffer.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kSo = 0x0E;
constexpr uint8_t kSi = 0x0F;

using Block = OutputBlock<DataBuffer, 200>;

// Full-width Shift-JIS code of each half-width katakana 0xA1-0xDF (the
// standard half-width to full-width correspondence of page 932).
constexpr uint16_t kHalfToFull[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348,
    0x8383, 0x8385, 0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A,
    0x834C, 0x834E, 0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360,
    0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B, 0x836C, 0x836D, 0x836E, 0x8371, 0x8374,
    0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389,
    0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B};

// The IBM extension codes 0xFA4A-0xFA54 and 0xFA58-0xFA5B have no cell of
// their own in the JIS extension rows; page 932 decodes each to the same
// character as a JIS X 0208 or NEC row-13 code, which is written instead.
uint16_t ibmDuplicate(uint8_t trail) {
    // The ten numerals lie in the same order in both places, so trail 0x4C gives 0x8754 + 2 =
    // 0x8756. A result of 0 means that the code has no duplicate.
    if (trail >= 0x4A && trail <= 0x53) {
        return static_cast<uint16_t>(0x8754 + (trail - 0x4A));  // Roman numerals I-X
    }
    switch (trail) {
        case 0x54:
            return 0x81CA;  // not sign
        case 0x58:
            return 0x878A;  // parenthesized ideograph stock
        case 0x59:
            return 0x8782;  // numero sign
        case 0x5A:
            return 0x8784;  // telephone sign
        case 0x5B:
            return 0x81E6;  // because
        default:
            return 0;
    }
}

// Tracks whether the two-byte set is selected, so a run of characters shares one pair of escapes.
// Both put methods enter the set themselves; leaving it is up to the caller. It holds a reference
// to the block, which must outlive it.
class KanjiWriter {
public:
    explicit KanjiWriter(Block& out) : m_out(out) {}
    void enter() {
        if (!m_on) {
            m_out.put(kEsc);
            m_out.put2('$', 'B');
            m_on = true;
        }
    }
    void leave() {
        if (m_on) {
            m_out.put(kEsc);
            m_out.put2('(', 'B');
            m_on = false;
        }
    }
    // Writes a Shift-JIS code (lead, trail 0x40-0xFC) as its JIS code.
    void putSjis(uint8_t lead, uint8_t trail) {
        enter();
        // Each lead byte covers two JIS rows: trails below 0x9F belong to the odd row, the others
        // to the even one. 0x82A0 gives row (0x82 - 0x70) * 2 = 0x24 and column 0xA0 - 0x7E =
        // 0x22; 0x8340 gives row 0x26 - 1 = 0x25 and column 0x21. Leads from 0xE0 use another
        // offset because Shift-JIS skips 0xA0-0xDF.
        uint32_t first = (static_cast<uint32_t>(lead) - (lead < 0xA0 ? 0x70u : 0xB0u)) * 2;
        if (trail < 0x9F) {
            first -= 1;
        }
        uint32_t second;
        if (trail <= 0x7F) {
            second = trail - 0x1Fu;
        } else if (trail < 0x9F) {
            // Shift-JIS has no trail 0x7F, so trails above the gap lose one more: 0x7E gives
            // column 0x5F and 0x80 gives 0x60.
            second = trail - 0x20u;
        } else {
            second = trail - 0x7Eu;
        }
        m_out.put2(static_cast<uint8_t>(first), static_cast<uint8_t>(second));
    }
    void putJis(uint8_t row, uint8_t col) {
        enter();
        m_out.put2(row, col);
    }

private:
    Block& m_out;
    bool m_on = false;
};

// JIS row and column of an IBM extension code (lead 0xFA-0xFC); false when
// the code has no cell in the extension rows.
bool extensionCell(uint8_t lead, uint8_t t, uint8_t& row, uint8_t& col) {
    // Trails lo to hi of one lead byte map to consecutive columns of one row, each column being
    // the trail plus delta.
    struct Range {
        uint8_t lead, lo, hi, row;
        int delta;
    };
    // Ranges break where a row fills up and at the unused trail 0x7F. For lead 0xFA, trail 0x7E
    // gives column 0x43, 0x80 gives 0x44, 0xBA gives the last column 0x7E, and 0xBB starts row
    // 0x7A at 0x21. The trails missing between the first ranges are those handled by ibmDuplicate.
    static constexpr Range kRanges[] = {
        {0xFA, 0x40, 0x49, 0x7C, 0x31},  {0xFA, 0x55, 0x57, 0x7C, 0x27},
        {0xFA, 0x5C, 0x7E, 0x79, -0x3B}, {0xFA, 0x80, 0xBA, 0x79, -0x3C},
        {0xFA, 0xBB, 0xFC, 0x7A, -0x9A}, {0xFB, 0x40, 0x5B, 0x7A, 0x23},
        {0xFB, 0x5C, 0x7E, 0x7B, -0x3B}, {0xFB, 0x80, 0xBA, 0x7B, -0x3C},
        {0xFB, 0xBB, 0xFC, 0x7C, -0x9A}, {0xFC, 0x40, 0x4B, 0x7C, 0x23},
    };
    for (const Range& r : kRanges) {
        if (r.lead == lead && t >= r.lo && t <= r.hi) {
            row = r.row;
            col = static_cast<uint8_t>(t + r.delta);
            return true;
        }
    }
    return false;
}

// Half-width u, ka to to, and ha to ho: the kana that can take a voiced mark.
bool isVoiceable(uint8_t b) {
    return b == 0xB3 || (b >= 0xB6 && b <= 0xC4) || (b >= 0xCA && b <= 0xCE);
}

}  // namespace

void Japanese::iso2022jpToShiftJis(const uint8_t* data, uint32_t length, DataBuffer& out) {
    if (data == nullptr || length == 0) {
        return;
    }
    enum Mode { kAscii, kTwoByte, kKatakana };
    Mode mode = kAscii;
    bool katakanaBySo = false;
    const uint8_t* ext = nullptr;
    // Limits the table request to one per call, even when the answer is null.
    bool extTried = false;
    Block blk(out);
    uint32_t i = 0;
    while (i < length) {
        uint8_t b = data[i];
        if (b == kEsc) {
            ++i;
            // A run of ESC bytes counts as one.
            while (i < length && data[i] == kEsc) {
                ++i;
            }
            if (i >= length) {
                break;
            }
            uint8_t c = data[i];
            if (c == '$' || c == '(') {
                if (i + 1 >= length) {
                    break;
                }
                uint8_t d = data[i + 1];
                if (c == '$' && (d == '@' || d == 'B')) {
                    mode = kTwoByte;
                } else if (c == '(' && (d == 'B' || d == 'J')) {
                    mode = kAscii;
                } else if (c == '(' && d == 'I') {
                    mode = kKatakana;
                    katakanaBySo = false;
                }
                // Both bytes are consumed even when the designation is unknown; the mode then
                // stays as it was.
                i += 2;
            } else {
                i += 1;
            }
            continue;
        }
        if (b == kSi && mode == kKatakana && katakanaBySo) {
            mode = kAscii;
            katakanaBySo = false;
            ++i;
            continue;
        }
        // Tested before the two-byte branch, so that a line end in the row position is not taken
        // as half of a character. Katakana mode continues across lines.
        if (b == '\r' || b == '\n') {
            blk.put(b);
            if (mode == kTwoByte) {
                mode = kAscii;
            }
            ++i;
            continue;
        }
        if (mode == kTwoByte) {
            if (i + 1 >= length) {
                break;
            }
            uint8_t r = b;
            uint8_t c = data[i + 1];
            i += 2;
            if (r >= 0x79 && r <= 0x7C && c >= 0x21 && c <= 0x7E) {
                if (!extTried) {
                    ext = CodePageTables::getJisExtensionTable();
                    extTried = true;
                }
                if (ext != nullptr) {
                    // The table holds 94 cells of 2 bytes for each row from 0x79: row 0x7A, column
                    // 0x21 is at byte offset 188. Without a table the arithmetic below is used
                    // instead.
                    const uint8_t* e = ext + 2 * ((r - 0x79) * 94 + (c - 0x21));
                    blk.put2(e[0], e[1]);
                    continue;
                }
            }
            // Inverse of putSjis. Row 0x24, column 0x22 gives 0x25 / 2 + 0x70 = 0x82 and 0x22 +
            // 0x7E = 0xA0. For odd rows, columns from 0x60 add one more to step over trail 0x7F.
            uint8_t first = static_cast<uint8_t>((r + 1) / 2 + (r < 0x5F ? 0x70 : 0xB0));
            uint8_t second;
            if (r & 1) {
                second = static_cast<uint8_t>(c < 0x60 ? c + 0x1F : c + 0x20);
            } else {
                second = static_cast<uint8_t>(c + 0x7E);
            }
            blk.put2(first, second);
            continue;
        }
        if (b == kSo && mode == kAscii) {
            mode = kKatakana;
            katakanaBySo = true;
        } else if (mode == kKatakana) {
            // Setting the high bit gives the half-width code: 0x31 becomes 0xB1.
            blk.put(static_cast<uint8_t>(b + 0x80));
        } else {
            blk.put(b);
        }
        ++i;
    }
    blk.flush();
}

void Japanese::shiftJisToIso2022jp(const uint8_t* data, uint32_t length, DataBuffer& out) {
    if (data == nullptr || length == 0) {
        return;
    }
    Block blk(out);
    KanjiWriter kanji(blk);
    uint32_t i = 0;
    while (i < length) {
        uint8_t b = data[i];
        bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF);
        bool extLead = b >= 0xFA && b <= 0xFC;
        if (lead || extLead) {
            if (i + 1 >= length) {
                // Leaves only the loop, so the closing escape and the flush still follow.
                break;
            }
            uint8_t t = data[i + 1];
            i += 2;
            if (lead) {
                if (t >= 0x40 && t <= 0xFC) {
                    kanji.putSjis(b, t);
                } else {
                    blk.put2(b, t);
                }
                continue;
            }
            uint8_t row = 0;
            uint8_t col = 0;
            if (extensionCell(b, t, row, col)) {
                kanji.putJis(row, col);
            } else if (b == 0xFA) {
                uint16_t dup = ibmDuplicate(t);
                if (dup != 0) {
                    kanji.putSjis(static_cast<uint8_t>(dup >> 8), static_cast<uint8_t>(dup));
                }
            }
            // Any other code of these lead bytes is undefined in page 932: dropped.
            continue;
        }
        if (b >= 0xA1 && b <= 0xDF) {
            uint16_t code = kHalfToFull[b - 0xA1];
            ++i;
            if (i < length) {
                uint8_t mark = data[i];
                uint8_t lo = static_cast<uint8_t>(code);
                if (mark == 0xDE && isVoiceable(b)) {
                    ++i;
                    // Full-width vu does not follow u in the table order, so it needs its own
                    // case. Elsewhere the voiced form is the next code: 0xB6 0xDE turns 0x834A
                    // into 0x834B.
                    if (code == 0x8345) {
                        code = 0x8394;
                    } else if ((lo >= 0x4A && lo <= 0x67) || (lo >= 0x6E && lo <= 0x7A)) {
                        code = static_cast<uint16_t>(code + 1);
                    }
                } else if (mark == 0xDF && b >= 0xCA && b <= 0xCE) {
                    ++i;
                    if (lo >= 0x6E && lo <= 0x7A) {
                        // The ha row is stored as plain, voiced, semi-voiced, so 0xCA 0xDF turns
                        // 0x836E into 0x8370. A mark that cannot combine is not consumed and
                        // becomes a character of its own on the next pass.
                        code = static_cast<uint16_t>(code + 2);
                    }
                }
            }
            kanji.putSjis(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
            continue;
        }
        kanji.leave();
        blk.put(b);
        ++i;
    }
    // Text ending in a two-byte character must still switch back to ASCII.
    kanji.leave();
    blk.flush();
}

}  // namespace zavora
