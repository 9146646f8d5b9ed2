#pragma once
// The two process-wide certificate caches: the trusted-root cache and the
// extra certificate cache. Each maps a subject DN text (values form) to the
// DER of a certificate. Nothing in the library fills them; the lookups keep
// their rules for a filled cache as well, which the test-only adders show.

namespace zavora {

class DataBuffer;
class XString;

// False for a null DN. Otherwise the output is cleared and notFound set;
// false once the cache is cleaned up or cannot be made. An empty cache
// answers true (the buffer empty, notFound still set): nothing is explicitly
// trusted. Otherwise the DER of the first entry with exactly that DN text,
// notFound cleared and true (an entry found at index 6 or later moves to the
// front); no such entry: false.
bool trustedRootCacheFindBySubjectDN(XString* subjectDn, DataBuffer& der, bool& notFound);
// The same rules without notFound; an empty cache answers false.
bool extraCertCacheFindBySubjectDN(XString* subjectDn, DataBuffer& der);

// Create a cache on first use (a lookup calls them). A second thread that
// finds another one initialising waits up to about one second.
void trustedRootCacheInit();
void extraCertCacheInit();
// Free a cache for good; later lookups fail. Called by the library's global
// clean-up.
void trustedRootCacheCleanup();
void extraCertCacheCleanup();

// Tests only: append an entry (making the cache when needed), and put both
// caches back to "never created" after a clean-up.
bool trustedRootCacheAddForTest(const char* subjectDn, const DataBuffer& der);
bool extraCertCacheAddForTest(const char* subjectDn, const DataBuffer& der);
void certCachesResetForTest();
// Tests only: the index of the first trusted-root entry with the DN, or -1.
int trustedRootCacheIndexForTest(const char* subjectDn);

}  // namespace zavora
