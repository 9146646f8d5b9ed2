/*
 * Maps digest ids to names, lengths and OIDs, turns names and OIDs back into ids, and runs the
 * digest an id selects over bytes, pieces or a data source. Each of the three paths first tries
 * visitObjectDigest, then a switch for the SHA digests and tree hashes. For bytes and pieces that
 * switch falls back to SHA-1, while a data source with an unknown id is refused. The public byte
 * and piece forms drop the result of the checked forms in hashdetail. The appending forms take
 * their length from the table, not from the digest that ran.
 */
#include "crypto/hash/HashAlgorithm.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/DigestUtil.h"
#include "crypto/hash/Oid.h"
#include "crypto/hash/Ripemd.h"
#include "crypto/hash/zvMd2.h"
#include "crypto/hash/zvMd4.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/hash/zvSha2.h"

namespace zavora {

namespace {

// The length is what the appending forms keep, which can be less than the digest writes: id 15
// runs SHA-1 for 20 bytes and keeps 12. A null oid marks an id that has no OID here.
struct HashEntry {
    HashAlgorithmId id;
    const char* name;
    uint32_t length;
    const char* oid;
};

// Ids 6, 13 and 16 have a name and length but no digest of their own. hashBytes runs SHA-1 for
// them and appends the first 16 of its 20 bytes.
constexpr HashEntry kHashTable[] = {
    {1, "SHA-1", 20, "1.3.14.3.2.26"},
    {2, "SHA-384", 48, "2.16.840.1.101.3.4.2.2"},
    {3, "SHA-512", 64, "2.16.840.1.101.3.4.2.3"},
    {4, "MD2", 16, "1.2.840.113549.2.2"},
    {5, "MD5", 16, "1.2.840.113549.2.5"},
    {6, "HAVAL", 16, nullptr},
    {7, "SHA-256", 32, "2.16.840.1.101.3.4.2.1"},
    {8, "MD4", 16, nullptr},
    {9, "RIPEMD128", 16, nullptr},
    {10, "RIPEMD160", 20, nullptr},
    {11, "RIPEMD256", 32, nullptr},
    {12, "RIPEMD320", 40, nullptr},
    {13, "GOST", 16, nullptr},
    {15, "SHA1_96", 12, nullptr},
    {16, "ssl_shamd5", 16, nullptr},
    {17, "SHA256-TREE-HASH", 32, nullptr},
    {18, "SHA256-TREE-COMBINE", 32, nullptr},
};

// Searches by id instead of indexing, since the ids start at 1 and skip 14. The null for an
// unknown id becomes length 16 or the name "None" in the callers.
const HashEntry* findEntry(HashAlgorithmId id) {
    for (const HashEntry& e : kHashTable) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

// Streams pieces into a digest object with update/final members.
template <class Digest>
void streamPieces(Digest& d, const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                  uint8_t* out) {
    d.initialize();
    for (uint32_t i = 0; i < count; ++i) {
        d.update(data[i], lengths[i]);
    }
    d.final(out);
}

}  // namespace

uint32_t hashLength(HashAlgorithmId id) {
    const HashEntry* e = findEntry(id);
    return e != nullptr ? e->length : 16;
}

// Ids that fall back to SHA-1 get 64 too, which is SHA-1's own block size, so the HMAC pads fit
// the digest that really runs.
uint32_t hashBlockLength(HashAlgorithmId id) { return (id == 2 || id == 3) ? 128 : 64; }

bool hashAlgName(HashAlgorithmId id, StringBuffer& out) {
    const HashEntry* e = findEntry(id);
    return out.setString(e != nullptr ? e->name : "None");
}

HashAlgorithmId hashAlgIdFromName(const char* name) {
    // Normalise: drop blanks, tabs, CR, LF, '-' and '_' (trimming the ends is implied),
    // lower-case ASCII, then remove every "digest".
    std::string s;
    if (name != nullptr) {
        for (const char* p = name; *p != '\0'; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (asciiIsWhite(c) || c == '-' || c == '_') {
                continue;
            }
            s.push_back(static_cast<char>(asciiToLower(c)));
        }
    }
    // The search restarts at the front after each removal because closing the gap can form the
    // word again: "digdigestest" loses its middle and becomes "digest", which the next round
    // removes.
    for (size_t pos = s.find("digest"); pos != std::string::npos; pos = s.find("digest")) {
        s.erase(pos, 6);
    }
    // Text made only of separators and the word "digest" ends up here too and counts as no name
    // given, not as an unknown one.
    if (s.empty()) {
        return 1;
    }
    // A name is found inside a longer text ("sha256WithRSAEncryption"), but not
    // as the start of a longer algorithm name (a digit or '/' after it), so
    // "sha512/224" or "sha512224" is not taken for SHA-512.
    auto has = [&s](const char* needle) {
        const size_t n = std::strlen(needle);
        // A hit followed by a digit or '/' does not end the search, as a later one may still
        // qualify: in "sha2561,sha256" the first is passed over and the second accepted.
        for (size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) {
            const size_t after = pos + n;
            if (after == s.size() ||
                (!asciiIsDigit(static_cast<unsigned char>(s[after])) && s[after] != '/')) {
                return true;
            }
        }
        return false;
    };
    // "SHA1_96" has become "sha196", which the sha1 test below would reject because a digit
    // follows, so it needs a test of its own.
    if (has("sha196")) {
        return 15;
    }
    if (has("sha1")) {
        return 1;
    }
    // "SHA256-TREE-COMBINE" is now "sha256treecombine": a letter follows "sha256", so it matches,
    // and the two further words select 18. Without "combine" it is 17, and without "tree" plain
    // SHA-256.
    if (has("sha256")) {
        if (has("tree")) {
            return has("combine") ? 18 : 17;
        }
        return 7;
    }
    static constexpr struct {
        const char* text;
        HashAlgorithmId id;
    } kRest[] = {{"sha384", 2},     {"sha512", 3},     {"ripemd128", 9}, {"ripemd160", 10},
                 {"ripemd256", 11}, {"ripemd320", 12}, {"md5", 5},       {"md2", 4},
                 {"md4", 8}};
    // When a text names several digests, the order of the tests decides, not the order in the
    // text: "md5,sha1" has already returned 1 above, and among these rows the earliest wins.
    for (const auto& r : kRest) {
        if (has(r.text)) {
            return r.id;
        }
    }
    return 0;
}

bool hashAlgIdFromNameChecked(const char* name, HashAlgorithmId& id, LogBase& log) {
    // The id is stored before the check, so on failure the caller's variable holds 0 and not its
    // old value.
    id = hashAlgIdFromName(name);
    if (id != 0) {
        return true;
    }
    log.logError("Unsupported hash algorithm.");
    log.logData("hashAlg", name != nullptr ? name : "");
    return false;
}

HashAlgorithmId hashAlgIdFromOid(const StringBuffer& oidText) {
    // Each id listed here must have a table row with an OID, because the lookup below is used
    // without a null test.
    static constexpr HashAlgorithmId kWithOid[] = {1, 5, 4, 7, 2, 3};
    for (HashAlgorithmId id : kWithOid) {
        if (oidText.equals(findEntry(id)->oid)) {
            return id;
        }
    }
    return 0;
}

bool hashAlgToOid(HashAlgorithmId id, Oid& oid) {
    static constexpr uint32_t kSha1[] = {1, 3, 14, 3, 2, 26};
    static constexpr uint32_t kMd2[] = {1, 2, 840, 113549, 2, 2};
    static constexpr uint32_t kMd5[] = {1, 2, 840, 113549, 2, 5};
    // The SHA-2 OIDs share their first eight arcs; the chosen case fills in the ninth. Id 7 gives
    // 2.16.840.1.101.3.4.2.1, which must stay in step with the text in kHashTable.
    uint32_t sha2[] = {2, 16, 840, 1, 101, 3, 4, 2, 0};
    switch (id) {
        case 1:
            return oid.setArcs(kSha1, 6);
        case 4:
            return oid.setArcs(kMd2, 6);
        case 5:
            return oid.setArcs(kMd5, 6);
        case 7:
            sha2[8] = 1;
            return oid.setArcs(sha2, 9);
        case 2:
            sha2[8] = 2;
            return oid.setArcs(sha2, 9);
        case 3:
            sha2[8] = 3;
            return oid.setArcs(sha2, 9);
        default:
            return false;
    }
}

namespace {

// Runs f on a fresh digest object for the ids computed by a streaming object
// (MD2, MD5, MD4, RIPEMD-128/160/256/320). Returns false, leaving `result`
// alone, for every other id.
template <class F>
bool visitObjectDigest(HashAlgorithmId id, F&& f, bool& result) {
    // The return value says only whether the id was handled here; the outcome of the digest itself
    // goes to result. The callback must accept every one of these types, which is why the callers
    // pass generic lambdas.
    switch (id) {
        case 4: {
            _zvMd2 d;
            result = f(d);
            return true;
        }
        case 5: {
            _zvMd5 d;
            result = f(d);
            return true;
        }
        case 8: {
            _zvMd4 d;
            result = f(d);
            return true;
        }
        case 9: {
            Ripemd128 d;
            result = f(d);
            return true;
        }
        case 10: {
            Ripemd160 d;
            result = f(d);
            return true;
        }
        case 11: {
            Ripemd256 d;
            result = f(d);
            return true;
        }
        case 12: {
            Ripemd320 d;
            result = f(d);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

namespace hashdetail {

bool hashBytesChecked(const void* data, uint32_t len, HashAlgorithmId id, uint8_t* out) {
    if (out == nullptr) {
        return false;
    }
    if (data == nullptr) {
        len = 0;
    }
    bool result = false;
    if (visitObjectDigest(
            id,
            [&](auto& d) {
                d.digestBytes(data, len, out);
                return true;
            },
            result)) {
        return result;
    }
    switch (id) {
        case 2:
            return _zvSha2::sha384Bytes(data, len, out);
        case 3:
            return _zvSha2::sha512Bytes(data, len, out);
        case 7:
            return _zvSha2::sha256Bytes(data, len, out);
        case 17:
            return _zvSha2::treeHashBytes(data, len, out);
        case 18:
            return _zvSha2::treeHashCombine(static_cast<const uint8_t*>(data), len, out);
        // Ids 1 and 15 arrive here along with the unknown ones. All 20 bytes are written, and
        // cutting them to hashLength is left to the caller.
        default:
            _zvSha1::digestBytes(data, len, out);
            return true;
    }
}

bool hashPiecesChecked(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                       HashAlgorithmId id, uint8_t* out) {
    if (out == nullptr) {
        return false;
    }
    // A missing list is hashed as the empty message, which id 18 refuses, so the result can still
    // be false.
    if (count == 0 || data == nullptr || lengths == nullptr) {
        return hashBytesChecked(nullptr, 0, id, out);
    }
    bool result = false;
    if (visitObjectDigest(
            id,
            [&](auto& d) {
                streamPieces(d, data, lengths, count, out);
                return true;
            },
            result)) {
        return result;
    }
    switch (id) {
        case 2:
            return _zvSha2::sha384Pieces(data, lengths, count, out);
        case 3:
            return _zvSha2::sha512Pieces(data, lengths, count, out);
        case 7:
            return _zvSha2::sha256Pieces(data, lengths, count, out);
        case 17:
        case 18: {
            // The tree hashes need the message in one piece: join the pieces.
            uint64_t total = 0;
            // The sum is kept in 64 bits because 32-bit lengths can add up to more than one call
            // takes: two pieces of 3,000,000,000 bytes give 6,000,000,000, above 4,294,967,295,
            // and are refused. Null pieces count as zero here and are skipped in the copy below,
            // so the total and the bytes copied agree.
            for (uint32_t i = 0; i < count; ++i) {
                total += (data[i] != nullptr) ? lengths[i] : 0;
            }
            if (total > 0xffffffffull) {
                return false;
            }
            // malloc(0) may return null, which would look like running out of memory, so an empty
            // message still asks for one byte.
            uint8_t* joined = static_cast<uint8_t*>(std::malloc(total != 0 ? total : 1));
            if (joined == nullptr) {
                return false;
            }
            uint64_t off = 0;
            for (uint32_t i = 0; i < count; ++i) {
                if (data[i] != nullptr && lengths[i] != 0) {
                    std::memcpy(joined + off, data[i], lengths[i]);
                    off += lengths[i];
                }
            }
            bool ok = hashBytesChecked(joined, static_cast<uint32_t>(total), id, out);
            // The joined buffer is a second copy of the message, so it is wiped while it is still
            // ours, before the free.
            os::secureZero(joined, total);
            std::free(joined);
            return ok;
        }
        default:
            _zvSha1::digestPieces(data, lengths, count, out);
            return true;
    }
}

}  // namespace hashdetail

void hashBytesRaw(const void* data, uint32_t len, HashAlgorithmId id, uint8_t* out) {
    (void)hashdetail::hashBytesChecked(data, len, id, out);
}

void hashPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                HashAlgorithmId id, uint8_t* out) {
    (void)hashdetail::hashPiecesChecked(data, lengths, count, id, out);
}

void hashBufferSet(const _zvBufferSet& set, HashAlgorithmId id, uint8_t* out) {
    (void)hashdetail::hashPiecesChecked(set.data, set.lengths, digestutil::bufferSetCount(set), id,
                                        out);
}

bool hashDataSource(_zvDataSource& src, HashAlgorithmId id, DataBuffer* copy, DataBuffer& out,
                    ProgressMonitor* pm, LogBase& log) {
    // Sized for the largest digest and not for hashLength(id), since id 15 has 20 bytes written
    // here and only 12 appended.
    uint8_t digest[kMaxHashLen];
    bool ok = false;
    bool handled = visitObjectDigest(
        id, [&](auto& d) { return d.digestDataSource(src, pm, log, digest, copy); }, ok);
    if (!handled) {
        switch (id) {
            case 1:
            case 15:
                ok = _zvSha1::digestDataSource(src, pm, log, digest, copy);
                break;
            case 2:
                ok = _zvSha2::sha384DataSource(src, digest, pm, log, copy);
                break;
            case 3:
                ok = _zvSha2::sha512DataSource(src, digest, pm, log, copy);
                break;
            case 7:
                ok = _zvSha2::sha256DataSource(src, digest, pm, log, copy);
                break;
            case 17:
                ok = _zvSha2::treeHashDataSource(src, digest, pm, log, copy);
                break;
            // Id 18 is refused here as well, although the byte and piece forms accept it. Nothing
            // has been written to digest yet, so returning past the wipe leaves nothing behind.
            default:
                log.logError("Invalid hash algorithm ID for hashing data source");
                log.logDataLong("hashAlg", id);
                return false;
        }
    }
    if (ok) {
        ok = out.append(digest, hashLength(id));
    }
    os::secureZero(digest, sizeof digest);
    return ok;
}

void hashBytes(const void* data, uint32_t len, HashAlgorithmId id, DataBuffer& out) {
    uint8_t digest[kMaxHashLen];
    // The digest is made in a local buffer, so a refused input, such as 33 bytes for id 18, leaves
    // the output untouched.
    if (hashdetail::hashBytesChecked(data, len, id, digest)) {
        (void)out.append(digest, hashLength(id));
    }
    os::secureZero(digest, sizeof digest);
}

}  // namespace zavora
