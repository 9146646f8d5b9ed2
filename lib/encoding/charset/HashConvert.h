#pragma once
// Hashed code-page mapping table of the table store.

#include <atomic>
#include <cstdint>

namespace zavora {

class UnicodeLookup;

// A map from two-byte keys to one- or two-byte values, with a 256-entry
// single-byte table beside it.
//
// A from-Unicode table (kind 1) is keyed by the two bytes of a UTF-16LE unit
// (low byte first) and answers the code bytes of the page (lead byte first).
// A to-Unicode table (kind 2) is keyed by the two code bytes (lead byte first)
// and answers the UTF-16LE bytes of the unit; its one-byte codes live in the
// single-byte table.
//
// Keys hash to k1 * 256 + k0. Each key has a primary slot (hash modulo the
// slot count; 5 bytes: key 0, key 1, value 0, value 1, one-byte flag; a slot
// whose key bytes are both 0 is empty) and an overflow list (hash modulo the
// bucket count): one heap block of records {2, k0, k1, value length, value
// bytes} closed by a 0 byte. Inserting never replaces: an earlier entry keeps
// answering. Once entries have been removed (removal flag), an empty primary
// slot no longer proves that a key is absent.
//
// A published table is read-only and shared by every thread without a lock.
class HashConvert {
public:
    static constexpr uint32_t kFromUnicode = 1;
    static constexpr uint32_t kToUnicode = 2;

    HashConvert() = default;
    virtual ~HashConvert();
    HashConvert(const HashConvert&) = delete;
    HashConvert& operator=(const HashConvert&) = delete;

    // A new empty table for the page; null when memory runs out.
    static HashConvert* createNew(uint32_t codePage);

    // Clears the table, then allocates slotCount empty primary slots and the
    // overflow list array (half the slot count, at least 283 lists). False
    // when memory runs out (the table is then left cleared).
    [[nodiscard]] bool init(uint32_t slotCount);
    // Zeroes the single-byte table and frees the slots and every list.
    void clear();

    // Stores the key with a one-byte (value[0]) or two-byte value. False when
    // the table has no slots or memory runs out.
    bool insert(uint8_t k0, uint8_t k1, const uint8_t* value, bool oneByte);
    // The value bytes of the key into out[0..1]; returns their count (1 or 2)
    // or 0 when the key is absent.
    uint32_t lookup(uint8_t k0, uint8_t k1, uint8_t* out) const;
    // The answers of lookup for all 65536 keys, indexed by k0 | k1 << 8:
    // the value bytes as value[0] | value[1] << 8 (value[1] is 0 for a
    // one-byte value), with two bit maps for the rare cases that this does
    // not settle: keys found whose value is 0, and keys whose value has two
    // bytes. The conversion kernels read it instead of hashing every
    // character; its 128 KiB of values stay in the processor's caches far
    // better than the hashed slots.
    struct Dense {
        uint16_t value[65536];
        uint8_t foundZero[8192];
        uint8_t twoBytes[8192];

        // The count of value bytes of the key (0 when absent) and the value.
        uint32_t lookup(uint32_t key, uint16_t& v) const {
            v = value[key];
            if (v == 0 && (foundZero[key >> 3] & (1u << (key & 7))) == 0) {
                return 0;
            }
            return (twoBytes[key >> 3] & (1u << (key & 7))) != 0 ? 2 : 1;
        }
    };
    // Built on first use, once per table and safely for concurrent first
    // users (the first published copy wins); dropped by every change of the
    // table. Null when memory runs out.
    const Dense* denseLookup() const;

    // Removes the key: a key in its primary slot only empties that slot (an
    // overflow duplicate then answers); otherwise every overflow record of
    // the key is dropped.
    void remove(uint8_t k0, uint8_t k1);

    bool isAsciiIdentity() const { return m_ascii; }
    void setAsciiIdentity(bool b) { m_ascii = b; }
    void setRemovalFlag() { m_removed = true; }

    uint32_t getKind() const { return m_kind; }
    void setKind(uint32_t kind) { m_kind = kind; }
    uint32_t getCodePage() const { return m_codePage; }
    uint32_t getSlotCount() const { return m_slotCount; }
    uint32_t getBucketCount() const { return m_bucketCount; }

    // The UTF-16 unit of one-byte code b in a to-Unicode table (0: none).
    uint16_t singleByteUnit(uint8_t b) const {
        return static_cast<uint16_t>(m_single[2 * b] | (m_single[2 * b + 1] << 8));
    }
    void setSingleByteUnit(uint8_t b, uint16_t unit) {
        m_single[2 * b] = static_cast<uint8_t>(unit);
        m_single[2 * b + 1] = static_cast<uint8_t>(unit >> 8);
    }

    // Adds to `target`, as a to-Unicode table, the reverse of every entry of
    // this from-Unicode table (primary slots and overflow lists): a one-byte
    // value v sets target's single-byte entry v, a two-byte value becomes a
    // key whose value is this key. Where several units give one code, the
    // lowest unit is kept. False when memory runs out.
    bool reverseInto(HashConvert& target) const;
    // Fills the lookup from this to-Unicode table: entry b (1..255) is b for
    // b < 0x80 when the ASCII flag is set, else the single-byte table's unit.
    void fillUnicodeLookup(UnicodeLookup& lookup) const;

private:
    uint8_t* slotAt(uint32_t hash) const { return m_slots + 5 * (hash % m_slotCount); }
    // Frees the dense array (the table is being changed).
    void dropDense();
    bool appendOverflow(uint32_t bucket, uint8_t k0, uint8_t k1, const uint8_t* value,
                        uint32_t valueLen);
    static uint32_t listLength(const uint8_t* list);

    bool m_ascii = false;
    uint32_t m_bucketCount = 0;
    uint8_t** m_lists = nullptr;
    uint32_t m_slotCount = 0;
    uint8_t* m_slots = nullptr;
    bool m_removed = false;
    uint32_t m_kind = 0;
    uint32_t m_codePage = 0;
    uint8_t m_single[512] = {};
    mutable std::atomic<Dense*> m_dense{nullptr};
};

}  // namespace zavora
