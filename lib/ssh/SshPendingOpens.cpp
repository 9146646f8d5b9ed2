/*
 * Tracks channel opens in a growable array that is searched by channel number under one lock. An
 * entry starts as waiting in add; answer then overwrites its state, and the opener collects the
 * result through take or abandon, which drops the entry. If abandon comes first, the entry stays
 * and the channel belongs to the table until answer hands it out as orphan or the destructor
 * deletes it. The lock makes the race between answer and abandon come out one way or the other.
 */
#include "ssh/SshPendingOpens.h"

#include <cstdlib>
#include <cstring>

#include "core/base/CritSecExitor.h"
#include "ssh/SshChannel.h"

namespace zavora {

SshPendingOpens::~SshPendingOpens() {
    CritSecExitor lock(&m_lock);
    for (uint32_t i = 0; i < m_count; ++i) {
        // Only abandoned opens are owned here; a waiting opener still holds
        // its own channel.
        if (m_entries[i].state == State::kAbandoned) {
            delete m_entries[i].channel;
        }
    }
    std::free(m_entries);
    m_entries = nullptr;
    m_count = 0;
}

// The caller holds m_lock; the index goes stale once removeAt runs or the lock is released.
int32_t SshPendingOpens::indexOf(int32_t num) const {
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].num == num) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// With three entries, removing index 0 copies entry 2 there and leaves a count of 2. The index
// must be below m_count, and the channel is not deleted.
void SshPendingOpens::removeAt(int32_t i) {
    // The order does not matter: the last entry takes the place.
    m_entries[i] = m_entries[m_count - 1];
    --m_count;
}

bool SshPendingOpens::add(SshChannel* channel) {
    CritSecExitor lock(&m_lock);
    if (m_count == m_capacity) {
        const uint32_t room = m_capacity == 0 ? 8 : m_capacity * 2;
        void* grown = std::realloc(m_entries, room * sizeof(Entry));
        // A failed realloc leaves the old block valid, so m_entries and m_capacity still agree.
        if (grown == nullptr) {
            return false;
        }
        m_entries = static_cast<Entry*>(grown);
        m_capacity = room;
    }
    m_entries[m_count++] = Entry{channel, channel->m_clientChannelNum, State::kWaiting, 0};
    return true;
}

SshChannel* SshPendingOpens::awaiting(int32_t num, State& state) {
    CritSecExitor lock(&m_lock);
    const int32_t i = indexOf(num);
    state = i < 0 ? State::kNone : m_entries[i].state;
    // An unknown number has become kNone by now, so this return also keeps index -1 from being
    // used below.
    if (state != State::kWaiting && state != State::kAbandoned) {
        return nullptr;
    }
    return m_entries[i].channel;
}

void SshPendingOpens::answer(int32_t num, State what, uint8_t type, SshChannel*& orphan) {
    CritSecExitor lock(&m_lock);
    orphan = nullptr;
    const int32_t i = indexOf(num);
    if (i < 0) {
        return;
    }
    Entry& e = m_entries[i];
    if (e.state == State::kAbandoned) {
        orphan = e.channel;
        // The channel pointer was copied out first because removeAt overwrites the slot e refers
        // to.
        removeAt(i);
    } else if (e.state == State::kWaiting) {
        e.state = what;
        e.type = type;
    }
}

SshPendingOpens::State SshPendingOpens::take(int32_t num, uint8_t& type) {
    CritSecExitor lock(&m_lock);
    const int32_t i = indexOf(num);
    if (i < 0) {
        return State::kNone;
    }
    const State state = m_entries[i].state;
    type = m_entries[i].type;
    // An unanswered entry stays, so the opener can look again after its next wait.
    if (state != State::kWaiting && state != State::kAbandoned) {
        removeAt(i);
    }
    return state;
}

bool SshPendingOpens::abandon(int32_t num, State& state, uint8_t& type) {
    CritSecExitor lock(&m_lock);
    const int32_t i = indexOf(num);
    if (i < 0) {
        state = State::kNone;
        return false;
    }
    state = m_entries[i].state;
    type = m_entries[i].type;
    if (state == State::kWaiting) {
        m_entries[i].state = State::kAbandoned;
        state = State::kAbandoned;
        return true;
    }
    // An entry abandoned earlier stays, since it still owns its channel.
    if (state != State::kAbandoned) {
        removeAt(i);
    }
    return false;
}

void SshPendingOpens::remove(int32_t num) {
    CritSecExitor lock(&m_lock);
    const int32_t i = indexOf(num);
    if (i >= 0) {
        removeAt(i);
    }
}

uint32_t SshPendingOpens::count() {
    CritSecExitor lock(&m_lock);
    return m_count;
}

}  // namespace zavora
