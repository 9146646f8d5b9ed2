#pragma once
// Helpers shared by the ASN.1 tests: bytes in and out of the library's
// buffers, decoding and encoding in one call, the fixtures on disk.

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zvtest {

inline zavora::DataBuffer& fill(zavora::DataBuffer& db, const Bytes& b) {
    db.clear();
    (void)db.append(b.data(), static_cast<uint32_t>(b.size()));
    return db;
}
inline Bytes bytesOfDb(const zavora::DataBuffer& db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}
inline std::string hexOfDb(const zavora::DataBuffer& db) { return toHex(db.getData(), db.getSize()); }
inline std::string strOf(const zavora::StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}

// The node's DER as lower-case hex; "ERROR" when the encoder fails.
std::string derHex(zavora::Asn1* node, bool keepIndefinite = false);
// DecodeToAsn of the hex bytes (null when it gives none).
zavora::Asn1* decodeHex(const std::string& hex, uint32_t* consumed = nullptr);
// The error lines of a log, in order, without their "error: " prefix.
std::vector<std::string> errorLines(const RecordingLog& log);
// The bytes of a fixture in tests/data/pki/asn1.
Bytes fixture(const std::string& name);
// Releases a node when the scope ends.
struct NodeRef {
    explicit NodeRef(zavora::Asn1* n = nullptr) : node(n) {}
    ~NodeRef() {
        if (node != nullptr) {
            node->decRefCount();
        }
    }
    NodeRef(const NodeRef&) = delete;
    NodeRef& operator=(const NodeRef&) = delete;
    zavora::Asn1* operator->() const { return node; }
    zavora::Asn1* get() const { return node; }
    zavora::Asn1* node;
};

}  // namespace zvtest
