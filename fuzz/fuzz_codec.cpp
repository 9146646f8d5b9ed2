// Fuzz target: charsets, binary-to-text decoders and the bzip2 container.
// The first byte picks:
//  0-15: a binary-to-text decoder by name (base64 in its forms, base32,
//        base58, hex, quoted-printable, URL, uu, Q and B words, decimal,
//        declist, JSON escapes, EDA), and ascii85;
//  16:   the text decoded from every code page family into UTF-8
//        (ISO-2022 escapes, Shift-JIS and EUC pairs, GB18030, Big5, UTF-7,
//        UTF-16/32, single-byte pages) and the GSM 7-bit alphabet;
//  17:   MIME encoded words in a header text;
//  18:   a bzip2 container.
//
// Checked: for the lossless codecs, what a text decodes to encodes and
// decodes back to the same bytes; valid UTF-8 survives UTF-16, UTF-32 and
// UTF-7; a bzip2 container never yields more than its stated length plus
// the 20 bytes of slack its format has always allowed (the stated length only
// sizes the output: the stored tables' readers take what the stream holds).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/Gsm7Bit.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/compress/ZavoraBzip2.h"

namespace {

struct Codec {
    const char* name;
    bool lossless;  // decode(encode(decode(t))) == decode(t)
};

constexpr Codec kCodecs[] = {
    {"base64", true},   {"base64_mime", true}, {"modBase64", true}, {"base64url", true},
    {"Base32", true},   {"base58", true},      {"hex", true},       {"qp", true},
    {"url", true},      {"uu", false},         {"Q", false},        {"B", false},
    {"decimal", false}, {"declist", false},    {"json", false},     {"eda", false},
};

constexpr uint32_t kPages[] = {
    50220, 50221, 50222, 50225, 932,   20932, 51932, 949,   51949, 936,   54936, 950,
    65000, 65001, 1200,  1201,  12000, 12001, 1252,  437,   850,   28591, 28595, 20127,
    1255,  1256,  874,   10000, 20866, 21866, 37,    500,   1361,  52936, 20936, 50227,
};

void decodeByName(const Codec& c, const char* text, zavora::LogBase&) {
    zavora::DataBuffer bytes;
    if (!bytes.appendEncoded(text, c.name) || !c.lossless) {
        return;
    }
    zavora::StringBuffer again;
    if (!bytes.encodeDb(c.name, again)) {
        return;
    }
    zavora::DataBuffer back;
    ZV_FUZZ_CHECK(back.appendEncoded(again.getString(), c.name), "our own encoding decodes");
    ZV_FUZZ_CHECK(back.equals(bytes), "decode, encode, decode gives the same bytes");
}

bool convert(uint32_t from, uint32_t to, const zavora::DataBuffer& in, zavora::DataBuffer& out,
             zavora::LogBase& log) {
    zavora::EncodingConvert ec;
    out.clear();
    return ec.EncConvert(from, to, in.getData(), in.getSize(), out, log);
}

void charsets(const uint8_t* p, uint32_t n, zavora::LogBase& log) {
    zavora::DataBuffer in;
    in.borrowData(p, n);
    for (uint32_t page : kPages) {
        zavora::DataBuffer utf8;
        (void)convert(page, 65001, in, utf8, log);
    }
    zavora::DataBuffer gsm;
    (void)zavora::gsmToUtf8(p, n, gsm, log);
    // Valid UTF-8 (what survives a trip through UTF-16 unchanged) survives
    // the other Unicode forms too.
    zavora::DataBuffer u16;
    zavora::DataBuffer back;
    if (n != 0 && convert(65001, 1200, in, u16, log) && convert(1200, 65001, u16, back, log) &&
        back.equals(in) && std::memchr(p, 0, n) == nullptr) {
        for (uint32_t page : {1201u, 12000u, 65000u}) {
            zavora::DataBuffer mid;
            zavora::DataBuffer round;
            ZV_FUZZ_CHECK(convert(65001, page, in, mid, log) && convert(page, 65001, mid, round, log),
                          "valid UTF-8 converts to a Unicode form and back");
            ZV_FUZZ_CHECK(round.equals(in), "valid UTF-8 survives a Unicode form");
        }
    }
    in.dropData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 16) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::TextCopy in(data + 1, size - 1);
    const char* text = in.text();
    const uint32_t n = in.size();
    zavora::LogNull log;
    const uint32_t pick = data[0] % 20;
    if (pick < 16) {
        decodeByName(kCodecs[pick], text, log);
    } else if (pick == 16) {
        charsets(in.data(), n, log);
    } else if (pick == 17) {
        zavora::StringBuffer words(text);
        (void)zavora::ContentCoding::QB_DecodeToUtf8(words, log);
        zavora::StringBuffer a85(text);
        zavora::DataBuffer bytes;
        if (zavora::ContentCoding::decodeAscii85(a85, bytes, log)) {
            zavora::StringBuffer again;
            if (zavora::ContentCoding::encodeAscii85(bytes.getData(), bytes.getSize(), again)) {
                zavora::DataBuffer back;
                ZV_FUZZ_CHECK(zavora::ContentCoding::decodeAscii85(again, back, log) &&
                                  back.equals(bytes),
                              "ascii85 decode, encode, decode gives the same bytes");
            }
        }
    } else {
        zavora::DataBuffer container;
        container.borrowData(in.data(), n);
        zavora::DataBuffer out;
        zavora::ZavoraBzip2 bz;
        if (bz.decompressContainer(container, out) && n >= 8) {
            const uint64_t stated = zavora::loadLe32(in.data() + 4);
            ZV_FUZZ_CHECK(out.getSize() <= stated + 20,
                          "bzip2 output within the stated length and its slack");
        }
        container.dropData();
    }
    return 0;
}
