#pragma once
// Small helpers the key classes share to build and read their ASN.1 forms.

#include <cstdint>

namespace zavora {

class Asn1;
class DataBuffer;
class LogBase;
class mp_int;

// Holds one reference to a node and gives it up when it goes.
class AsnRef {
public:
    explicit AsnRef(Asn1* node) : m_node(node) {}
    ~AsnRef();
    AsnRef(const AsnRef&) = delete;
    AsnRef& operator=(const AsnRef&) = delete;
    Asn1* get() const { return m_node; }
    Asn1* operator->() const { return m_node; }

private:
    Asn1* m_node;
};

// Appends the node to the constructed parent; a null node or a failed append
// is false (the node is then released).
bool appendAsnNode(Asn1& parent, Asn1* child);
// A non-negative INTEGER of the number (zero as INTEGER 0); null when memory
// runs out.
Asn1* newAsnNumber(const mp_int& v);
// Empties the output with wiping and marks it secure.
void resetSecureDer(DataBuffer& out);
// The node's DER into the emptied, secure output; emptied again on failure.
bool encodeSecureDer(Asn1& node, DataBuffer& out, LogBase& log);
// Decodes the first element of the DER bytes (one reference for the caller);
// null when nothing decodes.
Asn1* decodeKeyDer(const uint8_t* bytes, uint32_t n, LogBase& log);

}  // namespace zavora
