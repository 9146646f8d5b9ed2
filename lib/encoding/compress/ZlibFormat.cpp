#include "encoding/compress/ZlibFormat.h"

#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "encoding/compress/InflateState.h"

namespace zavora {

bool inflateFromSource(bool zlib, _zvDataSource& src, _zvOutput& out, bool deflate64,
                       _zvIoParams& params, uint32_t readTimeoutMs, LogBase& log) {
    InflateState st({.zlibWrapper = zlib, .deflate64 = deflate64});
    return inflateFromSourceWith(st, zlib, src, out, params, readTimeoutMs, log);
}

bool inflateFromSourceWith(InflateState& st, bool zlib, _zvDataSource& src, _zvOutput& out,
                           _zvIoParams& params, uint32_t readTimeoutMs, LogBase& log) {
    LogContextExitor ctx(log, "inflateFromSource");
    if (zlib) {
        // The sink keeps the Adler-32 of what it receives from here on.
        out.m_computeAdler32 = true;
        out.m_adler32 = 1;
    }
    // Reads of 128 KiB: each decode call copies the window back out of a
    // sink it decoded into in place, a cost shared by all that call decodes.
    if (!st.inflateSource(&src, 131072, &out, params, readTimeoutMs, log)) {
        log.logError("Inflate from source failed.");
        return false;
    }
    if (zlib && out.m_adler32 != st.trailerAdler32()) {
        log.logError("Computed and received Adler checksums do NOT match.");
        return false;
    }
    return true;
}

}  // namespace zavora
