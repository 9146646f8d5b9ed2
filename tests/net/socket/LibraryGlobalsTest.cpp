// The library's global clean-up frees the certificate caches for good.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "net/socket/LibraryGlobals.h"
#include "pki/store/CertCaches.h"

namespace zavora {
namespace {

TEST(LibraryGlobals, CleanupFinishesBothCertificateCaches) {
    // The clean-up is process-wide and final, so it runs in a child process.
    EXPECT_EXIT(
        {
            DataBuffer der;
            (void)der.append("\x30\x00", 2);
            bool added = trustedRootCacheAddForTest("dn", der) &&
                         extraCertCacheAddForTest("dn", der);
            XString dn("dn");
            DataBuffer out;
            bool notFound = true;
            bool before = trustedRootCacheFindBySubjectDN(&dn, out, notFound) && !notFound &&
                          extraCertCacheFindBySubjectDN(&dn, out);
            finalizeLibraryGlobals();
            finalizeLibraryGlobals();  // a second call does nothing
            bool after = trustedRootCacheFindBySubjectDN(&dn, out, notFound) ||
                         extraCertCacheFindBySubjectDN(&dn, out) ||
                         trustedRootCacheAddForTest("dn2", der);
            std::exit(added && before && !after && notFound ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zavora
