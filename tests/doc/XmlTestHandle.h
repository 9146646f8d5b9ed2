#pragma once
// A ClsXml handle owned by a test: released when the test's scope ends.

#include <gtest/gtest.h>

#include <string>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/xml/ClsXml.h"

namespace zvtest {

class XmlHandle {
public:
    // A new object; with a text, the text loaded into it (autoTrim off).
    explicit XmlHandle(const char* xml = nullptr) : x(zavora::ClsXml::createNew()) {
        EXPECT_NE(x, nullptr);
        if (xml != nullptr && x != nullptr) {
            zavora::XString text(xml);
            EXPECT_TRUE(x->LoadXml2(text, false)) << xml;
        }
    }
    // Takes over a reference handed out by the library (may be null).
    explicit XmlHandle(zavora::ClsXml* p) : x(p) {}
    ~XmlHandle() {
        if (x != nullptr) {
            x->decRefCount();
        }
    }
    XmlHandle(const XmlHandle&) = delete;
    XmlHandle& operator=(const XmlHandle&) = delete;

    zavora::ClsXml* operator->() const { return x; }
    zavora::ClsXml* get() const { return x; }

    // The value of the node's "id" attribute ("<none>" without one).
    std::string id() const {
        zavora::StringBuffer v;
        return x->getAttrValue("id", v) ? std::string(v.getString()) : "<none>";
    }
    // The node's XML through the public method.
    std::string xml() const {
        zavora::XString out;
        EXPECT_TRUE(x->GetXml(out));
        return out.getUtf8();
    }

    zavora::ClsXml* x;
};

}  // namespace zvtest
