// Conversion of a text argument into the bytes of a charset setting.

#include "encoding/charset/zvCharset.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/XString.h"

namespace zavora {

namespace {

constexpr uint32_t kCpLatin1 = 28591;
constexpr uint32_t kCpWindows1252 = 1252;

// Where an application finds the registered charset names.
constexpr const char* kCharsetHelp =
    "https://www.iana.org/assignments/character-sets/character-sets.xhtml";

}  // namespace

bool _zvCharset::convertXStringToBytes(const _zvCharset& charset, XString& text, DataBuffer& out,
                                       bool preambleWanted, bool advise, bool endFrame,
                                       LogBase& log) {
    // Both may hold a secret (a password sent as a request body).
    out.m_secure = true;
    text.setSecure(true);

    uint32_t codePage = charset.getCodePage();
    int32_t mode = charset.getBomMode();
    bool ok;
    if (mode != kBomNever && (preambleWanted || mode == kBomAlways)) {
        ok = text.getConvertedWithPreamble(codePage, out);
    } else if (codePage == kCpLatin1) {
        // ISO-8859-1 text is sent as its Windows superset, so the characters
        // of 0x80-0x9F (euro sign, curly quotes ...) survive.
        ok = text.getConverted(kCpWindows1252, out);
    } else {
        ok = text.getConverted(codePage, out);
    }
    if (ok) {
        return true;
    }

    log.logError("Character encoding conversion failed.");
    log.logData("Charset", charset.getName());
    log.logDataUint32("ConvertedToNumBytes", out.getSize());
    if (advise) {
        StringBuffer advice;
        advice.append("Set the Charset property equal to an appropriate charset");
        advice.append(" (see ");
        advice.append(kCharsetHelp);
        advice.append(")");
        log.logInfo(advice.getString());
    }
    if (endFrame) {
        log.logError("Failed.");
        log.leaveContext();
    }
    return false;
}

}  // namespace zavora
