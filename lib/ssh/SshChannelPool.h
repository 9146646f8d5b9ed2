#pragma once
// The channels of one SSH transport: an open list and a closed list under a
// lock of their own, with borrowing by client channel number.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/containers/ExtIntArray.h"
#include "core/containers/ExtPtrArray.h"

namespace zavora {

class LogBase;
class SshChannel;

// Keeps the channels of one transport. Operations borrow a channel by its
// client number (which raises its checkout count) and give it back when
// done; closing and releasing move channels from the open list to the closed
// list and delete them once nobody holds them, so a channel never disappears
// under an operation still using it.
//
// A channel that ended (its CLOSE went both ways) and waits only for its
// owner to read it to its end or let it go is kept apart (the kept list) at
// a sweep, holding no more than what its owner has not read
// (SshChannel::shedWhatEnded): the sweeps do not look at it again, and it
// goes back to the closed list when its owner borrows it or lets it go. A
// channel is found by its number through an index, whatever the pool keeps,
// so that neither a borrow nor a sweep grows with the channels kept.
//
// Every operation takes the pool lock for its whole run; when the transport
// lock is held too it is taken first. Channel number -1 never matches.
class SshChannelPool {
public:
    SshChannelPool();
    ~SshChannelPool();
    SshChannelPool(const SshChannelPool&) = delete;
    SshChannelPool& operator=(const SshChannelPool&) = delete;

    // Appends the channel (the pool owns it from now on) to the open list;
    // null is ignored. False when memory runs out (the caller keeps it).
    bool addChannel(SshChannel* channel);
    // The channel with that number in the open list, else the closed list,
    // with its checkout count raised; null when absent.
    SshChannel* checkoutChannel(int32_t clientChannelNum);
    // The same, open list only.
    SshChannel* checkoutOpenChannel(int32_t clientChannelNum);
    // Lowers the channel's checkout count when it is above 0.
    void returnChannel(SshChannel* channel);
    // Moves channels whose CLOSE arrived out of the open list and deletes
    // those nobody needs any more: nobody holds them, and their owner let
    // them go (releaseChannel), or their CLOSE went both ways and a read
    // told their owner of it (SshChannel::ownerIsDone). Those that wait for
    // their owner alone are kept apart. The channels' flags are the
    // transport's: its lock is held by the caller.
    void releaseClosedChannels(LogBase& log);
    // Marks the open channel with that number for release, deletes it from
    // the closed list when nobody holds it (else marks it delete-pending) and
    // deletes the idle delete-pending channels of the closed list. True when
    // a channel with the number was found in either list.
    bool releaseChannel(int32_t clientChannelNum);
    // Logs both lists (the kept channels with the closed ones).
    void logChannels(LogBase& log);
    // Marks every channel of both lists disconnected (the transport ended).
    void markAllDisconnected();
    // Whether a channel with that number is in either list.
    bool hasChannel(int32_t clientChannelNum);
    int32_t openCount();
    // The closed list's channels, the kept ones among them.
    int32_t closedCount();
    int32_t keptCount();
    // The channels the pool's operations have looked at so far (tests: what
    // an operation costs does not grow with the channels kept).
    uint64_t visitsForTest();

    // The numbers this transport gave the server in a CHANNEL_OPEN, whatever
    // became of their channels since (refused, closed, released): RFC 4254
    // section 5 lets the server name only those as a recipient channel.
    // noteHandedOut is false when memory runs out; -1 is never handed out.
    bool noteHandedOut(int32_t clientChannelNum);
    bool wasHandedOut(int32_t clientChannelNum);

    ZavoraCritSec& lock() { return m_lock; }

    // The channel with that number in the list, searching from the newest
    // entry back; null when absent. Takes no lock (callers hold it).
    static SshChannel* findChannel(ExtPtrArray& list, int32_t clientChannelNum);

private:
    // Which list a channel is in (SshChannel::m_poolList).
    enum : uint8_t { kNoList = 0, kOpenList = 1, kClosedList = 2, kKeptList = 3 };

    // The index: number -> the newest channel with it (older ones with the
    // same number follow it through SshChannel::m_olderSameNum), open
    // addressing with linear probing over a power-of-two table.
    struct Slot {
        int32_t num;
        SshChannel* channel;  // null: empty
    };
    // The newest channel numbered num; null when none.
    SshChannel* indexed(int32_t num);
    bool indexAdd(SshChannel* channel);
    void indexRemove(SshChannel* channel);
    bool indexGrow();
    uint32_t home(int32_t num) const;
    // The channel of the number in the list (one of kOpenList ...; kNoList:
    // any list, the open one first).
    SshChannel* lookup(int32_t num, uint8_t list);
    // Takes the channel out of its list and the index (the caller deletes
    // it or puts it back); i its index in the list when known, else -1.
    void detach(SshChannel* channel, int32_t i);
    // Moves a kept channel back to the closed list.
    bool unkeep(SshChannel* channel);
    // Deletes a detached channel.
    void destroy(SshChannel* channel);

    ZavoraCritSec m_lock;
    ExtPtrArray m_open;
    ExtPtrArray m_closed;
    // Ended channels that wait for their owner alone (see above); unordered.
    ExtPtrArray m_kept;
    Slot* m_slots = nullptr;
    uint32_t m_slotCount = 0;  // a power of two, or 0
    uint32_t m_used = 0;
    uint64_t m_visits = 0;
    // The handed-out numbers as runs of consecutive numbers: pairs (first,
    // last) in the order they were handed out. The process-wide counter
    // makes one run per stretch in which no other transport opened a
    // channel.
    ExtIntArray m_handedOut;
};

// Gives a borrowed channel back to its pool when the scope ends.
class SshChannelReturn {
public:
    SshChannelReturn() = default;
    SshChannelReturn(SshChannelPool* pool, SshChannel* channel)
        : m_pool(pool), m_channel(channel) {}
    virtual ~SshChannelReturn();
    SshChannelReturn(const SshChannelReturn&) = delete;
    SshChannelReturn& operator=(const SshChannelReturn&) = delete;

    void set(SshChannelPool* pool, SshChannel* channel) {
        m_pool = pool;
        m_channel = channel;
    }

private:
    SshChannelPool* m_pool = nullptr;
    SshChannel* m_channel = nullptr;
};

}  // namespace zavora
