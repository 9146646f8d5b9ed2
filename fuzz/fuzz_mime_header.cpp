// Fuzz target: received header text through loadMimeHeaderText (HTTP mode and
// mail mode with address lists and Content-Type parameters), every writer in
// several code pages, attribute lookup, the address-list parser and writer,
// ParamString and the raw-text functions.
//
// The first input byte chooses the options; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/zvCharset.h"
#include "http/mime/ContentTypeParams.h"
#include "core/text/RawHeaderText.h"
#include "http/mime/MimeHeader.h"
#include "http/mime/ParamString.h"
#include "http/mime/zvEmailAddress.h"

namespace {

// Indexed with the low three bits of the options byte, so the table must keep exactly eight
// entries unless the mask changes too.
constexpr uint32_t kPages[] = {0, 65001, 1252, 28592, 932, 50220, 20127, 1200};

// Runs each header writer once on the same header. Results are dropped because the target looks
// for crashes and sanitizer reports, not for particular output.
void writeAll(zavora::MimeHeader& h, uint32_t page, zavora::LogNull& log) {
    zavora::StringBuffer out;
    (void)h.getMimeHeader(out, "X-", page, false, log);
    // Emptied between writers so that each one starts from an empty buffer.
    out.clear();
    (void)h.getMimeHeader(out, nullptr, page, true, log);
    out.clear();
    (void)h.getMimeHeaderHttp1(out, page, true, true, "Cookie: a=b\r\n", log);
    zavora::StringBuffer a("Content-Type: text/plain\r\n");
    zavora::StringBuffer b;
    zavora::StringBuffer c("Cookie: c=d\r\n");
    out.clear();
    (void)h.getMimeHeaderHttpRequest(out, page, c, a, b, true, log);
    out.clear();
    (void)h.getMimeHeaderHttp2(out, page, true, true, true, true, false, false, log);
    zavora::StringBuffer attr;
    (void)h.getFieldAttribute("Content-Type", "charset", attr);
    (void)h.getFieldAttribute("Content-Disposition", "filename", attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At least one byte is needed, since data[0] is read unconditionally below.
    if (size == 0 || size > 1u << 16) {
        return 0;
    }
    // Each bit switches one setting, and bit 0 is used again by the address writer and ParamString
    // below. For example, 43 (32 + 8 + 2 + 1) picks kPages[3], which is 28592, turns HTTP mode on,
    // attaches charset and params, and leaves folding allowed.
    const uint8_t options = data[0];
    // The text, NUL-terminated; an exact-size copy lets ASan see overreads.
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) {
        return 0;
    }
    // The options byte is left out, which frees one byte for the terminator: a 3-byte input gives
    // two text bytes and a NUL at index 2. A 1-byte input gives an empty string.
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;

    zavora::LogNull log;
    const uint32_t page = kPages[options & 7];
    {
        zavora::MimeHeader h;
        zavora::_zvCharset charset;
        zavora::ContentTypeParams params;
        h.m_control.m_httpMode = (options & 8) != 0;
        h.m_control.m_addressListOutput = (options & 16) != 0;
        if ((options & 32) != 0) {
            h.m_control.m_charset = &charset;
            h.m_control.m_params = &params;
        }
        // Inverted, so folding is on when the bit is clear.
        h.m_allowFolding = (options & 64) == 0;
        zavora::StringBuffer clue((options & 128) != 0 ? "iso-8859-5" : "");
        (void)h.loadMimeHeaderText(text, nullptr, 0, clue, log);
        writeAll(h, page, log);
        // The copy then gets the whole raw text as a field value, line breaks included, before the
        // writers run on it again.
        zavora::MimeHeader copy;
        (void)copy.copyFrom(h);
        (void)copy.replaceField("Content-Type", text, log);
        (void)copy.replaceField("To", text, log);
        writeAll(copy, page, log);
    }
    {
        zavora::ExtPtrArray list;
        list.m_deleteItems = true;
        (void)zavora::parseEmailAddressList(text, list, log);
        zavora::StringBuffer out;
        (void)zavora::emitAsMimeField(list, page, true, true, (options & 1) != 0, out, log);
        zavora::_zvEmailAddress one;
        (void)one.loadSingleEmailAddr(text, log);
    }
    {
        zavora::ParamString ps;
        ps.setAndSplit(text, (options & 1) != 0);
        (void)ps.getParam(0);
    }
    {
        // Reads the raw input with its length, not the NUL-terminated copy, so bytes after an
        // embedded zero are passed in too.
        zavora::DataBuffer body;
        (void)zavora::getBodyAfterHeader(reinterpret_cast<const char*>(data + 1),
                                         static_cast<uint32_t>(size - 1), body);
        zavora::StringBuffer v;
        (void)zavora::getHeaderFieldValue(text, "Content-Type", v);
    }
    std::free(text);
    return 0;
}
