#pragma once
// The fixed addresses of the identity services the HTTP object signs in to.

namespace zavora {

class StringBuffer;

// The scheme and host of the service-account token endpoint (path
// "/o/oauth2/token") and of the sign-in service of the SharePoint login
// (paths "/GetUserRealm.srf" and "/extSTS.srf"). Tests point them at a
// loopback peer.
void oauthTokenEndpoint(StringBuffer& out);
void signInServiceUrl(const char* path, StringBuffer& out);

// Tests only: replaces the scheme and host ("http://127.0.0.1:port") of
// either service; null restores the fixed one. The text is copied.
void setServiceBaseUrlsForTest(const char* oauthBase, const char* signInBase);

}  // namespace zavora
