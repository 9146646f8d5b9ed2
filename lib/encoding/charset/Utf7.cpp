/*
 * Converts between UTF-16LE and UTF-7, in which direct characters stand for themselves and other
 * units travel as base64 runs opened by '+'. Both directions use a small bit accumulator: the
 * encoder adds 16 bits per unit and removes six per digit, the decoder does the reverse, and both
 * mask off what has been used. Each has a local closeRun that settles the leftover bits when a run
 * ends. The lookup tables are built at compile time, so no call has to come first.
 */
#include "encoding/charset/Utf7.h"

#include <array>
#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// '+' is missing because it opens a run. Other ASCII characters not listed, such as '!' or '~',
// are written in base64.
constexpr char kDirect[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:? \t\r\n";

constexpr std::array<int8_t, 128> makeInverse() {
    std::array<int8_t, 128> t{};
    for (auto& v : t) {
        // 0 is the value of 'A', so bytes that are no digit need -1.
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(kBase64[i])] = static_cast<int8_t>(i);
    }
    return t;
}

constexpr std::array<bool, 128> makeDirect() {
    std::array<bool, 128> t{};
    // The loop stops at the terminator, so NUL is not direct and is encoded in a run.
    for (const char* p = kDirect; *p != 0; ++p) {
        t[static_cast<uint8_t>(*p)] = true;
    }
    return t;
}

constexpr std::array<int8_t, 128> kInverse = makeInverse();
constexpr std::array<bool, 128> kIsDirect = makeDirect();

int base64Value(uint8_t c) { return c < 0x80 ? kInverse[c] : -1; }

class Utf16Writer {
public:
    explicit Utf16Writer(DataBuffer& out) : m_block(out) {}
    void unit(uint32_t u) { m_block.put2(static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)); }
    bool flush() { return m_block.flush(); }

private:
    OutputBlock<DataBuffer, 2 * 128> m_block;
};

}  // namespace

void utf7InitTables() {}

bool utf16ToUtf7(const DataBuffer& in, DataBuffer& out) {
    uint32_t count = in.getSize() / 2;
    const uint8_t* p = in.getData();
    if (p == nullptr || count == 0) {
        return true;
    }
    OutputBlock<DataBuffer, 256> block(out);
    uint32_t i = 0;
    if (p[0] == 0xFF && p[1] == 0xFE) {
        i = 1;
    }
    bool inRun = false;
    uint32_t bits = 0;
    uint32_t numBits = 0;
    auto closeRun = [&]() {
        // One, two or three units leave 4, 2 or 0 bits over, which are padded with zeros on the
        // right. U+00E9 gives 'A', 'O' and the bits 1001, which become 100100, 'k': the result is
        // "+AOk-".
        if (numBits > 0) {
            block.put(static_cast<uint8_t>(kBase64[(bits << (6 - numBits)) & 0x3F]));
        }
        block.put('-');
        bits = 0;
        numBits = 0;
        inRun = false;
    };
    for (; i < count; ++i) {
        uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
        if (u < 0x80 && kIsDirect[u]) {
            if (inRun) {
                closeRun();
            }
            block.put(static_cast<uint8_t>(u));
            continue;
        }
        // Inside a run a '+' is encoded like any other unit, so the short form is needed only
        // outside.
        if (u == '+' && !inRun) {
            block.put2('+', '-');
            continue;
        }
        if (!inRun) {
            block.put('+');
            inRun = true;
        }
        // At most 4 bits are pending here, so the accumulator never holds more than 20.
        bits = (bits << 16) | u;
        numBits += 16;
        while (numBits >= 6) {
            numBits -= 6;
            block.put(static_cast<uint8_t>(kBase64[(bits >> numBits) & 0x3F]));
        }
        bits &= (1u << numBits) - 1;
    }
    if (inRun) {
        closeRun();
    }
    return block.flush();
}

bool utf7ToUtf16(const DataBuffer& in, DataBuffer& out) {
    uint32_t n = in.getSize();
    const uint8_t* p = in.getData();
    if (p == nullptr || n == 0) {
        return true;
    }
    Utf16Writer w(out);
    bool wellFormed = true;
    bool inRun = false;
    bool runHasUnit = false;
    uint32_t bits = 0;
    uint32_t numBits = 0;
    uint32_t i = 0;
    uint32_t runStart = 0;
    // Ends the current run; a '-' at `i` belongs to it and is consumed.
    auto closeRun = [&]() {
        bool dash = i < n && p[i] == '-';
        // A '-' straight after the opening '+' is the escape for a plain plus sign.
        bool plusDash = dash && i == runStart;
        if (dash) {
            ++i;
        }
        if (plusDash) {
            // The leftover bits must be zero padding: "+AOk-" leaves 00, while "+AOl-" leaves 01
            // and is ill-formed, though its unit has already been written.
            w.unit('+');
        } else if (!runHasUnit || (bits & ((1u << numBits) - 1)) != 0) {
            wellFormed = false;
        }
        inRun = false;
    };
    while (i < n) {
        uint8_t c = p[i];
        if (inRun) {
            int v = base64Value(c);
            if (v >= 0) {
                bits = (bits << 6) | static_cast<uint32_t>(v);
                numBits += 6;
                if (numBits >= 16) {
                    numBits -= 16;
                    w.unit((bits >> numBits) & 0xFFFF);
                    runHasUnit = true;
                }
                bits &= (1u << numBits) - 1;
                ++i;
                continue;
            }
            // Takes only a '-'; another byte stays at i and is read again as direct text.
            closeRun();
            continue;
        }
        ++i;
        if (c == '+') {
            inRun = true;
            runStart = i;
            runHasUnit = false;
            bits = 0;
            numBits = 0;
        } else if (c == 0) {
            // A NUL outside a run is dropped without making the text ill-formed.
            continue;
        } else if (c >= 0x80) {
            wellFormed = false;
            w.unit(0xFF00u + c);
        } else {
            w.unit(c);
        }
    }
    // The end of input may close a run without '-', but a lone '+' there has no unit and counts as
    // ill-formed.
    if (inRun) {
        closeRun();
    }
    if (!w.flush()) {
        return false;
    }
    return wellFormed;
}

}  // namespace zavora
