/*
 * Text goes into the byte store as its UTF-8 bytes without the terminator, and comes back by way
 * of a secure scratch buffer that is appended to the wiped output string.
 */
#include "core/buffer/zvSecureString.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/text/ZvStr.h"

namespace zavora {

bool zvSecureString::setString(DataBuffer& key, const char* textUtf8, LogBase& log) {
    key.m_secure = true;
    uint32_t n = 0;
    // Measured before anything is stored, so a refused text leaves the former one in place.
    if (!cstrLen32(textUtf8, n)) {
        log.logError("Text too long for a secure string.");
        return false;
    }
    return m_data.setData(key, reinterpret_cast<const uint8_t*>(textUtf8), n, log);
}

bool zvSecureString::getString(DataBuffer& key, XString& out, LogBase& log) {
    out.setSecure(true);
    key.m_secure = true;
    out.secureClear();
    if (m_data.isEmpty()) {
        return true;
    }
    if (key.getSize() == 0) {
        return false;
    }
    DataBuffer scratch;
    scratch.m_secure = true;
    bool ok = m_data.getData(key, scratch, log);
    if (ok && scratch.getSize() != 0) {
        StringBuffer* utf8 = out.getUtf8SbRw();
        ok = utf8 != nullptr && utf8->appendN(scratch.getData(), scratch.getSize());
    }
    // Reached on failure as well as success, so deciphered bytes are released either way.
    scratch.secureFree();
    return ok;
}

}  // namespace zavora
