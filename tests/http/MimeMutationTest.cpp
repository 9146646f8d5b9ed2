// Deterministic mutations (bit flips, truncations, byte changes) of header
// texts through loadMimeHeaderText and the writers, the address-list parser
// and ParamString: nothing may crash, hang, read past the text or leak (ASan
// watches).

#include <gtest/gtest.h>

#include <string>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/zvCharset.h"
#include "http/mime/ContentTypeParams.h"
#include "http/mime/MimeHeader.h"
#include "http/mime/ParamString.h"
#include "http/mime/zvEmailAddress.h"
#include "support/Hex.h"

namespace zavora {
namespace {

// Between them the seeds use CR LF, bare LF and bare CR as line ends, with folded lines, encoded
// words, split parameters and raw 8-bit bytes. None contains a NUL, so the whole text reaches the
// parser.
const char* const kSeeds[] = {
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=\"utf-8\"\r\nX-A: one\r\n two\r\n"
    "Subject: =?iso-8859-1?Q?caf=E9?= =?utf-8?B?w6k=?=\r\n\r\nbody",
    "To: \"Doe, J\" <jd@x.org>, a@b c@d <e@f>, =?utf-8?Q?J=C3=A9_<j@x>?=\n"
    "Content-Disposition: attachment; filename*0=\"=?utf-8?B?Y2Fm?=\"; filename*1=\"x\"\n"
    "Content-Type: multipart/mixed; boundary=\"a;b\"; name*0*=utf-8''%C3; name*1*=%A9\n\n",
    "A: caf\xE9 \xB0\r\nB: \xEF\xBB\xBF\xC3\xA9\r\nC: \x1b$B%F\x1b(B \"q > r\"\rD: 1\r\r",
};

// Text shapes for the address parser and ParamString.
const char* const kValueSeeds[] = {
    "\"john smith\"@example.com, Smith, J <a,b@c>, <<q@r>>, =?utf-8?Q?a=3FQ=3F?=",
    "form-data; name=\"a;b\\\"c\"; filename=\"d\\\\e\"; x=\"open",
};

void exerciseHeader(const std::string& text, bool httpMode) {
    LogNull log;
    MimeHeader h;
    _zvCharset charset;
    ContentTypeParams params;
    h.m_control.m_httpMode = httpMode;
    // Address-list output is tied to the opposite of HTTP mode, so the two modes cover two
    // combinations, not all four.
    h.m_control.m_addressListOutput = !httpMode;
    // The control is given pointers to locals of this function, which must exist for as long as
    // the load and the writers run.
    h.m_control.m_charset = &charset;
    h.m_control.m_params = &params;
    StringBuffer clue;
    (void)h.loadMimeHeaderText(text.c_str(), nullptr, 0, clue, log);
    // One loaded header is written for three code pages, so the conversion of odd bytes is tried
    // more than once per mutation.
    for (uint32_t page : {65001u, 1252u, 932u}) {
        StringBuffer out;
        (void)h.getMimeHeader(out, nullptr, page, false, log);
        out.clear();
        (void)h.getMimeHeaderHttp1(out, page, true, true, nullptr, log);
    }
    StringBuffer attr;
    (void)h.getFieldAttribute("Content-Type", "boundary", attr);
}

void exerciseValue(const std::string& text) {
    LogNull log;
    ExtPtrArray list;
    // The list deletes the addresses that the parser puts in it. Without this they would be
    // reported as leaks.
    list.m_deleteItems = true;
    (void)parseEmailAddressList(text.c_str(), list, log);
    StringBuffer out;
    (void)emitAsMimeField(list, 1252, true, true, true, out, log);
    _zvEmailAddress one;
    (void)one.loadSingleEmailAddr(text.c_str(), log);
    // The same text is split under both settings of the backslash flag, with a new ParamString
    // each time.
    for (bool backslash : {false, true}) {
        ParamString ps;
        ps.setAndSplit(text.c_str(), backslash);
    }
}

void exercise(const std::string& text) {
    exerciseHeader(text, true);
    exerciseHeader(text, false);
    exerciseValue(text);
}

TEST(MimeMutation, BitFlipsOfEveryByte) {
    for (const char* seed : kSeeds) {
        const std::string base = seed;
        for (size_t i = 0; i < base.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string m = base;
                // A flip gives NUL only when the byte has that single bit set, such as a blank
                // (0x20) with bit 5 or '@' (0x40) with bit 6.
                m[i] = static_cast<char>(m[i] ^ (1 << bit));
                // A flip to NUL ends the C string early, which truncation
                // covers; keep the byte so the rest stays in play.
                if (m[i] == 0) {
                    continue;
                }
                // Even bits run in HTTP mode and odd bits outside it, so each byte meets both
                // modes at half the cost.
                exerciseHeader(m, bit % 2 == 0);
            }
        }
    }
    for (const char* seed : kValueSeeds) {
        const std::string base = seed;
        for (size_t i = 0; i < base.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string m = base;
                m[i] = static_cast<char>(m[i] ^ (1 << bit));
                // NUL is not skipped here: c_str() makes the new string end at it, so such a flip
                // acts as a truncation.
                exerciseValue(m.c_str());
            }
        }
    }
}

TEST(MimeMutation, TruncationsAtEveryLength) {
    for (const char* seed : kSeeds) {
        const std::string base = seed;
        // The range includes 0 and the full size, so the empty text and the unchanged seed are run
        // too.
        for (size_t n = 0; n <= base.size(); ++n) {
            exercise(base.substr(0, n));
        }
    }
    for (const char* seed : kValueSeeds) {
        const std::string base = seed;
        for (size_t n = 0; n <= base.size(); ++n) {
            exerciseValue(base.substr(0, n));
        }
    }
}

TEST(MimeMutation, SeededRandomByteChanges) {
    // Three seeds, 300 rounds and 4 changes use 3600 positions of the 12000 bytes, so the modulo
    // on k never wraps.
    zvtest::Bytes r = zvtest::randomBytes(4 * 3000, 0x6d696d65);
    size_t k = 0;
    static const char kInteresting[] = "\r\n \t:;=\"\\<>,@?QB*0\xC3\xA9\xEF\x1b$(";
    for (const char* seed : kSeeds) {
        const std::string base = seed;
        for (int round = 0; round < 300; ++round) {
            std::string m = base;
            for (int c = 0; c < 4; ++c, ++k) {
                size_t pos = r[k % r.size()] * 7 % m.size();
                // The next random byte picks the replacement and also serves as the next position.
                // Leaving out the last element of the array keeps its closing NUL from being
                // written.
                m[pos] = kInteresting[r[(k + 1) % r.size()] % (sizeof(kInteresting) - 1)];
            }
            // All four changes are made to one copy, and they may fall on the same place.
            exercise(m);
        }
    }
}

}  // namespace
}  // namespace zavora
