// Every decoder of this area, fed truncated and bit-flipped forms of valid
// input from exact-size heap copies: none may crash, hang or read past its
// input (AddressSanitizer watches the reads).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/Gsm7Bit.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/charset/Utf7.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/UrlCoding.h"
#include "encoding/codec/Uu.h"
#include "support/Hex.h"

using namespace zavora;

namespace {

// Runs each decoder on `text`, given once without and once with a terminator.
void decodeAll(const std::string& text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    // The block has exactly n bytes, so reading index n leaves the allocation and AddressSanitizer
    // reports it. Empty text still gets one byte of storage.
    std::unique_ptr<char[]> exact(new char[n ? n : 1]);
    std::memcpy(exact.get(), text.data(), n);
    std::unique_ptr<char[]> terminated(new char[n + 1]);
    std::memcpy(terminated.get(), text.data(), n);
    // Calls that take no length stop at this zero. A flipped bit can also put a zero inside the
    // text: a space (0x20) with bit 5 flipped becomes 0, and those calls then see a shorter input.
    terminated[n] = 0;
    LogNull log;
    ContentCoding coder;

    DataBuffer out;
    (void)ContentCoding::decodeBase64(exact.get(), n, out);
    uint32_t len = 0;
    // The returned block belongs to the caller and is released with deleteBytes; its content is
    // not checked.
    deleteBytes(ContentCoding::decodeBase64Alloc(exact.get(), n, len));
    (void)coder.decodeQuotedPrintable(exact.get(), n, out);
    (void)ContentCoding::decodeBase32(exact.get(), n, out);
    (void)ContentCoding::decodeEda(exact.get(), n, out);
    (void)ContentCoding::isBase64Text(exact.get(), n);
    (void)ContentCoding::isBase64TextUtf16(exact.get(), n);
    (void)ContentCoding::decodeBase58(terminated.get(), out, log);
    StringBuffer sb;
    (void)ContentCoding::decodeBase64ToSb(sb, terminated.get());
    StringBuffer a85;
    (void)a85.appendN(exact.get(), n);
    (void)ContentCoding::decodeAscii85(a85, out, log);

    (void)urlDecodeToBytes(terminated.get(), out);
    Uu uu;
    StringBuffer mode;
    StringBuffer name;
    (void)uu.uu_decode(terminated.get(), out, mode, name);

    (void)isValidUtf8(exact.get(), n, 0);
    // The step must be at least 1 for any byte, valid or not, or this loop would hang. A step
    // beyond the remaining n - i bytes simply ends it.
    for (uint32_t i = 0; i < n; i += utf8SequenceLength(exact.get() + i, n - i)) {
    }
    uint32_t pos = 0;
    // The call moves pos forward itself, so the body is empty; the loop ends at the first zero
    // code point, at the latest the one decoded from the terminator.
    while (utf8DecodeCodePoint(terminated.get(), pos) != 0) {
    }
    (void)utf8ToUtf32(false, exact.get(), n, out);
    (void)utf32ToUtf8(exact.get(), n / 4, out);
    (void)gsmToUtf8(exact.get(), n, out, log);
    (void)utf8ToGsm(exact.get(), n, out, log);
    DataBuffer borrowed;
    borrowed.borrowData(exact.get(), n);
    (void)utf7ToUtf16(borrowed, out);
    (void)utf16ToUtf7(borrowed, out);
}

}  // namespace

TEST(EncodingDecoders, SurviveTruncationAndBitFlips) {
    const std::vector<std::string> seeds = {
        "YWJjZGVmZ2hpams=\r\nbG1u",
        "MFRGGZDFMZTWQ2LKNNWG23Q=",
        "<~87cURD]i,\"Ebo80~>z",
        "3yZe7d",
        "abc=\r\n=46rom =FFFFFFE9=3D \n",
        "a+AOk-b+2D3eAA-+-",
        "begin 644 f\r\n#0V%T\r\n`\r\nend\r\n",
        "a%41+%e9%",
        "\xEF\xBB\xBF\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9",
        "5.ZZZ",
    };
    for (const std::string& seed : seeds) {
        // The bound is inclusive, so both the empty string and the whole seed are run: "5.ZZZ"
        // gives six prefixes, of 0 to 5 bytes.
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            decodeAll(seed.substr(0, cut));
        }
        for (size_t i = 0; i < seed.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                // A fresh copy each time keeps mutants one bit away from the seed; the six bytes
                // of "3yZe7d" give 48 of them.
                std::string m = seed;
                m[i] = static_cast<char>(m[i] ^ (1 << bit));
                decodeAll(m);
            }
        }
    }
}
