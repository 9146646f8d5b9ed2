#pragma once
// Reading the gzip file format (RFC 1952): one member of header, raw deflate
// data and a trailer of CRC-32 and size.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvDataSource;
class _zvIoParams;
class XString;
struct UnixTime;

// Reads and checks one gzip header from `src` (ID 1F 8B, method 8; the
// FEXTRA, FNAME, FCOMMENT and FHCRC fields are skipped) and returns its
// length in bytes, leaving the source at the deflate data; 0 on failure with
// the reason logged. Log context "consumeGzipHeader".
int32_t consumeGzipHeader(_zvDataSource& src, uint32_t readTimeoutMs, _zvIoParams& params,
                          LogBase& log);

// Replaces the output's contents with the data of the first gzip member of
// `in`. The member's trailer is read and checked: a CRC-32 or size that does
// not match the data, or a missing trailer, fails. Bytes after the member are
// ignored. On failure the output holds what was decoded. A maxDecoded
// other than 0 bounds the decoded size while decoding: the member fails
// ("Decoded data is larger than the limit.") as soon as it would pass it,
// and sets *overLimit (when given). Log context "unGzipSource".
[[nodiscard]] bool unGzipSource(const DataBuffer& in, DataBuffer& out, LogBase& log,
                                ProgressMonitor* pm, uint64_t maxDecoded = 0,
                                bool* overLimit = nullptr);

// Replaces a file by its un-gzipped form: the first gzipStart bytes are kept
// as they are, the gzip member that follows them is decoded (trailer checked
// as in unGzipSource) into path + ".tmp", which then replaces the file in one
// rename. False when the file cannot be read, the temporary file cannot be
// made, the data does not un-gzip or the rename fails; in every such case the
// file is left unchanged and the temporary file removed. maxDecoded bounds
// the decoded part as in unGzipSource. Log context "inPlaceUnGzipFile".
[[nodiscard]] bool inPlaceUnGzipFile(const char* utf8Path, uint64_t gzipStart, LogBase& log,
                                     ProgressMonitor* pm, uint64_t maxDecoded = 0,
                                     bool* overLimit = nullptr);
// The same for the regular file `name` in the folder open at `dirFd`: the
// file, name + ".tmp" and the rename are all reached through the folder's
// descriptor, never through a symbolic link. False for dirFd -1.
[[nodiscard]] bool inPlaceUnGzipFileIn(int dirFd, const char* name, uint64_t gzipStart,
                                       LogBase& log, ProgressMonitor* pm, uint64_t maxDecoded = 0,
                                       bool* overLimit = nullptr);

// ---- Compression (Gzip_Encode.cpp) ----

// Appends a gzip header to `out`: 1F 8B 08, the flags (FEXTRA when `extra`
// is not empty, FNAME when `fileName` is not empty, FCOMMENT when `comment`
// is not empty), the modification time (the low 32 bits of `modTime` when
// `includeTime` is set, else 0), XFL 00 and OS 0B, then the extra field (its
// size cut to 16 bits), the name and the comment in the ANSI code page, each
// ended by a zero byte. False (logged) only when memory runs out.
[[nodiscard]] bool writeGzipHeader(DataBuffer& out, XString& fileName, bool includeTime,
                                   const UnixTime& modTime, const DataBuffer& extra,
                                   XString& comment, LogBase& log);

// Appends one gzip member holding `in` to `out`: the fixed header
// 1F 8B 08 00 00 00 00 00 00 0B, the input deflated at `level` (0 to 9, any
// other value means 6), the CRC-32 and the size of the input, least
// significant byte first. `pm` may be null. On failure `out` keeps what was
// already appended. Log context "gzipSource".
[[nodiscard]] bool gzipSource(const DataBuffer& in, int32_t level, DataBuffer& out, LogBase& log,
                              ProgressMonitor* pm);

}  // namespace zavora
