#pragma once
// First-in first-out queue of untyped pointers.

#include "core/base/OptThreadSafe.h"

namespace zavora {

// A node of _zvQueue: the payload (not owned) and the next node.
class QueuedObject {
public:
    QueuedObject() = default;
    virtual ~QueuedObject() = default;
    QueuedObject(const QueuedObject&) = delete;
    QueuedObject& operator=(const QueuedObject&) = delete;

    // A node with no next; null when memory runs out.
    static QueuedObject* createNew(void* payload);

    void* m_payload = nullptr;
    QueuedObject* m_next = nullptr;
};

// A FIFO queue of pointers it does not own. Locks only when its optional lock
// (OptThreadSafe) exists; queues are made without one.
class _zvQueue : public OptThreadSafe {
public:
    _zvQueue() = default;
    // Deletes every node (never a payload), under the lock when there is one.
    virtual ~_zvQueue();
    _zvQueue(const _zvQueue&) = delete;
    _zvQueue& operator=(const _zvQueue&) = delete;

    // Appends after the tail; false when memory runs out.
    bool push(void* payload);
    // The head's payload, removed; null for an empty queue (so a queued null
    // cannot be told from an empty queue).
    void* pop();

private:
    QueuedObject* m_head = nullptr;
    QueuedObject* m_tail = nullptr;
};

}  // namespace zavora
