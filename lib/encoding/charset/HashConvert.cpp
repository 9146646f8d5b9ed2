/*
 * Stores and answers the two-byte mappings of a code page. An entry goes to its primary slot or,
 * when that slot is taken, to a heap block shared by its bucket, and lookups search in the same
 * order. A flat copy of the answers is built on demand for readers and freed by inserting,
 * removing or clearing, so changes must be finished before readers share the table. Keyed entries
 * can be stored only after init has succeeded. A from-Unicode table can be reversed into a
 * to-Unicode one, which in turn can fill a direct single-byte lookup.
 */
#include "encoding/charset/HashConvert.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "encoding/charset/UnicodeLookup.h"

namespace zavora {

namespace {

constexpr uint32_t kMinBuckets = 283;

// Bytes of one overflow record: key length, 2 key bytes, value length, value.
uint32_t recordSize(const uint8_t* rec) { return 1 + rec[0] + 1 + rec[1 + rec[0]]; }

}  // namespace

HashConvert::~HashConvert() { clear(); }

HashConvert* HashConvert::createNew(uint32_t codePage) {
    HashConvert* t = new (std::nothrow) HashConvert();
    if (t != nullptr) {
        t->m_codePage = codePage;
    }
    return t;
}

// A pointer handed out earlier by denseLookup dangles after this call, so no reader may still hold
// one while the table is being changed.
void HashConvert::dropDense() {
    Dense* d = m_dense.exchange(nullptr, std::memory_order_acq_rel);
    std::free(d);
}

const HashConvert::Dense* HashConvert::denseLookup() const {
    const Dense* d = m_dense.load(std::memory_order_acquire);
    if (d != nullptr) {
        return d;
    }
    auto* built = static_cast<Dense*>(std::calloc(1, sizeof(Dense)));
    if (built == nullptr) {
        return nullptr;
    }
    for (uint32_t key = 0; key < 65536; ++key) {
        uint8_t v[2] = {0, 0};
        // The index carries k0 in its low byte: key 0x3042 asks for k0 = 0x42 and k1 = 0x30.
        uint32_t n = lookup(static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), v);
        if (n == 0) {
            continue;
        }
        uint16_t value = static_cast<uint16_t>(v[0] | (n == 2 ? v[1] << 8 : 0));
        built->value[key] = value;
        // A stored value of 0 would look like an absent key in the value array, so it gets a bit
        // of its own. Key 0x41 sets bit 1 of byte 8.
        if (value == 0) {
            built->foundZero[key >> 3] |= static_cast<uint8_t>(1u << (key & 7));
        }
        if (n == 2) {
            built->twoBytes[key >> 3] |= static_cast<uint8_t>(1u << (key & 7));
        }
    }
    Dense* expected = nullptr;
    if (!m_dense.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
        // Another thread published its copy first; it answers the same.
        std::free(built);
        // The failed exchange has loaded the winner's pointer into expected.
        return expected;
    }
    return built;
}

// Kind, code page, ASCII flag and removal flag keep their values. The bucket count is reset last
// because the loop over the lists needs it.
void HashConvert::clear() {
    dropDense();
    std::memset(m_single, 0, sizeof(m_single));
    if (m_lists != nullptr) {
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            std::free(m_lists[i]);
        }
        std::free(m_lists);
        m_lists = nullptr;
    }
    std::free(m_slots);
    m_slots = nullptr;
    m_slotCount = 0;
    m_bucketCount = 0;
}

bool HashConvert::init(uint32_t slotCount) {
    clear();
    if (slotCount == 0) {
        return false;
    }
    uint32_t buckets = slotCount / 2;
    if (buckets < kMinBuckets) {
        buckets = kMinBuckets;
    }
    // Zeroed memory is required here: key bytes 0, 0 mark a slot as empty and a null pointer marks
    // a bucket without a list.
    m_slots = static_cast<uint8_t*>(std::calloc(slotCount, 5));
    m_lists = static_cast<uint8_t**>(std::calloc(buckets, sizeof(uint8_t*)));
    if (m_slots == nullptr || m_lists == nullptr) {
        // Either allocation may have succeeded alone; freeing the null one does nothing.
        std::free(m_slots);
        std::free(m_lists);
        m_slots = nullptr;
        m_lists = nullptr;
        return false;
    }
    m_slotCount = slotCount;
    m_bucketCount = buckets;
    return true;
}

