#pragma once
// The library's process-wide random source.
//
// Every random byte of the library (keys, nonces, padding, salts, ids) comes
// from here. The source is a Fortuna generator (AES-256 in counter mode,
// rekeyed after every request) seeded with 32 bytes of system entropy on
// first use and fed fresh system entropy into its pools at regular
// intervals. Bytes given to the reseed and import operations are added as
// entropy; they never replace the generator's state.
//
// fork(): a child process never draws from the generator it inherited. Before
// its first draw the inherited state is wiped and a new generator is keyed
// from fresh system entropy alone, so two children of one parent, and a child
// and its parent, never share output. Fork handlers, installed by the first
// start, hold the source's locks across the fork, so a child never inherits
// them held by a thread that does not exist in it.
//
// Before the first use the source starts itself. After randomSourceFinalize
// (the library's global clean-up), or when it cannot start, the entry points
// that are meant to succeed read system entropy directly, and fail when even
// that fails; no output ever comes from a weaker generator.
//
// Thread-safe: one recursive lock guards the generator and the id counter.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;

// Creates the lock and seeds the generator once. False after finalisation
// ("Random number generator already finalized." and the use-after-clean-up
// notice) or when system entropy cannot seed it.
[[nodiscard]] bool randomSourceInit(LogBase& log);
// False once finalized; true when running; else randomSourceInit quietly.
[[nodiscard]] bool randomSourceEnsureInit();
// Final: the generator is destroyed and never restarts.
void randomSourceFinalize();

// Appends n random bytes (room reserved first). n = 0 is true.
[[nodiscard]] bool genRandomBytes(uint32_t n, DataBuffer& out);
// The same, logging "Failed to generate random bytes." on failure.
[[nodiscard]] bool genRandomBytesLogged(uint32_t n, DataBuffer& out, LogBase& log);
// Fills n bytes at p (null: false; n = 0: true).
[[nodiscard]] bool genRandomFill(uint32_t n, uint8_t* p);
// Appends n random bytes none of which is zero. Fails after finalisation
// ("Already finalized.").
[[nodiscard]] bool genRandomNonZeroBytes(uint32_t n, DataBuffer& out, LogBase& log);
// A random 32-bit word. Never fails: when neither the generator nor system
// entropy can deliver, the process is stopped rather than return a guessable
// value.
uint32_t randomUint32();
// Uniform in [lo, hi]; lo when lo == hi; hi when lo > hi.
uint32_t randomIntInRange(uint32_t lo, uint32_t hi);
// 1, 2, 3 ... in one process (after 0xFFFFFFFF comes 1 again); 0 only when
// the source is finalized or cannot start.
uint32_t nextUniqueId();

// Adds the seed's bytes as entropy and reseeds. False when not running.
[[nodiscard]] bool randomSourceReseed(const DataBuffer& seed);
// Adds the bytes decoded from base64 text as entropy and reseeds. False when
// not running or the text cannot be decoded ("Failed to import base64 entropy
// for R250", the message kept from the generator this source replaced).
[[nodiscard]] bool randomSourceImportEntropy(const StringBuffer& b64, LogBase& log);
// Replaces out with 44 characters of base64: the SHA-256 digest of 32 fresh
// generator bytes (suitable for a later import). False when not running.
[[nodiscard]] bool randomSourceExportEntropy(StringBuffer& out);
// Adds seed bytes as entropy (all of them, 32 at a time) and reseeds; an empty
// seed adds 32 bytes of system entropy. Caller holds the source's lock (or the
// lock is taken recursively). False when not running or entropy failed.
[[nodiscard]] bool randomSourceSeed(const DataBuffer& seed);

// Fills n bytes straight from system entropy (used when the generator is not
// available). n = 0: true; null p: false.
[[nodiscard]] bool fallbackRandomFill(uint32_t n, uint8_t* p);
// System entropy; log context "getEntropy". False for n < 0, null p, or when
// the system cannot deliver ("Failed to get system entropy.").
[[nodiscard]] bool getEntropy(int32_t n, uint8_t* p, LogBase& log);

// Tests only: sets the next value of the unique-id counter.
void randomSourceSetNextUniqueIdForTest(uint32_t v);

}  // namespace zavora
