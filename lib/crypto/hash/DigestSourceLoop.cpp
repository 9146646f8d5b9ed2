/*
 * Feeds a data source to a digest chunk by chunk through one heap buffer, reaching the digest only
 * through a function pointer and its context. Each chunk goes to the optional copy, then the
 * digest, then the progress monitor, so an abort takes effect after its chunk was digested. Once
 * the buffer exists, every way out of the loop meets at the wipe and free.
 */
#include "crypto/hash/DigestSourceLoop.h"

#include <cstdlib>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvDataSource.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"

namespace zavora {
namespace digestutil {

bool digestSourceLoop(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, DataBuffer* copy,
                      const char* abortMsg, uint32_t readSize, uint32_t bufferSize,
                      SourceUpdateFn update, void* ctx) {
    // Each read may store readSize bytes, so the buffer can never be smaller than that.
    if (bufferSize < readSize) {
        bufferSize = readSize;
    }
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(bufferSize));
    if (buf == nullptr) {
        return false;
    }
    bool ok = true;
    while (!src.endOfStream()) {
        uint32_t n = 0;
        if (!src.readSourcePM(buf, readSize, n, pm, log)) {
            ok = false;
            break;
        }
        if (n == 0) {
            if (src.endOfStream()) {
                break;
            }
            log.logError("Data source returned no data before reaching its end.");
            ok = false;
            break;
        }
        if (copy != nullptr) {
            (void)copy->append(buf, n);
        }
        update(ctx, buf, n);
        if (pm != nullptr && pm->consumeProgress(n, log)) {
            log.logError(abortMsg);
            ok = false;
            break;
        }
    }
    // The bytes read may be secret (a key file): wipe them before release.
    os::secureZero(buf, bufferSize);
    std::free(buf);
    return ok;
}

}  // namespace digestutil
}  // namespace zavora
