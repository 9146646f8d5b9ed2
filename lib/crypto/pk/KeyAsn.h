#pragma once
// What the key classes share to build and read their ASN.1 forms: a holder of one tree
// reference, appending built nodes, and DER into secure buffers.

#include <cstdint>
#include <initializer_list>

#include "crypto/asn1/Asn1.h"

namespace zavora {

class DataBuffer;
class LogBase;
class mp_int;

// Holds one reference to a node (or null) and gives it up when it goes.
class AsnRef {
public:
    explicit AsnRef(Asn1* node) : m_node(node) {}
    ~AsnRef() {
        if (m_node != nullptr) {
            m_node->decRefCount();
        }
    }
    AsnRef(const AsnRef&) = delete;
    AsnRef& operator=(const AsnRef&) = delete;
    Asn1* get() const { return m_node; }
    Asn1* operator->() const { return m_node; }

private:
    Asn1* m_node;
};

// Appends a new node (with the caller's one reference) to the constructed parent; a null
// node or a failed append is false, and the node is then released.
bool appendAsnNode(Asn1& parent, Asn1* child);
// The parent (a new constructed node with the caller's reference) with the children appended
// in order; each child is a new node whose reference passes to the parent. When the parent or
// a child is null or an append fails, every node given is released and the result is null.
// Lets a tree be written as nested calls.
Asn1* asnConstructed(Asn1* parent, std::initializer_list<Asn1*> children);
// A non-negative INTEGER of the number (zero as INTEGER 0); null when memory runs out.
Asn1* newAsnNumber(const mp_int& v);
// Empties the output with wiping and marks it secure.
void resetSecureDer(DataBuffer& out);
// The node's DER into the emptied, secure output (emptied again on failure).
bool encodeDerSecure(Asn1& node, DataBuffer& out, LogBase& log);
// The first element of DER bytes as a tree with one reference for the caller; null when
// nothing decodes (the decoder logs why).
Asn1* decodeDerBytes(const uint8_t* bytes, uint32_t n, LogBase& log);

}  // namespace zavora
