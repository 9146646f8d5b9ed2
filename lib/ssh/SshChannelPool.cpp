#include "ssh/SshChannelPool.h"

#include <cstdio>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "ssh/SshChannel.h"

namespace zavora {

namespace {

SshChannel* channelAt(ExtPtrArray& list, int32_t i) {
    ZavoraObject* obj = list.elementAt(i);
    if (obj == nullptr) {
        return nullptr;
    }
    SshChannel* c = static_cast<SshChannel*>(static_cast<NonRefCountedObj*>(obj));
    return c->checkMagic() ? c : nullptr;
}

void deleteChannel(ZavoraObject* obj) { ZavoraObject::deleteObject(obj); }

void logList(ExtPtrArray& list, const char* name, LogBase& log) {
    LogContextExitor ctx(log, name);
    log.logDataLong("numChannels", list.getSize());
    for (int32_t i = 0; i < list.getSize(); ++i) {
        SshChannel* c = channelAt(list, i);
        if (c == nullptr) {
            continue;
        }
        char text[120];
        std::snprintf(text, sizeof text,
                      "%d, eof=%d, closed=%d, sentClose=%d, discon=%d, markedForRelease=%d",
                      c->m_clientChannelNum, c->m_eofReceived ? 1 : 0, c->m_closeReceived ? 1 : 0,
                      c->m_closeSent ? 1 : 0, c->m_disconnected ? 1 : 0,
                      c->m_markedForRelease ? 1 : 0);
        log.logData("SshChannel", text);
    }
}

}  // namespace

SshChannelPool::SshChannelPool() {
    m_open.m_deleteItems = true;
    m_closed.m_deleteItems = true;
}

SshChannelPool::~SshChannelPool() {
    CritSecExitor lock(&m_lock);
    m_open.removeAllObjects();
    m_closed.removeAllObjects();
}

SshChannel* SshChannelPool::findChannel(ExtPtrArray& list, int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return nullptr;
    }
    for (int32_t i = list.getSize() - 1; i >= 0; --i) {
        SshChannel* c = channelAt(list, i);
        if (c != nullptr && c->m_clientChannelNum == clientChannelNum) {
            return c;
        }
    }
    return nullptr;
}

bool SshChannelPool::addChannel(SshChannel* channel) {
    if (channel == nullptr) {
        return true;
    }
    CritSecExitor lock(&m_lock);
    return m_open.appendObject(channel);
}

SshChannel* SshChannelPool::checkoutChannel(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return nullptr;
    }
    CritSecExitor lock(&m_lock);
    SshChannel* c = findChannel(m_open, clientChannelNum);
    if (c == nullptr) {
        c = findChannel(m_closed, clientChannelNum);
    }
    if (c != nullptr) {
        ++c->m_checkoutCount;
    }
    return c;
}

SshChannel* SshChannelPool::checkoutOpenChannel(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return nullptr;
    }
    CritSecExitor lock(&m_lock);
    SshChannel* c = findChannel(m_open, clientChannelNum);
    if (c != nullptr) {
        ++c->m_checkoutCount;
    }
    return c;
}

void SshChannelPool::returnChannel(SshChannel* channel) {
    if (channel == nullptr) {
        return;
    }
    CritSecExitor lock(&m_lock);
    if (channel->checkMagic() && channel->m_checkoutCount > 0) {
        --channel->m_checkoutCount;
    }
}

void SshChannelPool::releaseClosedChannels(LogBase& /*log*/) {
    CritSecExitor lock(&m_lock);
    // A channel whose CLOSE went both ways is done with once a read has told
    // its owner of that end (with the last bytes), or the owner let it go:
    // another thread's read may have taken its last bytes and its CLOSE in
    // and answered it, and the owner still has to read them.
    for (int32_t i = m_open.getSize() - 1; i >= 0; --i) {
        SshChannel* c = channelAt(m_open, i);
        if (c == nullptr) {
            deleteChannel(m_open.removeAt(i));
            continue;
        }
        if (!c->m_closeReceived) {
            continue;
        }
        (void)m_open.removeAt(i);
        const bool done = c->m_markedForRelease || (c->m_closeSent && c->ownerIsDone());
        if (c->m_checkoutCount > 0 || !done) {
            if (!m_closed.appendObject(c)) {
                // No room in the closed list: it stays open rather than leak.
                (void)m_open.insertAt(i, c);
            }
        } else {
            deleteChannel(c);
        }
    }
    for (int32_t i = m_closed.getSize() - 1; i >= 0; --i) {
        SshChannel* c = channelAt(m_closed, i);
        if (c == nullptr) {
            deleteChannel(m_closed.removeAt(i));
            continue;
        }
        if (c->m_closeReceived && c->m_closeSent && (c->m_markedForRelease || c->ownerIsDone())) {
            if (c->m_checkoutCount == 0) {
                deleteChannel(m_closed.removeAt(i));
            } else {
                c->m_deletePending = true;
            }
        }
    }
}

