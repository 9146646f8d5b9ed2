// Hostile key files: every bit flip and truncation of a PVK file (encrypted
// and not) and of a private-key blob is refused or converted without reading
// outside the input.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/winsys/KeyBlobs.h"
#include "pki/winsys/WinsysTestUtil.h"
#include "pki/x509/X509TestUtil.h"
#include "support/Mutate.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Feeds damaged key files to the two converters and drops their results, so the test passes when
// no run crashes or trips a memory checker. openssl makes one RSA key and writes it as an
// encrypted PVK, a plain PVK and an MSBLOB. Each form goes through the bit-flip and truncation
// helpers, which call a lambda with the altered input.
TEST(KeyBlobsMutation, PvkAndBlobInputs) {
    TempDir dir;
    runIn(dir.path(), "openssl genrsa -out k.pem 512 2>/dev/null");
    runIn(dir.path(),
          "openssl rsa -in k.pem -outform PVK -pvk-strong -passout pass:pw "
          "-provider legacy -provider default -out k.pvk 2>/dev/null");
    runIn(dir.path(),
          "openssl rsa -in k.pem -outform PVK -pvk-none "
          "-provider legacy -provider default -out n.pvk 2>/dev/null");
    runIn(dir.path(), "openssl rsa -in k.pem -outform MSBLOB -out k.blob 2>/dev/null");
    XString pw;
    (void)pw.appendUtf8("pw");
    // Both files get the same password; for the encrypted one it is right, so undamaged parts
    // still decrypt and damage can reach the code behind decryption.
    for (const char* name : {"k.pvk", "n.pvk"}) {
        std::string pvk = TempDir::read(dir.file(name));
        ASSERT_FALSE(pvk.empty());
        // The output, flag and log are new on each call, so no run sees what an earlier one left.
        auto run = [&](const std::string& input) {
            LogNull log;
            DataBuffer der;
            bool notExportable = false;
            (void)importPvk(TextBuffer(input), pw, der, notExportable, log);
        };
        forEachBitFlip(pvk, run);
        forEachTruncation(pvk, run);
    }
    std::string blob = TempDir::read(dir.file("k.blob"));
    ASSERT_FALSE(blob.empty());
    auto convert = [&](const std::string& input) {
        LogNull log;
        DataBuffer der;
        (void)legacyKeyBlobToDer(TextBuffer(input), der, log);
    };
    forEachBitFlip(blob, convert);
    forEachTruncation(blob, convert);
}

}  // namespace