// Counts the bytes of all records without the closing 0, which is also the offset where the next
// record goes.
uint32_t HashConvert::listLength(const uint8_t* list) {
    uint32_t n = 0;
    while (list[n] != 0) {
        n += recordSize(list + n);
    }
    return n;
}

bool HashConvert::appendOverflow(uint32_t bucket, uint8_t k0, uint8_t k1, const uint8_t* value,
                                 uint32_t valueLen) {
    uint8_t* old = m_lists[bucket];
    uint32_t used = old != nullptr ? listLength(old) : 0;
    uint32_t recLen = 4 + valueLen;
    // The extra byte is for the closing 0. Adding a two-byte value (record of 6) to a list holding
    // one one-byte value (record of 5) allocates 12 bytes.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(used + recLen + 1));
    // The old block is still in place at this point, so a failed allocation loses no entries.
    if (block == nullptr) {
        return false;
    }
    if (used != 0) {
        std::memcpy(block, old, used);
    }
    uint8_t* rec = block + used;
    rec[0] = 2;
    rec[1] = k0;
    rec[2] = k1;
    rec[3] = static_cast<uint8_t>(valueLen);
    std::memcpy(rec + 4, value, valueLen);
    block[used + recLen] = 0;
    std::free(old);
    m_lists[bucket] = block;
    return true;
}

bool HashConvert::insert(uint8_t k0, uint8_t k1, const uint8_t* value, bool oneByte) {
    dropDense();
    if (m_slotCount == 0 || value == nullptr) {
        return false;
    }
    uint32_t hash = static_cast<uint32_t>(k1) * 256 + k0;
    // Key bytes 0x41, 0x30 hash to 0x3041 = 12353, which is slot 353 in a table of 1000 slots.
    uint8_t* slot = slotAt(hash);
    if (slot[0] == 0 && slot[1] == 0) {
        slot[0] = k0;
        slot[1] = k1;
        slot[2] = value[0];
        slot[3] = oneByte ? 0 : value[1];
        slot[4] = oneByte ? 1 : 0;
        return true;
    }
    // The slot is taken, perhaps by the same key. The new record goes to the end of the list,
    // behind the slot and older records, so it cannot override them.
    return appendOverflow(hash % m_bucketCount, k0, k1, value, oneByte ? 1 : 2);
}

uint32_t HashConvert::lookup(uint8_t k0, uint8_t k1, uint8_t* out) const {
    if (m_slotCount == 0) {
        return 0;
    }
    uint32_t hash = static_cast<uint32_t>(k1) * 256 + k0;
    const uint8_t* slot = slotAt(hash);
    // An empty slot also has key bytes 0, 0, so the zero key must not count as a match.
    if (slot[0] == k0 && slot[1] == k1 && (k0 | k1) != 0) {
        out[0] = slot[2];
        if (slot[4] == 1) {
            return 1;
        }
        out[1] = slot[3];
        return 2;
    }
    // An entry overflows only when its slot is occupied, so without removals an empty slot ends
    // the search. remove does not set the flag itself; that is left to its caller.
    if (slot[0] == 0 && slot[1] == 0 && !m_removed) {
        return 0;
    }
    const uint8_t* rec = m_lists[hash % m_bucketCount];
    if (rec == nullptr) {
        return 0;
    }
    while (rec[0] != 0) {
        uint32_t vlenPos = 1 + rec[0];
        if (rec[0] == 2 && rec[1] == k0 && rec[2] == k1) {
            uint32_t n = rec[vlenPos];
            out[0] = rec[vlenPos + 1];
            if (n == 2) {
                out[1] = rec[vlenPos + 2];
            }
            return n;
        }
        rec += recordSize(rec);
    }
    return 0;
}

