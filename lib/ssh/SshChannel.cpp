/*
 * Creates and tears down a channel, trims its memory once it has ended, and mirrors its end flags
 * into an optional observer. Each flag setter updates the channel first and then the observer;
 * setObserver copies no flags, so an observer sees only those set after it was attached.
 */
#include "ssh/SshChannel.h"

#include <new>

namespace zavora {

SshChannel* SshChannel::createNew() { return new (std::nothrow) SshChannel(); }

SshChannel::~SshChannel() {
    if (m_magic != kMagic) {
        return;
    }
    m_magic = 0;
    m_clientChannelNum = -1;
    m_serverChannelNum = static_cast<uint32_t>(-1);
    setObserver(nullptr);
    m_receivedData.secureFree();
    m_receivedExtData.secureFree();
}

void SshChannel::shedWhatEnded() {
    for (DataBuffer* held : {&m_receivedData, &m_receivedExtData}) {
        // Unread bytes must survive for the owner, so only an empty buffer is freed outright.
        if (held->getSize() == 0) {
            held->secureFree();
        } else {
            held->minimizeMemory();
        }
    }
    for (StringBuffer* text :
         {&m_channelType, &m_directHost, &m_x11OriginatorAddress, &m_openFailReason}) {
        text->clearAndFree();
    }
}

void SshChannel::setObserver(SshChannelObserver* observer) {
    // Taking the new reference first keeps the count above zero when the same observer is set
    // again.
    if (observer != nullptr) {
        observer->incRefCount();
    }
    if (m_observer != nullptr) {
        m_observer->decRefCount();
    }
    m_observer = observer;
}

void SshChannel::setEofReceived() {
    m_eofReceived = true;
    if (m_observer != nullptr) {
        m_observer->m_eofReceived = true;
    }
}

void SshChannel::setCloseReceived() {
    m_closeReceived = true;
    if (m_observer != nullptr) {
        m_observer->m_closeReceived = true;
    }
}

void SshChannel::setCloseSent() {
    m_closeSent = true;
    if (m_observer != nullptr) {
        m_observer->m_closeSent = true;
    }
}

}  // namespace zavora
