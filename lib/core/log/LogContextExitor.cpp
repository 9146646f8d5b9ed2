#include "core/log/LogContextExitor.h"

#include "core/log/LogBase.h"

namespace zavora {

LogContextExitor::LogContextExitor(LogBase* log, const char* name) : m_log(log) {
    if (m_log != nullptr) {
        m_log->enterContext(name, true);
    }
}

LogContextExitor::LogContextExitor(LogBase& log, const char* name, bool enter) {
    if (enter) {
        m_log = &log;
        m_log->enterContext(name, true);
    }
}

LogContextExitor::~LogContextExitor() {
    // A broken mark does not stop the leave: an entered context must close.
    if (m_log != nullptr) {
        m_log->leaveContext();
        m_log = nullptr;
    }
    m_mark = 0;
}

}  // namespace zavora
