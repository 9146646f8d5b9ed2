/*
 * Builds the identity service URLs by appending a path to a base, which is either the fixed https
 * host or a process-wide override guarded by g_lock.
 */
#include "http/services/ServiceEndpoints.h"

#include <string>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

constexpr const char* kOauthBase = "https://accounts.google.com";
constexpr const char* kSignInBase = "https://login.microsoftonline.com";

ZavoraCritSec g_lock;
std::string g_oauthBase;
std::string g_signInBase;

void baseOf(const std::string& overridden, const char* fixed, StringBuffer& out) {
    CritSecExitor lock(&g_lock);
    // The copy is made under the lock because the setter may replace the string that c_str()
    // points into. An empty override selects the fixed base.
    out.setString(overridden.empty() ? fixed : overridden.c_str());
}

}  // namespace

void oauthTokenEndpoint(StringBuffer& out) {
    baseOf(g_oauthBase, kOauthBase, out);
    out.append("/o/oauth2/token");
}

void signInServiceUrl(const char* path, StringBuffer& out) {
    baseOf(g_signInBase, kSignInBase, out);
    out.append(path);
}

void setServiceBaseUrlsForTest(const char* oauthBase, const char* signInBase) {
    CritSecExitor lock(&g_lock);
    g_oauthBase = oauthBase != nullptr ? oauthBase : "";
    g_signInBase = signInBase != nullptr ? signInBase : "";
}

}  // namespace zavora
