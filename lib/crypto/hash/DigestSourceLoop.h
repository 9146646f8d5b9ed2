#pragma once
// The loop that every digest class runs to digest a data source: read in chunks,
// copy, update, report progress, stop on an abort. Internal to lib/crypto/hash.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvDataSource;

namespace digestutil {

// Read size and read-buffer size of the digests (the tree hash has its own).
constexpr uint32_t kSourceReadSize = 20000;
constexpr uint32_t kSourceBufferSize = 20008;

using SourceUpdateFn = void (*)(void* ctx, const uint8_t* data, uint32_t n);

// Reads the source to its end in reads of up to readSize bytes (through a buffer of
// bufferSize bytes). Each non-empty read is appended to `copy` when given (a failed
// append does not stop the digest), handed to update(ctx, ...), and its count given
// to the monitor; when the monitor answers that the call must stop, abortMsg is
// logged as an error and the loop fails. A failed read fails the loop (the read has
// logged its reason), as does a read that brings nothing while the source is not at
// its end (a stalled source would otherwise be read for ever). An allocation
// failure of the read buffer fails without a message. The caller finishes its
// digest only when this returns true.
bool digestSourceLoop(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, DataBuffer* copy,
                      const char* abortMsg, uint32_t readSize, uint32_t bufferSize,
                      SourceUpdateFn update, void* ctx);

// The loop over a digest object with an update(const void*, uint32_t) member.
template <class Digest>
bool digestSourceInto(Digest& d, _zvDataSource& src, ProgressMonitor* pm, LogBase& log,
                      DataBuffer* copy, const char* abortMsg) {
    SourceUpdateFn fn = [](void* ctx, const uint8_t* data, uint32_t n) {
        static_cast<Digest*>(ctx)->update(data, n);
    };
    return digestSourceLoop(src, pm, log, copy, abortMsg, kSourceReadSize, kSourceBufferSize, fn,
                            &d);
}

}  // namespace digestutil
}  // namespace zavora
