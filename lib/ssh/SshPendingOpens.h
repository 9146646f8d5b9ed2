#pragma once
// The channels of one SSH transport whose CHANNEL_OPEN awaits the server's
// answer.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"

namespace zavora {

class SshChannel;

// The opens of one transport that wait for their answer (RFC 4254 section
// 5.1: any number may be outstanding). An opener registers its channel
// before the CHANNEL_OPEN goes out and waits as a channel read waits;
// whichever thread takes the answer in records it here and wakes it. An
// opener that ends by its limit leaves its channel here (abandoned) for the
// answer still to come, which the taker then settles: a late confirmation
// opened a channel at the server that nobody wants, a late refusal nothing.
//
// The object has its own lock, a leaf (nothing is taken under it), so that
// an opener whose limit passed gives its open up without waiting for the
// transport. It owns the channels of abandoned opens; the destructor
// deletes those whose answer never came.
class SshPendingOpens {
public:
    // Where an open stands.
    enum class State : uint8_t {
        kNone,       // no open under that number
        kWaiting,    // its opener waits for the answer
        kAbandoned,  // its opener stopped waiting; the answer is still to come
        kConfirmed,  // CHANNEL_OPEN_CONFIRMATION came (the channel is pooled)
        kRefused,    // CHANNEL_OPEN_FAILURE came (its reason is in the channel)
        kOther       // another reply came (CHANNEL_SUCCESS or FAILURE)
    };

    SshPendingOpens() = default;
    ~SshPendingOpens();
    SshPendingOpens(const SshPendingOpens&) = delete;
    SshPendingOpens& operator=(const SshPendingOpens&) = delete;

    // The open of the channel (numbered already; the opener owns it) begins
    // to wait. False when memory runs out.
    bool add(SshChannel* channel);
    // The channel whose answer is awaited under the number (kWaiting or
    // kAbandoned, in state), or null.
    SshChannel* awaiting(int32_t num, State& state);
    // Records an answer (kConfirmed, kRefused or kOther, with its message
    // type) for a waiting open. For an abandoned one the entry goes instead
    // and its channel is handed to the caller in orphan (the caller owns it
    // from then on; null otherwise).
    void answer(int32_t num, State what, uint8_t type, SshChannel*& orphan);
    // The opener's look: the open's state and, once answered, the type of
    // the answer; an answered entry goes (the opener owns its channel).
    State take(int32_t num, uint8_t& type);
    // The opener stops waiting. True when no answer had come: the entry is
    // abandoned and keeps the channel. False when an answer came meanwhile
    // (state and type say which; the entry is gone).
    bool abandon(int32_t num, State& state, uint8_t& type);
    // Forgets the open (its CHANNEL_OPEN never went out); the opener keeps
    // the channel.
    void remove(int32_t num);
    // Opens waiting or abandoned.
    uint32_t count();

private:
    struct Entry {
        SshChannel* channel;
        int32_t num;
        State state;
        uint8_t type;
    };
    // The index of the entry under num, or -1.
    int32_t indexOf(int32_t num) const;
    void removeAt(int32_t i);

    ZavoraCritSec m_lock;
    Entry* m_entries = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

}  // namespace zavora
