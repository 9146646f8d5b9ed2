#pragma once
// The public response object of the HTTP object's request methods.

#include <cstdint>

#include "core/base/ClsBase.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpResult.h"

namespace zavora {

class XString;

// One request's outcome as the caller receives it: the result record
// (status, header, request text, redirects), the body as received (after
// content decoding) and the host the response came from. Created by the HTTP
// object for one request and filled through getHttpResult and getBodyDb.
//
// Every method takes the object's lock; the result record has its own lock.
class ClsHttpResponse : public ClsBase {
public:
    static constexpr int32_t kObjectKind = 10;

    // A new response with one reference for the caller; null when memory runs
    // out.
    static ClsHttpResponse* createNew();
    ~ClsHttpResponse() override = default;

    HttpResult& getHttpResult() { return m_result; }
    DataBuffer& getBodyDb() { return m_body; }

    int32_t getStatusCode();
    // The value of the first field of the name; out cleared (false) when the
    // field is absent.
    bool getHeaderField(XString& name, XString& value);
    // Appends the body converted to text by the response's charset (UTF-8
    // when the response names none); false when the conversion fails.
    bool getBodyStr(XString& out);
    void setDomain(const char* host);
    // The host of the URL; nothing changes when the URL does not parse.
    void setDomainFromUrl(const char* url, LogBase& log);
    void getDomain(StringBuffer& out);

    // Public properties, each in the public-method frame.
    // The body as text (replacing out).
    void BodyStr(XString& out);
    // The header fields as text with CR LF line ends and a final CR LF.
    void Header(XString& out);

private:
    ClsHttpResponse() = default;

    HttpResult m_result;
    DataBuffer m_body;
    StringBuffer m_domain;
};

}  // namespace zavora
