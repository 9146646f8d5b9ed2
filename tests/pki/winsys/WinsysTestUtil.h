#pragma once
// Helpers of the store and key provider tests: stores opened and listed,
// UTF-16 texts, sampled trust-list roots.

#include <string>
#include <vector>

#include "pki/winsys/SysServices.h"
#include "support/Hex.h"

namespace zvtest {

// Every context of the store (each holding one reference), in store order.
// Empty when the store cannot be opened.
class StoreListing {
public:
    StoreListing(uint32_t location, const char16_t* name);
    ~StoreListing();
    StoreListing(const StoreListing&) = delete;
    StoreListing& operator=(const StoreListing&) = delete;

    bool opened() const { return m_store != nullptr; }
    const std::vector<zavora::winsys::SysCertContext*>& contexts() const { return m_contexts; }

private:
    zavora::winsys::SysCertStore* m_store = nullptr;
    std::vector<zavora::winsys::SysCertContext*> m_contexts;
};

// CertNameToStrW of the Name blob as UTF-8.
std::string nameToStr(const zavora::DataBuffer& nameBlob);

// A DataBuffer holding a copy of the text's bytes.
class TextBuffer : public zavora::DataBuffer {
public:
    explicit TextBuffer(const std::string& s) {
        (void)append(s.data(), static_cast<uint32_t>(s.size()));
    }
};

// Bytes of a DataBuffer.
Bytes bytesOf(const zavora::DataBuffer& b);

// Up to `count` indexes spread evenly over [0, n).
std::vector<size_t> sampleIndexes(size_t n, size_t count);

}  // namespace zvtest
