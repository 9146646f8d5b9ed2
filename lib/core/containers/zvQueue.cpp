/*
 * Queues raw pointers in a singly linked chain, adding at the tail and taking from the head. Nodes
 * are allocated before the lock is taken and, in pop, freed after it is left. Payloads are never
 * deleted here, so whoever queues them must see to any left behind.
 */
#include "core/containers/zvQueue.h"

#include <new>

#include "core/base/CritSecExitor.h"

namespace zavora {

QueuedObject* QueuedObject::createNew(void* payload) {
    auto* node = new (std::nothrow) QueuedObject();
    if (node != nullptr) {
        node->m_payload = payload;
    }
    return node;
}

_zvQueue::~_zvQueue() {
    CritSecExitor lock(m_critSec);
    QueuedObject* node = m_head;
    while (node != nullptr) {
        QueuedObject* next = node->m_next;
        delete node;
        node = next;
    }
    m_head = nullptr;
    m_tail = nullptr;
}

bool _zvQueue::push(void* payload) {
    QueuedObject* node = QueuedObject::createNew(payload);
    if (node == nullptr) {
        return false;
    }
    CritSecExitor lock(m_critSec);
    if (m_tail == nullptr) {
        m_head = node;
    } else {
        m_tail->m_next = node;
    }
    m_tail = node;
    return true;
}

void* _zvQueue::pop() {
    QueuedObject* node;
    {
        CritSecExitor lock(m_critSec);
        node = m_head;
        if (node == nullptr) {
            return nullptr;
        }
        m_head = node->m_next;
        // Taking the last node must reset the tail as well, or the next push would link its node
        // to a deleted one.
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
    }
    void* payload = node->m_payload;
    delete node;
    return payload;
}

}  // namespace zavora
