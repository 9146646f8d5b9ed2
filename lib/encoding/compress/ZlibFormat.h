#pragma once
// Whole-stream operations of the zlib format (RFC 1950) and raw deflate over
// data sources and output sinks.

#include <cstdint>

namespace zavora {

class InflateState;
class LogBase;
class _zvDataSource;
class _zvIoParams;
class _zvOutput;

// Decodes one stream read from `src` into `out`: a zlib stream when `zlib` is
// set (its Adler-32 trailer checked against the decoded bytes), raw deflate
// otherwise; `deflate64` selects the 65536-byte window. The source is left
// just after the stream. False, with the reason logged ("Inflate from source
// failed.", "Computed and received Adler checksums do NOT match."), on damaged,
// truncated or aborted data. Log context "inflateFromSource".
[[nodiscard]] bool inflateFromSource(bool zlib, _zvDataSource& src, _zvOutput& out, bool deflate64,
                                     _zvIoParams& params, uint32_t readTimeoutMs, LogBase& log);

// inflateFromSource with a decoder the caller prepared (format fields and the
// CRC-32 switch set), so that it can read the decoder afterwards.
[[nodiscard]] bool inflateFromSourceWith(InflateState& st, bool zlib, _zvDataSource& src,
                                         _zvOutput& out, _zvIoParams& params,
                                         uint32_t readTimeoutMs, LogBase& log);

// ---- Compression (ZlibFormat_Deflate.cpp) ----

// Compresses everything `src` delivers into `out`: a zlib stream (78 9C, the
// deflate data, the Adler-32 of the input most significant byte first) when
// `zlib` is set, raw deflate otherwise. The level is 0 to 9 (any other value
// means 6). The end of the source is a read that delivers zero bytes. False,
// with the reason logged, on a read, write or compression failure or an
// abort; the sink keeps what was already written. Log context
// "deflateFromSource" in verbose mode only.
[[nodiscard]] bool deflateFromSource(bool zlib, _zvDataSource& src, _zvOutput& out, int32_t level,
                                     _zvIoParams& params, LogBase& log);

}  // namespace zavora
