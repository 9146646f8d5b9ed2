// The run-time binding on this platform: the store services are bound, the
// CNG libraries fail to load once per process and then stay silent, the
// provider parameter setter is never bound. Each process-wide case runs in a
// child process of its own.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "pki/winsys/KeyBlobs.h"
#include "pki/winsys/RuntimeBinding.h"
#include "support/ForkChild.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zavora::winsys;
using namespace zvtest;

namespace {

// Calls the services that are bound at run time and compares return values, last-error codes and
// log text with exact strings. A failed library load is remembered for the life of the process, so
// cases that depend on the first failure run through inChild. There the lambda packs what it saw
// into one string, and the parent does the comparing. The provider-parameter and store cases run
// directly in the parent, because their results do not depend on an earlier load.
std::string inChild(const std::function<std::string()>& body) {
    ChildResult r = runInChild(body, 20000);
    EXPECT_TRUE(r.finished);
    return r.output;
}

TEST(RuntimeBinding, NcryptFailsToLoadOnceThenSilently) {
    std::string out = inChild([] {
        std::string trail;
        for (int i = 0; i < 3; ++i) {
            RecordingLog log;
            // Starts at 9 so that the expected 0 proves the wrapper cleared the length although
            // nothing was exported.
            uint32_t len = 9;
            // Cleared in each round, so the 1 in the expected text comes from this call. The
            // returned status is 0 even here, which leaves the last error as the sign of failure.
            sysSetLastError(0);
            int32_t status =
                dynNCryptExportKey(1, 0, u"CAPIPRIVATEBLOB", nullptr, nullptr, 0, &len, 0, log);
            trail += std::to_string(status) + "," + std::to_string(len) + "," +
                     std::to_string(sysGetLastError()) + "[" + log.text() + "]\n";
        }
        RecordingLog log;
        trail += std::string(loadNcrypt(log) ? "loaded" : "not loaded") + "[" + log.text() + "]";
        trail += getNcryptProc("NCryptSignHash", log) == nullptr ? " none" : " proc";
        return trail;
    });
    EXPECT_EQ(out,
              "0,0,1[data: WindowsError = The specified module could not be found.\n"
              "data: WindowsErrorCode = 0x7e\n"
              "error: Failed to load ncrypt.dll]\n"
              "0,0,1[]\n"
              "0,0,1[]\n"
              "not loaded[] none");
}

TEST(RuntimeBinding, LoadNcryptReportsFirst) {
    std::string out = inChild([] {
        RecordingLog first;
        RecordingLog second;
        // Both loaders share one report per process: the first call writes it and the second finds
        // it used up, so the second log stays empty.
        bool a = loadNcryptForKey(first);
        bool b = loadNcrypt(second);
        return std::to_string(a) + std::to_string(b) + first.lines.back() + "|" + second.text();
    });
    EXPECT_EQ(out, "00error: Failed to load ncrypt.dll|");
}

TEST(RuntimeBinding, CngHashAnswersFalse) {
    std::string out = inChild([] {
        std::string trail;
        DataBuffer digest;
        // Id 5 comes first and logs nothing, so it is turned down before the library is tried. The
        // first 7 triggers the load and its message; the later ids fail silently.
        for (int32_t id : {5, 7, 7, 1, 4}) {
            RecordingLog log;
            bool ok = msCngHash(id, "abc", 3, digest, log);
            trail += std::to_string(id) + ":" + std::to_string(ok) + "[" +
                     (log.lines.empty() ? "" : log.lines.back()) + "]";
        }
        return trail + std::to_string(digest.getSize());
    });
    EXPECT_EQ(out, "5:0[]7:0[error: Failed to load bcrypt.dll]7:0[]1:0[]4:0[]0");
}

TEST(RuntimeBinding, SetProvParamIsNeverBound) {
    // The message comes back in the second round too, unlike the load failures, so no child
    // process is needed.
    for (int i = 0; i < 2; ++i) {
        RecordingLog log;
        sysSetLastError(0);
        uint8_t pin[] = {'1', '2', '3', '4', 0};
        EXPECT_FALSE(dynCryptSetProvParam(0, 32, pin, 0, log));
        EXPECT_EQ(sysGetLastError(), kErrInvalidFunction);
        EXPECT_EQ(log.text(), "error: No CryptSetProvParam function!");
    }
}

TEST(RuntimeBinding, StoreServicesAreBound) {
    RecordingLog log;
    EXPECT_TRUE(loadCrypt32(log));
    EXPECT_TRUE(bindCryptAcquireCertificatePrivateKey(log));
    SysCertStore* s =
        dynCertOpenStore(kStoreProvSystemW, 0, 0, kSystemStoreCurrentUser, u"MY", log);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dynCertEnumCertificatesInStore(s, nullptr, log), nullptr);
    // The check flag makes a close report contexts that are still held; the enumeration handed out
    // none.
    EXPECT_TRUE(dynCertCloseStore(s, kCloseStoreCheckFlag, log));
    uintptr_t key = 0;
    EXPECT_FALSE(
        dynCryptAcquireCertificatePrivateKey(nullptr, 0, nullptr, &key, nullptr, nullptr, log));
    EXPECT_EQ(sysGetLastError(), kCryptNoKeyProperty);
    EXPECT_TRUE(log.lines.empty());
}

TEST(RuntimeBinding, CngKeyExportFails) {
    std::string out = inChild([] {
        RecordingLog log;
        DataBuffer der;
        bool notExportable = true;
        // Key 0 is refused before any library is loaded, and the flag that went in as true comes
        // back false.
        bool none = cngExportPrivateKeyDER(0, der, notExportable, log);
        std::string r = std::to_string(none) + std::to_string(notExportable) + log.text() + "|";
        // Without the reset the first call's lines would show up again in the second half of the
        // result.
        log.reset();
        bool some = cngExportPrivateKeyDER(1, der, notExportable, log);
        return r + std::to_string(some) + std::to_string(der.getSize()) + log.text();
    });
    EXPECT_NE(out.find("00enter: cngExportPrivateKeyDER\nerror: No key\nleave|0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error: Failed to load ncrypt.dll"), std::string::npos) << out;
    EXPECT_NE(out.find("data: dwLen = 0"), std::string::npos) << out;
}

}  // namespace
