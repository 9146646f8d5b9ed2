// The HTTP object's SharePoint Online sign-in entry.

#include "core/base/CritSecExitor.h"
#include "http/object/ClsHttp.h"
#include "http/services/SharePointAuth.h"
#include "http/conn/HttpConnPool.h"

namespace zavora {

// Runs the whole sign-in under this object's lock, through a SharePointAuth that lives only for
// this call. The connection pool's session log name is handed over first when a pool exists, and
// frame.done receives the outcome.
bool ClsHttp::SharePointOnlineAuth(XString& siteUrl, XString& userName, ClsSecureString& password,
                                   ClsJsonObject& extra, ProgressEvent* ev) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, m_log, "SharePointOnlineAuth");
    SharePointAuth auth;
    if (m_connPool != nullptr) {
        auth.m_sessionLogFilename.copyFromX(m_connPool->m_sessionLogFilename);
    }
    return frame.done(auth.sharepointAuth(*this, siteUrl, userName, password, extra, ev, m_log));
}

}  // namespace zavora