bool SshChannelPool::releaseChannel(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return false;
    }
    CritSecExitor lock(&m_lock);
    bool found = false;
    for (int32_t i = m_open.getSize() - 1; i >= 0; --i) {
        SshChannel* c = channelAt(m_open, i);
        if (c != nullptr && c->m_clientChannelNum == clientChannelNum) {
            c->m_markedForRelease = true;
            found = true;
        }
    }
    for (int32_t i = m_closed.getSize() - 1; i >= 0; --i) {
        SshChannel* c = channelAt(m_closed, i);
        if (c == nullptr) {
            continue;
        }
        if (c->m_clientChannelNum == clientChannelNum) {
            found = true;
            if (c->m_checkoutCount == 0) {
                deleteChannel(m_closed.removeAt(i));
            } else {
                c->m_deletePending = true;
            }
        } else if (c->m_deletePending && c->m_checkoutCount == 0) {
            deleteChannel(m_closed.removeAt(i));
        }
    }
    return found;
}

void SshChannelPool::logChannels(LogBase& log) {
    CritSecExitor lock(&m_lock);
    logList(m_open, "openChannels", log);
    logList(m_closed, "closedChannels", log);
}

bool SshChannelPool::hasChannel(int32_t clientChannelNum) {
    CritSecExitor lock(&m_lock);
    return findChannel(m_open, clientChannelNum) != nullptr ||
           findChannel(m_closed, clientChannelNum) != nullptr;
}

bool SshChannelPool::noteHandedOut(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return true;
    }
    CritSecExitor lock(&m_lock);
    if (wasHandedOut(clientChannelNum)) {
        return true;
    }
    const int32_t size = m_handedOut.getSize();
    if (size >= 2 &&
        static_cast<int64_t>(m_handedOut.elementAt(size - 1)) + 1 == clientChannelNum) {
        // The next number of the newest run: the run grows (in place).
        (void)m_handedOut.pop();
        return m_handedOut.append(clientChannelNum);
    }
    if (!m_handedOut.append(clientChannelNum)) {
        return false;
    }
    if (!m_handedOut.append(clientChannelNum)) {
        (void)m_handedOut.pop();
        return false;
    }
    return true;
}

bool SshChannelPool::wasHandedOut(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return false;
    }
    CritSecExitor lock(&m_lock);
    // Newest run first: late messages are mostly for recent channels.
    for (int32_t i = m_handedOut.getSize() - 2; i >= 0; i -= 2) {
        if (clientChannelNum >= m_handedOut.elementAt(i) &&
            clientChannelNum <= m_handedOut.elementAt(i + 1)) {
            return true;
        }
    }
    return false;
}

void SshChannelPool::markAllDisconnected() {
    CritSecExitor lock(&m_lock);
    for (ExtPtrArray* list : {&m_open, &m_closed}) {
        for (int32_t i = 0; i < list->getSize(); ++i) {
            if (SshChannel* c = channelAt(*list, i)) {
                c->m_disconnected = true;
            }
        }
    }
}

int32_t SshChannelPool::openCount() {
    CritSecExitor lock(&m_lock);
    return m_open.getSize();
}

int32_t SshChannelPool::closedCount() {
    CritSecExitor lock(&m_lock);
    return m_closed.getSize();
}

SshChannelReturn::~SshChannelReturn() {
    if (m_pool != nullptr && m_channel != nullptr) {
        m_pool->returnChannel(m_channel);
    }
}

}  // namespace zavora
