#pragma once
// The session log of an SSH transport: one line per message sent or
// received ("TRAN> KEXINIT", "TRAN< CHANNEL_DATA: ..."), kept when switched on.

#include "core/text/LockedStringBuffer.h"

namespace zavora {

class StringBuffer;

// The transcript the owner of a transport may read. Lines are appended
// under the buffer's own lock, so a reader on another thread sees whole
// lines; the switch is set before use.
class SshSessionLog {
public:
    SshSessionLog() = default;
    SshSessionLog(const SshSessionLog&) = delete;
    SshSessionLog& operator=(const SshSessionLog&) = delete;

    void setEnabled(bool on) { m_on = on; }
    bool enabled() const { return m_on; }
    // Appends text1 text2 text3 when on and all three are given. A second
    // text that begins with "CHANNEL_DATA" (any case) folds a run of such
    // lines without details into one line ending in "...".
    void append(const char* text1, const char* text2, const char* text3);
    // Copies the log.
    void copyTo(StringBuffer& out);

private:
    bool m_on = false;
    LockedStringBuffer m_text;
};

}  // namespace zavora
