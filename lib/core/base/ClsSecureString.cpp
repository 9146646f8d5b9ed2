/*
 * Keeps the text and its key side by side and uses both under the object's lock. Storing and
 * reading go through m_text, which is handed m_key on each call.
 */
#include "core/base/ClsSecureString.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/text/XString.h"

namespace zavora {

ClsSecureString* ClsSecureString::createNew() { return new (std::nothrow) ClsSecureString(); }

ClsSecureString::~ClsSecureString() {
    CritSecExitor lock(this);
    m_text.secureClear();
    m_key.secureClear();
}

bool ClsSecureString::setSecureText(XString& text, LogBase& log) {
    CritSecExitor lock(this);
    // The old text is wiped before the new one is stored.
    m_text.secureClear();
    return m_text.setString(m_key, text.getUtf8(), log);
}

bool getSecureStringText(ClsSecureString& obj, XString& out, LogBase& log) {
    CritSecExitor lock(&obj);
    return obj.m_text.getString(obj.m_key, out, log);
}

}  // namespace zavora
