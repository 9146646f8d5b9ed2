#pragma once
// The public request object: a _zvHttpRequest that callers build and reuse.

#include "core/base/ClsBase.h"
#include "core/text/XString.h"
#include "http/conn/zvHttpRequest.h"

namespace zavora {

class LogBase;

// Holds one request being prepared and the URL the HTTP object built it from.
// Every method takes the object's lock; reference-counted through ClsBase.
class ClsHttpRequest : public ClsBase {
public:
    // Null when memory runs out.
    static ClsHttpRequest* createNew();
    ~ClsHttpRequest() override;

    // The request as an XML document with root "httpRequest", as XML text
    // into `out`. False only when the XML object cannot be made. Log context
    // "ToXml".
    bool ToXml(XString& out);
    // Loads the XML form (logging to nowhere). True whenever the XML object
    // can be made, also when the text does not parse.
    bool loadXmlString(XString& xml);
    // A null name does nothing.
    void addParam(const char* name, const char* value);
    bool setFromUrl(XString& url, bool clearParams, LogBase& log);
    // The request's description (and "originallySetFromUrl" when set) into
    // the log.
    void logRequest(LogBase& log);

    _zvHttpRequest m_request;
    XString m_originallySetFromUrl;

private:
    ClsHttpRequest() = default;
};

}  // namespace zavora
