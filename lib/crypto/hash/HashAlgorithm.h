#pragma once
// Digest algorithm ids: their table (names, lengths, OIDs), name and OID parsing,
// and the dispatch that digests bytes or a gather list for an id.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class Oid;
class ProgressMonitor;
class StringBuffer;
class _zvBufferSet;
class _zvDataSource;

// Digest algorithm number used throughout the library:
//  1 SHA-1, 2 SHA-384, 3 SHA-512, 4 MD2, 5 MD5, 7 SHA-256, 8 MD4, 9..12 RIPEMD-128/160/256/320,
//  15 SHA-1 cut to 12 bytes, 17 SHA-256 tree hash, 18 SHA-256 tree combine;
//  6, 13, 16 are names only; 0, 14 and other values are "None".
using HashAlgorithmId = int32_t;

// Room for the largest digest any id writes.
constexpr uint32_t kMaxHashLen = 64;

// Digest length in bytes; 16 for ids outside the table.
uint32_t hashLength(HashAlgorithmId id);
// Block length of the function that computes the id's digest (HMAC's B): 128 for
// SHA-384 and SHA-512, 64 for every other id.
uint32_t hashBlockLength(HashAlgorithmId id);
// Replaces the output's text by the id's name ("None" outside the table); false only
// when memory runs out.
bool hashAlgName(HashAlgorithmId id, StringBuffer& out);
// Id for an algorithm name, parsed leniently (case, blanks, '-', '_' and the word
// "digest" ignored; the name may sit inside a longer text such as
// "sha256WithRSAEncryption"). A null or empty name gives 1 (SHA-1); a name of a
// digest this library does not compute (SHA-224, SHA-512/224, SHA-3, SHAKE, SM3,
// GOST, a misspelling) gives 0, never a substitute.
HashAlgorithmId hashAlgIdFromName(const char* name);
// hashAlgIdFromName for callers that take names from applications or files: false
// for a name it gives 0 for, with "Unsupported hash algorithm." and the name as
// "hashAlg" in the log.
[[nodiscard]] bool hashAlgIdFromNameChecked(const char* name, HashAlgorithmId& id, LogBase& log);
// 1, 5, 4, 7, 2 or 3 for the exact dotted OID text of SHA-1, MD5, MD2, SHA-256,
// SHA-384, SHA-512; 0 otherwise.
HashAlgorithmId hashAlgIdFromOid(const StringBuffer& oidText);
// Fills the Oid for ids 1, 2, 3, 4, 5, 7 and returns true; false and the Oid
// unchanged for every other id.
bool hashAlgToOid(HashAlgorithmId id, Oid& oid);

// Writes the digest of the bytes to out (nothing when out is null). Null data is
// hashed as empty input. out must hold the full digest computed: 20 bytes for the
// SHA-1 fallback and id 15; kMaxHashLen covers every id. Ids outside the table (and
// the name-only ids) give SHA-1. For id 18 the input must be a non-zero multiple of
// 32 bytes; otherwise nothing is written.
void hashBytesRaw(const void* data, uint32_t len, HashAlgorithmId id, uint8_t* out);
// Appends hashLength(id) bytes of the digest to out; nothing is appended when the
// buffer cannot grow or the digest wrote nothing.
void hashBytes(const void* data, uint32_t len, HashAlgorithmId id, DataBuffer& out);
// Digest of `count` pieces taken in order as one message, equal to hashBytesRaw of
// the pieces joined; nothing when out is null.
void hashPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                HashAlgorithmId id, uint8_t* out);
// hashPieces over the set's pieces 0..count-1.
void hashBufferSet(const _zvBufferSet& set, HashAlgorithmId id, uint8_t* out);
// Reads the source to its end and appends hashLength(id) bytes of its digest to out.
// The copy, when given, receives every byte read; the monitor, when given, receives
// the progress and may abort. Ids 1 and 15 digest with SHA-1, 2, 3, 7 with SHA-384,
// SHA-512, SHA-256, 4 MD2, 5 MD5, 8 MD4, 9..12 RIPEMD, 17 the tree hash. Any other id
// is refused without reading the source ("Invalid hash algorithm ID for hashing data
// source" and the id as "hashAlg"). False, with nothing appended, when the id is
// refused, the digest fails (read failure, abort) or the output cannot grow.
bool hashDataSource(_zvDataSource& src, HashAlgorithmId id, DataBuffer* copy, DataBuffer& out,
                    ProgressMonitor* pm, LogBase& log);

namespace hashdetail {
// hashBytesRaw / hashPieces that say whether a digest was written.
bool hashBytesChecked(const void* data, uint32_t len, HashAlgorithmId id, uint8_t* out);
bool hashPiecesChecked(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                       HashAlgorithmId id, uint8_t* out);
}  // namespace hashdetail

}  // namespace zavora
