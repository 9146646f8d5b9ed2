// Fuzz target: BER/DER through both ASN.1 models: the node tree fully and
// lazily decoded and written back, the items decoded and written as DER and
// XML, and the XML form (both modes) read back into DER.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    // An exact-size copy lets ASan see any read past the input.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) {
        return 0;
    }
    if (size != 0) {
        std::memcpy(block, data, size);
    }
    const auto n = static_cast<uint32_t>(size);
    zavora::LogNull log;

    uint32_t consumed = 0;
    if (zavora::Asn1* full = zavora::DecodeToAsn(block, n, consumed, log)) {
        zavora::DataBuffer der;
        (void)full->encodeToDer(der, true, log);
        full->decRefCount();
    }
    if (zavora::Asn1* lazy = zavora::decodeToAsnQuiet(block, n, log)) {
        (void)lazy->decodeDeferred(false, log);
        for (int32_t i = 0; i < lazy->numParts(); ++i) {
            (void)lazy->getPart(i)->decodeDeferred(true, log);
        }
        zavora::DataBuffer der;
        (void)lazy->encodeToDer(der, false, log);
        lazy->decRefCount();
    }
    if (zavora::AsnItem* item = zavora::decodeAsn(block, n, consumed, log)) {
        zavora::StringBuffer xml;
        (void)item->toXml(xml);
        zavora::DataBuffer der;
        (void)item->encodeDer(der);
        delete item;
    }
    zavora::DataBuffer input;
    input.borrowData(block, n);
    for (bool strict : {false, true}) {
        zavora::StringBuffer xml;
        if (!zavora::der_to_xml(input, strict, !strict, xml, log)) {
            continue;
        }
        zavora::ClsXml* x = zavora::ClsXml::createNew();
        if (x != nullptr) {
            zavora::DataBuffer back;
            if (x->loadXmlSb(xml, false, log)) {
                (void)zavora::xml_to_der(*x, back, log);
            }
            x->decRefCountChecked();
        }
    }
    input.dropData();
    std::free(block);
    return 0;
}