void HashConvert::remove(uint8_t k0, uint8_t k1) {
    dropDense();
    if (m_slotCount == 0) {
        return;
    }
    uint32_t hash = static_cast<uint32_t>(k1) * 256 + k0;
    uint8_t* slot = slotAt(hash);
    if (slot[0] == k0 && slot[1] == k1) {
        // Clearing the key bytes is enough to empty the slot, since the next insert rewrites the
        // other three bytes.
        slot[0] = 0;
        slot[1] = 0;
        return;
    }
    uint32_t bucket = hash % m_bucketCount;
    uint8_t* list = m_lists[bucket];
    if (list == nullptr) {
        return;
    }
    // Rebuild in place: records only move towards the front.
    uint32_t rd = 0;
    uint32_t wr = 0;
    while (list[rd] != 0) {
        uint32_t n = recordSize(list + rd);
        bool match = list[rd] == 2 && list[rd + 1] == k0 && list[rd + 2] == k1;
        if (!match) {
            // Source and target can overlap: after a dropped 5-byte record, a 6-byte one moves
            // from offset 5 to 0 and shares byte 5.
            std::memmove(list + wr, list + rd, n);
            wr += n;
        }
        rd += n;
    }
    list[wr] = 0;
    if (wr == 0) {
        std::free(list);
        m_lists[bucket] = nullptr;
    }
}

bool HashConvert::reverseInto(HashConvert& target) const {
    auto add = [&target](uint8_t k0, uint8_t k1, const uint8_t* v, uint32_t n) -> bool {
        // Rebuilds the UTF-16 unit from its little-endian key so that candidates can be compared
        // as numbers.
        uint16_t unit = static_cast<uint16_t>(k0 | (k1 << 8));
        if (n == 1) {
            uint16_t cur = target.singleByteUnit(v[0]);
            if (cur == 0 || unit < cur) {
                target.setSingleByteUnit(v[0], unit);
            }
            return true;
        }
        uint8_t have[2];
        uint32_t got = target.lookup(v[0], v[1], have);
        if (got == 2) {
            uint16_t cur = static_cast<uint16_t>(have[0] | (have[1] << 8));
            if (cur <= unit) {
                return true;
            }
            // One call clears only the slot or only the list, hence two. If the slot was emptied,
            // the insert below fills it again at once, so no empty slot is left hiding the
            // bucket's list.
            target.remove(v[0], v[1]);
            target.remove(v[0], v[1]);
        }
        uint8_t key[2] = {k0, k1};
        // The entry for U+3042, key 0x42, 0x30 with value 0x82, 0xA0, becomes key 0x82, 0xA0 with
        // value 0x42, 0x30.
        return target.insert(v[0], v[1], key, false);
    };
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        const uint8_t* s = m_slots + 5 * i;
        if (s[0] == 0 && s[1] == 0) {
            continue;
        }
        if (!add(s[0], s[1], s + 2, s[4] == 1 ? 1 : 2)) {
            return false;
        }
    }
    for (uint32_t b = 0; b < m_bucketCount; ++b) {
        const uint8_t* rec = m_lists[b];
        if (rec == nullptr) {
            continue;
        }
        while (rec[0] != 0) {
            uint32_t vlenPos = 1 + rec[0];
            if (rec[0] == 2 && !add(rec[1], rec[2], rec + vlenPos + 1, rec[vlenPos])) {
                return false;
            }
            rec += recordSize(rec);
        }
    }
    return true;
}

void HashConvert::fillUnicodeLookup(UnicodeLookup& lookup) const {
    for (uint32_t b = 1; b < 256; ++b) {
        uint8_t byte = static_cast<uint8_t>(b);
        if (m_ascii && b < 0x80) {
            lookup.setUnit(byte, static_cast<uint16_t>(b));
        } else {
            lookup.setUnit(byte, singleByteUnit(byte));
        }
    }
}

}  // namespace zavora
