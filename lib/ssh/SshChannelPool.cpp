/*
 * Holds the channels of one transport in three arrays and finds them by number through a hash
 * table whose slots head chains of channels sharing a number. A channel enters by addChannel, is
 * lent with its checkout count raised, changes arrays as its CLOSE arrives and its owner finishes,
 * and is deleted by a sweep or a release. The arrays own the channels while the table merely
 * points at them, so a channel must leave both before it is deleted. m_poolList on the channel
 * names its array and has to change with each move, all under the pool lock.
 */
#include "ssh/SshChannelPool.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "ssh/SshChannel.h"

namespace zavora {

namespace {

// Null stands both for an empty entry and for an object whose magic check fails, so callers skip
// it or, in a sweep, drop the entry. The casts are unchecked: nothing but SshChannel objects may
// be put in these arrays.
SshChannel* channelAt(ExtPtrArray& list, int32_t i) {
    ZavoraObject* obj = list.elementAt(i);
    if (obj == nullptr) {
        return nullptr;
    }
    SshChannel* c = static_cast<SshChannel*>(static_cast<NonRefCountedObj*>(obj));
    return c->checkMagic() ? c : nullptr;
}

void deleteChannel(ZavoraObject* obj) { ZavoraObject::deleteObject(obj); }

void logEntries(ExtPtrArray& list, LogBase& log) {
    for (int32_t i = 0; i < list.getSize(); ++i) {
        SshChannel* c = channelAt(list, i);
        if (c == nullptr) {
            continue;
        }
        char text[120];
        // The longest line is 71 characters (11 of them for a negative ten-digit number), so 120
        // leaves room for about two more flags of this kind before the text is cut.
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
    m_kept.m_deleteItems = true;
}

SshChannelPool::~SshChannelPool() {
    CritSecExitor lock(&m_lock);
    m_open.removeAllObjects();
    m_closed.removeAllObjects();
    m_kept.removeAllObjects();
    // The table came from calloc and points at channels the arrays owned, so it is freed as raw
    // memory and no channel is deleted through it.
    std::free(m_slots);
    m_slots = nullptr;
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

// ---------------------------------------------------------------------------
// The index

uint32_t SshChannelPool::home(int32_t num) const {
    // The multiplication spreads neighbouring channel numbers, and the shift brings the high bits
    // into the low ones the mask keeps. The mask needs a power-of-two table that is not empty: a
    // count of 0 would let the whole hash through as a slot number. That is why indexed and
    // indexRemove test m_slots first and indexAdd grows first.
    uint32_t h = static_cast<uint32_t>(num) * 0x9E3779B1u;
    h ^= h >> 16;
    return h & (m_slotCount - 1);
}

SshChannel* SshChannelPool::indexed(int32_t num) {
    if (m_slots == nullptr) {
        return nullptr;
    }
    // The loop has no bound of its own. It ends because indexAdd keeps at least half of the slots
    // empty, and an empty slot proves the number absent because indexRemove leaves no gap inside a
    // probe run.
    for (uint32_t i = home(num);; i = (i + 1) & (m_slotCount - 1)) {
        ++m_visits;
        if (m_slots[i].channel == nullptr) {
            return nullptr;
        }
        if (m_slots[i].num == num) {
            return m_slots[i].channel;
        }
    }
}

bool SshChannelPool::indexGrow() {
    const uint32_t count = m_slotCount == 0 ? 16 : m_slotCount * 2;
    // Zeroed memory makes each new slot empty, since a null channel marks an empty slot. When the
    // allocation fails the old table is still in place and usable.
    Slot* grown = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
    if (grown == nullptr) {
        return false;
    }
    Slot* old = m_slots;
    const uint32_t oldCount = m_slotCount;
    m_slots = grown;
    m_slotCount = count;
    for (uint32_t i = 0; i < oldCount; ++i) {
        if (old[i].channel == nullptr) {
            continue;
        }
        // The mask has changed, so an entry's old position means nothing and it is placed anew.
        // Copying the slot moves the whole chain of its number, because the older channels hang
        // from the head channel and not from the table.
        uint32_t j = home(old[i].num);
        while (m_slots[j].channel != nullptr) {
            j = (j + 1) & (count - 1);
        }
        m_slots[j] = old[i];
    }
    std::free(old);
    return true;
}

bool SshChannelPool::indexAdd(SshChannel* channel) {
    // Grows before the table would be more than half full: with 16 slots the eighth number fits
    // (16 > 16 is false) and the ninth doubles the table to 32 (18 > 16). The first channel makes
    // 2 > 0, which creates the table.
    if ((m_used + 1) * 2 > m_slotCount && !indexGrow()) {
        return false;
    }
    const int32_t num = channel->m_clientChannelNum;
    uint32_t i = home(num);
    while (m_slots[i].channel != nullptr) {
        if (m_slots[i].num == num) {
            // The newest of the number is found first.
            channel->m_olderSameNum = m_slots[i].channel;
            m_slots[i].channel = channel;
            return true;
        }
        i = (i + 1) & (m_slotCount - 1);
    }
    m_slots[i] = Slot{num, channel};
    channel->m_olderSameNum = nullptr;
    // Counts distinct numbers, not channels: a second channel with a known number joins the chain
    // above and takes no slot.
    ++m_used;
    return true;
}

// Finds the slot by the channel's number, so that number must not change while the channel is
// indexed. An older channel is unlinked from the middle of its chain, a head with older ones
// behind it hands them the slot, and a lone head empties the slot. A channel that is not indexed
// changes nothing in the table.
void SshChannelPool::indexRemove(SshChannel* channel) {
    if (m_slots == nullptr) {
        return;
    }
    const int32_t num = channel->m_clientChannelNum;
    uint32_t i = home(num);
    while (m_slots[i].channel != nullptr && m_slots[i].num != num) {
        i = (i + 1) & (m_slotCount - 1);
    }
    Slot& slot = m_slots[i];
    if (slot.channel == nullptr) {
        return;
    }
    if (slot.channel != channel) {
        // An older channel of the number: out of its chain.
        for (SshChannel* c = slot.channel; c != nullptr; c = c->m_olderSameNum) {
            if (c->m_olderSameNum == channel) {
                c->m_olderSameNum = channel->m_olderSameNum;
                break;
            }
        }
        channel->m_olderSameNum = nullptr;
        return;
    }
    if (channel->m_olderSameNum != nullptr) {
        slot.channel = channel->m_olderSameNum;
        channel->m_olderSameNum = nullptr;
        return;
    }
    // The slot empties: the entries after it that belong nearer their home
    // move back (linear probing's deletion, without tombstones).
    const uint32_t mask = m_slotCount - 1;
    for (uint32_t j = (i + 1) & mask; m_slots[j].channel != nullptr; j = (j + 1) & mask) {
        const uint32_t k = home(m_slots[j].num);
        // An entry stays when its home k lies after the hole i, going round the table up to its
        // place j, as its probe never crosses the hole. With 16 slots, a hole at 14 and an entry
        // at 1: home 15 stays (14 < 15), but home 14 must move back, or a search from 14 would
        // stop at the hole. Slot 1 is then the new hole.
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!stays) {
            m_slots[i] = m_slots[j];
            i = j;
        }
    }
    m_slots[i].channel = nullptr;
    --m_used;
}

SshChannel* SshChannelPool::lookup(int32_t num, uint8_t list) {
    SshChannel* other = nullptr;
    // The chain runs from newest to oldest. With no list named, an open channel wins even over a
    // newer closed or kept one, so the newest of those is remembered in other and returned if no
    // open one turns up.
    for (SshChannel* c = indexed(num); c != nullptr; c = c->m_olderSameNum) {
        ++m_visits;
        if (!c->checkMagic()) {
            continue;
        }
        if (c->m_poolList == list || (list == kNoList && c->m_poolList == kOpenList)) {
            return c;
        }
        if (list == kNoList && other == nullptr) {
            other = c;
        }
    }
    return other;
}

// ---------------------------------------------------------------------------
// The lists

void SshChannelPool::detach(SshChannel* channel, int32_t i) {
    // Takes the channel out of its array alone. Its index entry stays, which lets unkeep move it
    // between arrays while it can still be found by number; a caller that deletes it must call
    // indexRemove too.
    if (channel->m_poolList == kKeptList) {
        // Unordered: the last takes its slot.
        const int32_t slot = channel->m_keptSlot;
        // m_keptSlot makes this a constant-time removal: taking slot 1 out of five moves the entry
        // at 4 into 1, records 1 as its new slot and pops the end. Without that record the moved
        // channel's own removal would hit the wrong entry.
        const int32_t last = m_kept.getSize() - 1;
        if (slot != last) {
            SshChannel* moved = channelAt(m_kept, last);
            (void)m_kept.setAt(slot, moved);
            if (moved != nullptr) {
                moved->m_keptSlot = slot;
            }
        }
        (void)m_kept.pop();
        channel->m_keptSlot = -1;
    } else if (channel->m_poolList != kNoList) {
        ExtPtrArray& list = channel->m_poolList == kOpenList ? m_open : m_closed;
        // Without a known position the array is searched from its end, where the newest channels
        // are.
        if (i < 0) {
            for (i = list.getSize() - 1; i >= 0 && channelAt(list, i) != channel; --i) {
                ++m_visits;
            }
        }
        if (i >= 0) {
            (void)list.removeAt(i);
        }
    }
    channel->m_poolList = kNoList;
}

bool SshChannelPool::unkeep(SshChannel* channel) {
    detach(channel, -1);
    if (!m_closed.appendObject(channel)) {
        // No room: it stays kept rather than leak.
        if (m_kept.appendObject(channel)) {
            channel->m_keptSlot = m_kept.getSize() - 1;
            channel->m_poolList = kKeptList;
        }
        return false;
    }
    channel->m_poolList = kClosedList;
    return true;
}

void SshChannelPool::destroy(SshChannel* channel) {
    detach(channel, -1);
    indexRemove(channel);
    deleteChannel(channel);
}

bool SshChannelPool::addChannel(SshChannel* channel) {
    if (channel == nullptr) {
        return true;
    }
    CritSecExitor lock(&m_lock);
    // The array comes first because an append is easily undone: under the lock the new channel is
    // still the last entry, so a pop takes it back if the index cannot grow. The caller then still
    // owns it.
    if (!m_open.appendObject(channel)) {
        return false;
    }
    if (!indexAdd(channel)) {
        (void)m_open.pop();
        return false;
    }
    channel->m_poolList = kOpenList;
    return true;
}

SshChannel* SshChannelPool::checkoutChannel(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return nullptr;
    }
    CritSecExitor lock(&m_lock);
    SshChannel* c = lookup(clientChannelNum, kNoList);
    if (c != nullptr) {
        if (c->m_poolList == kKeptList) {
            // Its owner is back: the sweeps look at it again.
            (void)unkeep(c);
        }
        // Raised under the same lock as the lookup, so no sweep can delete the channel between
        // finding it and borrowing it.
        ++c->m_checkoutCount;
    }
    return c;
}

SshChannel* SshChannelPool::checkoutOpenChannel(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return nullptr;
    }
    CritSecExitor lock(&m_lock);
    SshChannel* c = lookup(clientChannelNum, kOpenList);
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
        // Deletes nothing, even when the count reaches 0. The channel waits for the next sweep, or
        // for a releaseChannel call if it is delete-pending.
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
        ++m_visits;
        SshChannel* c = channelAt(m_open, i);
        if (c == nullptr) {
            deleteChannel(m_open.removeAt(i));
            continue;
        }
        if (!c->m_closeReceived) {
            continue;
        }
        (void)m_open.removeAt(i);
        // A channel closed both ways whose owner has not been told is not done, so it goes to the
        // closed array even when nobody holds it. The second loop sees it there in this same sweep
        // and can park it in the kept array.
        const bool done = c->m_markedForRelease || (c->m_closeSent && c->ownerIsDone());
        if (c->m_checkoutCount > 0 || !done) {
            if (m_closed.appendObject(c)) {
                c->m_poolList = kClosedList;
            } else {
                // No room in the closed list: it stays open rather than leak.
                (void)m_open.insertAt(i, c);
            }
        } else {
            c->m_poolList = kNoList;
            // The index entry goes while the channel still exists, since indexRemove reads its
            // number and its link to older channels.
            indexRemove(c);
            deleteChannel(c);
        }
    }
    for (int32_t i = m_closed.getSize() - 1; i >= 0; --i) {
        ++m_visits;
        SshChannel* c = channelAt(m_closed, i);
        if (c == nullptr) {
            deleteChannel(m_closed.removeAt(i));
            continue;
        }
        if (!c->m_closeReceived || !c->m_closeSent) {
            continue;
        }
        if (c->m_markedForRelease || c->ownerIsDone()) {
            if (c->m_checkoutCount == 0) {
                (void)m_closed.removeAt(i);
                c->m_poolList = kNoList;
                indexRemove(c);
                deleteChannel(c);
            } else {
                // Somebody still holds it. The flag lets a later releaseChannel delete it once it
                // is idle, and keeps the branch below from parking it meanwhile.
                c->m_deletePending = true;
            }
        } else if (c->m_checkoutCount == 0 && !c->m_deletePending) {
            // Ended, and waiting for its owner alone: kept apart with what
            // its owner has not read.
            (void)m_closed.removeAt(i);
            if (m_kept.appendObject(c)) {
                c->m_keptSlot = m_kept.getSize() - 1;
                c->m_poolList = kKeptList;
                c->shedWhatEnded();
            } else {
                (void)m_closed.insertAt(i, c);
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
    SshChannel* next = nullptr;
    for (SshChannel* c = indexed(clientChannelNum); c != nullptr; c = next) {
        ++m_visits;
        // Read before the channel is handled, because destroy clears the link and frees the
        // channel.
        next = c->m_olderSameNum;
        if (!c->checkMagic()) {
            continue;
        }
        found = true;
        if (c->m_poolList == kOpenList) {
            // An open channel is not deleted here even when idle: the sweep passes over it until
            // its CLOSE arrives and then takes this mark as its owner being done.
            c->m_markedForRelease = true;
        } else if (c->m_checkoutCount == 0) {
            destroy(c);
        } else {
            // Set before the move out of the kept array. In the closed array the loop below, run
            // by each later release, can find the channel when its borrower is gone.
            c->m_deletePending = true;
            if (c->m_poolList == kKeptList) {
                (void)unkeep(c);
            }
        }
    }
    // Goes through the whole closed array, whatever number was asked for, and so also collects
    // channels flagged earlier and returned since.
    for (int32_t i = m_closed.getSize() - 1; i >= 0; --i) {
        ++m_visits;
        SshChannel* c = channelAt(m_closed, i);
        if (c != nullptr && c->m_deletePending && c->m_checkoutCount == 0) {
            (void)m_closed.removeAt(i);
            c->m_poolList = kNoList;
            indexRemove(c);
            deleteChannel(c);
        }
    }
    return found;
}

void SshChannelPool::logChannels(LogBase& log) {
    CritSecExitor lock(&m_lock);
    {
        LogContextExitor ctx(log, "openChannels");
        log.logDataLong("numChannels", m_open.getSize());
        logEntries(m_open, log);
    }
    LogContextExitor ctx(log, "closedChannels");
    log.logDataLong("numChannels", m_closed.getSize() + m_kept.getSize());
    logEntries(m_closed, log);
    logEntries(m_kept, log);
}

bool SshChannelPool::hasChannel(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return false;
    }
    CritSecExitor lock(&m_lock);
    return indexed(clientChannelNum) != nullptr;
}

bool SshChannelPool::noteHandedOut(int32_t clientChannelNum) {
    if (clientChannelNum == -1) {
        return true;
    }
    CritSecExitor lock(&m_lock);
    // Takes the pool lock a second time on this thread, so the lock has to be re-entrant.
    if (wasHandedOut(clientChannelNum)) {
        return true;
    }
    const int32_t size = m_handedOut.getSize();
    // Handing out 5, 6 and 9 gives the pairs (5,5), then (5,6), then (5,6) and (9,9). The sum is
    // done in 64 bits so that a run ending at the largest int32_t does not overflow.
    if (size >= 2 &&
        static_cast<int64_t>(m_handedOut.elementAt(size - 1)) + 1 == clientChannelNum) {
        // The next number of the newest run: the run grows (in place).
        (void)m_handedOut.pop();
        return m_handedOut.append(clientChannelNum);
    }
    if (!m_handedOut.append(clientChannelNum)) {
        return false;
    }
    // A run is two entries. If the second does not fit, the first is taken back, since a lone
    // entry would shift the pairing for later searches.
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
    for (ExtPtrArray* list : {&m_open, &m_closed, &m_kept}) {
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
    return m_closed.getSize() + m_kept.getSize();
}

int32_t SshChannelPool::keptCount() {
    CritSecExitor lock(&m_lock);
    return m_kept.getSize();
}

uint64_t SshChannelPool::visitsForTest() {
    CritSecExitor lock(&m_lock);
    return m_visits;
}

SshChannelReturn::~SshChannelReturn() {
    // Either pointer may be null, as after default construction, and then nothing is returned.
    if (m_pool != nullptr && m_channel != nullptr) {
        m_pool->returnChannel(m_channel);
    }
}

}  // namespace zavora
