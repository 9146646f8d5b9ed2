#pragma once
// One channel of an SSH transport (RFC 4254 section 5): its numbers, the two
// windows, what arrived for it and its state flags.

#include <atomic>
#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/conn/SshTunnelTransport.h"

namespace zavora {

// An object that mirrors three flags of a channel for someone who holds it
// longer than the channel lives. The channel holds one reference.
class SshChannelObserver : public RefCountedObject {
public:
    std::atomic<bool> m_closeSent{false};
    std::atomic<bool> m_closeReceived{false};
    std::atomic<bool> m_eofReceived{false};
};

// A channel of an SshTransport. The transport creates it (createNew), numbers
// it and keeps it in its channel pool; operations borrow it from the pool and
// give it back. What concerns receiving is guarded by the transport lock; what
// concerns sending (the server's window, maximum packet and number) by the
// transport's send lock; the end flags are atomic; the checkout count and the
// pool fields by the pool's lock.
class SshChannel : public NonRefCountedObj, public SshTunnelChannel {
public:
    static constexpr uint32_t kMagic = 0xA611CBBC;
    // Kinds.
    static constexpr int32_t kKindFileTransfer = 1;
    static constexpr int32_t kKindDirectTcpip = 4;
    // What we grant and accept unless the opener says otherwise.
    static constexpr uint32_t kDefaultWindow = 0x200000;
    static constexpr uint32_t kDefaultMaxPacket = 0x8000;

    // A new channel; null when memory runs out.
    static SshChannel* createNew();
    ~SshChannel() override;
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    bool checkMagic() const { return m_magic == kMagic && isValidObject(); }
    // SshTunnelChannel: CLOSE sent or received.
    bool isClosed() const { return m_closeSent || m_closeReceived; }

    // Takes one reference to the observer (null: none); a previous one is
    // released.
    void setObserver(SshChannelObserver* observer);
    SshChannelObserver* getObserver() const { return m_observer; }
    // The flag setters that keep the observer in step.
    void setEofReceived();
    void setCloseReceived();
    void setCloseSent();

    // The flags a channel read watches for news.
    struct Events {
        bool eof;
        bool exitStatus;
        bool exitSignal;
        bool close;
    };

    // Whether the channel's owner is done with it: a read has told it of the
    // channel's CLOSE, with the last bytes it held for that read's
    // destinations (a read hands what is held over before it reports an
    // end). Until then (or until the owner releases it) the pool keeps the
    // channel, whichever thread took its last bytes and its end in and
    // answered its CLOSE.
    bool ownerIsDone() const { return m_toldReader.close; }

    // Bytes held unread in the two receive buffers.
    uint32_t bufferedBytes() const {
        return m_receivedData.getSize() + m_receivedExtData.getSize();
    }

    // Pool fields (under the pool lock): see SshChannelPool.
    uint32_t m_checkoutCount = 0;
    bool m_deletePending = false;
    bool m_markedForRelease = false;
    uint8_t m_poolList = 0;
    int32_t m_keptSlot = -1;
    SshChannel* m_olderSameNum = nullptr;

    // Once the channel has ended (its CLOSE went both ways) and waits for
    // its owner: gives back what it holds beyond the bytes its owner has not
    // read and the end its owner has not been told of (the buffers' spare
    // room, the texts of its open).
    void shedWhatEnded();

    int32_t m_kind = 0;
    StringBuffer m_channelType;
    int32_t m_clientChannelNum = 0;
    uint32_t m_localInitialWindow = kDefaultWindow;
    uint32_t m_localMaxPacket = kDefaultMaxPacket;
    uint32_t m_serverChannelNum = 0;
    uint32_t m_serverInitialWindow = 0;
    uint32_t m_serverMaxPacket = 0;
    uint32_t m_localWindowLeft = kDefaultWindow;
    uint32_t m_serverWindowLeft = 0;
    DataBuffer m_receivedData;
    DataBuffer m_receivedExtData;

    // The end flags are read by every thread, whatever lock it holds: the
    // CLOSE sent is set under the send lock as the CLOSE goes out (so that
    // nothing for the channel follows it), the others as their message is
    // taken in or the session ends.
    std::atomic<bool> m_eofReceived{false};
    std::atomic<bool> m_closeReceived{false};
    std::atomic<bool> m_closeSent{false};
    std::atomic<bool> m_disconnected{false};
    bool m_exitStatusReceived = false;
    bool m_exitSignalReceived = false;
    uint32_t m_exitStatus = 0;
    StringBuffer m_exitSignalName;
    bool m_coreDumped = false;
    StringBuffer m_exitErrorMessage;
    // The events a read of the channel has reported to its caller: the
    // others are news to the next read, whichever thread's read took them
    // in (the CLOSE is news to every read).
    Events m_toldReader{false, false, false, false};

    // The server's refusal of the open (CHANNEL_OPEN_FAILURE).
    uint32_t m_openFailCode = 0;
    StringBuffer m_openFailReason;

    StringBuffer m_x11OriginatorAddress;
    uint32_t m_x11OriginatorPort = 0;
    StringBuffer m_directHost;
    uint32_t m_directPort = 0;

    // Data messages dropped after the server's EOF, and their bytes: the
    // log names the first drop and sums them all up at the CLOSE.
    uint32_t m_droppedAfterEof = 0;
    uint64_t m_droppedBytesAfterEof = 0;

private:
    SshChannel() = default;

    SshChannelObserver* m_observer = nullptr;
    uint32_t m_magic = kMagic;
};

}  // namespace zavora
