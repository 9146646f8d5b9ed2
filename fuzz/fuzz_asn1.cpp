// Fuzz target: BER/DER through both ASN.1 models: the node tree fully and
// lazily decoded and written back, the items decoded and written as DER and
// XML, and the XML form (both modes) read back into DER.
//
// Checked: what each model writes is a fixed point: decoded and written again
// it comes back byte for byte (the node tree's DER, the items' DER, and the
// DER read back from the XML form, which loses what the XML reader lists:
// a form with a T61String may change once more).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"

namespace {

// The node tree of `der` written again; false when it does not decode whole
// or does not write.
bool treeRewritten(const zavora::DataBuffer& der, zavora::DataBuffer& out) {
    zavora::LogNull log;
    uint32_t consumed = 0;
    zavora::Asn1* again = zavora::DecodeToAsn(der.getData(), der.getSize(), consumed, log);
    if (again == nullptr) {
        return false;
    }
    const bool ok = consumed == der.getSize() && again->encodeToDer(out, true, log);
    again->decRefCount();
    return ok;
}

// The DER read back from the XML form of `der`; `t61` tells whether that form
// holds a T61String (whose high bytes change code page on the way).
bool throughXml(const zavora::DataBuffer& der, bool strict, zavora::DataBuffer& out, bool& t61) {
    zavora::LogNull log;
    zavora::StringBuffer xml;
    if (!zavora::der_to_xml(der, strict, !strict, xml, log)) {
        return false;
    }
    t61 = xml.containsSubstring("<t61>");
    zavora::ClsXml* x = zavora::ClsXml::createNew();
    if (x == nullptr) {
        return false;
    }
    const bool ok = x->loadXmlSb(xml, false, log) && zavora::xml_to_der(*x, out, log);
    x->decRefCountChecked();
    return ok;
}

}  // namespace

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
        if (full->encodeToDer(der, true, log)) {
            zavora::DataBuffer again;
            ZV_FUZZ_CHECK(treeRewritten(der, again), "the node tree's DER decodes whole");
            ZV_FUZZ_CHECK(again.equals(der), "the node tree's DER is a fixed point");
        }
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
        if (item->encodeDer(der)) {
            uint32_t used = 0;
            zavora::AsnItem* again = zavora::decodeAsn(der.getData(), der.getSize(), used, log);
            ZV_FUZZ_CHECK(again != nullptr && used == der.getSize(),
                          "the items' DER decodes whole");
            zavora::DataBuffer der2;
            ZV_FUZZ_CHECK(again->encodeDer(der2) && der2.equals(der),
                          "the items' DER is a fixed point");
            delete again;
        }
        delete item;
    }
    zavora::DataBuffer input;
    input.borrowData(block, n);
    for (bool strict : {false, true}) {
        zavora::DataBuffer back;
        bool t61 = false;
        if (!throughXml(input, strict, back, t61)) {
            continue;
        }
        zavora::DataBuffer again;
        ZV_FUZZ_CHECK(throughXml(back, strict, again, t61),
                      "DER read back from the XML form has an XML form that reads back");
        ZV_FUZZ_CHECK(t61 || again.equals(back), "DER read back from the XML form is a fixed point");
    }
    input.dropData();
    std::free(block);
    return 0;
}
