/*
 * Keeps the transcript in one locked buffer, whose own tail is the only state that folding
 * consults.
 */
#include "ssh/SshSessionLog.h"

#include "core/base/CritSecExitor.h"
#include "core/text/StringBuffer.h"

namespace zavora {

void SshSessionLog::append(const char* text1, const char* text2, const char* text3) {
    if (!m_on || text1 == nullptr || text2 == nullptr || text3 == nullptr) {
        return;
    }
    StringBuffer second(text2);
    // Held from the tail test through all three appends, so no other thread's line lands in
    // between.
    CritSecExitor lock(&m_text.lock());
    if (second.beginsWithIgnoreCaseN("CHANNEL_DATA", 12)) {
        if (m_text.endsWith("CHANNEL_DATA\r\n")) {
            // Drops the CR LF so the dots join the same line; a third message then matches the
            // next test and adds nothing.
            m_text.shorten(2);
            m_text.append("...\r\n");
            return;
        }
        if (m_text.endsWith("CHANNEL_DATA...\r\n")) {
            return;
        }
    }
    m_text.append(text1);
    m_text.append(text2);
    m_text.append(text3);
}

void SshSessionLog::copyTo(StringBuffer& out) {
    CritSecExitor lock(&m_text.lock());
    out.setSb(m_text.buffer());
}

}  // namespace zavora
