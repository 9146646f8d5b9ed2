/*
 * Checks the string-keyed hash map and the linked list class next to it: bucket counts and
 * hashing, replacing and removing, values that are strings or absent, and unlinking within a
 * chain. The hash is compared with an independent Python computation, so a change to either the
 * arithmetic or the signedness of bytes shows up. Both containers own their values, which the
 * tests follow through a counter that each Tracked value raises when it is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/containers/ZV_List.h"
#include "core/containers/ZV_ListItem.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "support/Hex.h"

namespace {

using zavora::_zvHashMap;
using zavora::StringBuffer;

// Handed to a container with new and deleted by it, so a test may compare the pointer afterwards
// but not follow it. The counter must outlive the container.
struct Tracked : zavora::NonRefCountedObj {
    explicit Tracked(int* counter) : deaths(counter) {}
    ~Tracked() override { ++*deaths; }
    int* deaths;
};

TEST(HashMap, BucketCountRules) {
    // Zero selects the default of 521, anything from 1 to 100 is raised to 101, and larger counts
    // are used as given.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 521},   {1, 101},   {50, 101},   {100, 101},
                                                   {101, 101}, {400, 400}, {1000, 1000}};
    for (const auto& [asked, got] : cases) {
        _zvHashMap m(asked);
        EXPECT_EQ(m.getNumBuckets(), got) << asked;
    }
    _zvHashMap def;
    EXPECT_EQ(def.getNumBuckets(), 521u);
    std::unique_ptr<_zvHashMap> made(_zvHashMap::createNew(50));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getNumBuckets(), 101u);
}

// Bucket indices against djb2 computed by python over signed bytes.
TEST(HashMap, BucketIndexMatchesDjb2Reference) {
    const uint32_t bucketCounts[] = {521, 101, 400, 1000};
    std::vector<std::string> keys;
    std::ostringstream prog;
    prog << "keys = [\n";
    for (int i = 0; i < 1000; ++i) {
        // Lengths cycle through 0 to 40, and the seed depends only on i, so each run hashes the
        // same keys.
        size_t len = static_cast<size_t>(i % 41);  // 0 .. 40 bytes
        zvtest::Bytes b = zvtest::randomBytes(len, 0x5EED0000u + static_cast<uint64_t>(i));
        for (uint8_t& c : b) {
            if (c == 0) {
                c = 0x80;  // keys end at their first NUL
            }
        }
        keys.emplace_back(b.begin(), b.end());
        prog << "  bytes.fromhex('" << zvtest::toHex(b) << "'),\n";
    }
    // The hash starts at 5381 and, for each byte, becomes h * 33 + c modulo 2^32, where 0x80 and
    // above count as negative (0xFF is -1). An empty key stays at 5381, which gives bucket 171 of
    // 521 and 28 of 101.
    prog << "]\n"
            "for k in keys:\n"
            "    h = 5381\n"
            "    for c in k:\n"
            "        if c >= 0x80:\n"
            "            c -= 256\n"
            "        h = (h * 33 + c) & 0xFFFFFFFF\n"
            "    print(' '.join(str(h % n) for n in (";
    for (uint32_t n : bucketCounts) {
        prog << n << ",";
    }
    prog << ")))\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog.str(), &ok);
    ASSERT_TRUE(ok) << out;

    std::vector<std::unique_ptr<_zvHashMap>> maps;
    for (uint32_t n : bucketCounts) {
        maps.emplace_back(_zvHashMap::createNew(n));
    }
    std::istringstream in(out);
    int highKeys = 0;
    for (const std::string& k : keys) {
        StringBuffer sb;
        // The empty key is let through whatever appendN returns for zero bytes; the buffer is then
        // simply left empty.
        ASSERT_TRUE(sb.appendN(k.data(), static_cast<uint32_t>(k.size())) || k.empty());
        for (unsigned char c : k) {
            if (c >= 0x80) {
                ++highKeys;
                break;
            }
        }
        for (auto& m : maps) {
            uint32_t want = 0;
            // Python prints one line for each key with one number for each bucket count, so this
            // loop has to go through keys and maps in the same order as the program was built.
            ASSERT_TRUE(in >> want);
            ASSERT_EQ(m->bucketIndex(sb), want) << zvtest::toHex(k.data(), k.size());
        }
    }
    EXPECT_GT(highKeys, 900);  // the signed-byte path is well exercised
}

TEST(HashMap, InsertLookupReplaceRemove) {
    int deaths = 0;
    _zvHashMap m;
    auto* first = new Tracked(&deaths);
    auto* second = new Tracked(&deaths);
    ASSERT_TRUE(m.insert("key", first));
    StringBuffer key("key");
    EXPECT_EQ(m.lookupSb(key), first);
    // Inserting the object already stored must not delete it as the replaced value, or the map
    // would keep a dangling pointer.
    ASSERT_TRUE(m.insert("key", first));  // the same object: kept
    EXPECT_EQ(deaths, 0);
    ASSERT_TRUE(m.insert("key", second));  // last insertion wins
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(m.lookupSb(key), second);
    EXPECT_EQ(m.findBucketEntry(m.bucketIndex(key), key)->getValue(), second);
    // The bucket index equals the bucket count here, one past the last valid one, and must give
    // null instead of reading beyond the table.
    EXPECT_EQ(m.findBucketEntry(m.getNumBuckets(), key), nullptr);

    EXPECT_TRUE(m.containsKey("key"));
    EXPECT_FALSE(m.containsKey("Key"));
    EXPECT_FALSE(m.containsKey(nullptr));
    EXPECT_FALSE(m.insert(nullptr, nullptr));
    EXPECT_TRUE(m.removeKey("key"));
    EXPECT_EQ(deaths, 2);
    EXPECT_FALSE(m.removeKey("key"));
    EXPECT_FALSE(m.containsKey("key"));
    EXPECT_FALSE(m.removeKey(nullptr));
}

TEST(HashMap, StringValuesAndKeysWithoutValue) {
    _zvHashMap m(101);
    ASSERT_TRUE(m.insertString("a", "alpha"));
    ASSERT_TRUE(m.insertString("a", "again"));
    ASSERT_TRUE(m.insertString("e", nullptr));
    ASSERT_TRUE(m.addKey("set-member"));
    EXPECT_FALSE(m.addKey(nullptr));
    EXPECT_FALSE(m.insertString(nullptr, "v"));

    StringBuffer out("stale");
    EXPECT_TRUE(m.lookupString("a", out));
    EXPECT_STREQ(out.getString(), "again");
    // A null string is stored as an empty text, so the lookup succeeds, unlike one for a key added
    // without a value.
    EXPECT_TRUE(m.lookupString("e", out));
    EXPECT_STREQ(out.getString(), "");
    ASSERT_TRUE(out.append("stale"));
    EXPECT_FALSE(m.lookupString("missing", out));
    // A failed lookup clears the output, so old text cannot pass for a result.
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(m.containsKey("set-member"));
    EXPECT_FALSE(m.lookupString("set-member", out));
    StringBuffer member("set-member");
    // Null from lookupSb does not prove that the key is absent; only containsKey tells a key
    // without a value from a missing one.
    EXPECT_EQ(m.lookupSb(member), nullptr);
}

TEST(HashMap, HighBytesAndCollidingKeys) {
    // 101 buckets and 600 keys: every bucket holds a chain.
    int deaths = 0;
    {
        _zvHashMap m(101);
        std::vector<std::string> keys;
        for (int i = 0; i < 600; ++i) {
            // The bytes E9, FF and 80 are negative as signed chars, so these keys also show that
            // the bucket index stays within the table.
            std::string k = "k\xE9\xFF" + std::to_string(i) + "\x80";
            keys.push_back(k);
            ASSERT_TRUE(m.insert(k.c_str(), new Tracked(&deaths)));
        }
        for (const std::string& k : keys) {
            EXPECT_TRUE(m.containsKey(k.c_str())) << k;
        }
        // Remove every third key, from heads, middles and tails of chains.
        for (size_t i = 0; i < keys.size(); i += 3) {
            EXPECT_TRUE(m.removeKey(keys[i].c_str()));
        }
        EXPECT_EQ(deaths, 200);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Keys not removed must still be found: an unlink that lost the rest of its chain
            // would fail here. Indexes 0, 3, up to 597 are the 200 removed.
            EXPECT_EQ(m.containsKey(keys[i].c_str()), i % 3 != 0);
        }
    }
    EXPECT_EQ(deaths, 600);  // the map's destruction deleted the rest
}

TEST(ZV_List, UnlinksHeadMiddleAndTail) {
    int deaths = 0;
    zavora::ZV_List list;
    for (const char* k : {"c", "b", "a"}) {
        // Each item goes in at the head, so adding c, b, a gives the order a, b, c.
        ASSERT_TRUE(list.addHeadItem(k, new Tracked(&deaths)));
    }
    ASSERT_TRUE(list.addHeadItem(nullptr, nullptr));
    EXPECT_EQ(list.getCount(), 4u);
    zavora::ZV_ListItem* nullKey = list.getHeadItem();
    StringBuffer empty;
    // An item with a null key compares equal to an empty string.
    EXPECT_TRUE(nullKey->keyEquals(empty));
    list.removeItem(nullKey);                        // head
    // The head is now a, so its successor is b. The list is walked afresh each time because
    // removeItem destroys the item it is given.
    list.removeItem(list.getHeadItem()->getNext());  // middle ("b")
    StringBuffer c("c");
    zavora::ZV_ListItem* tail = list.getHeadItem()->getNext();
    EXPECT_TRUE(tail->keyEquals(c));
    list.removeItem(tail);  // tail
    // Only b and c count, since the item with the null key had no value to delete.
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(list.getCount(), 1u);
    EXPECT_STREQ(list.getHeadItem()->getKey(), "a");
    list.removeItem(list.getHeadItem());
    EXPECT_EQ(list.getHeadItem(), nullptr);
    list.removeItem(nullptr);
    EXPECT_EQ(deaths, 3);
}

}  // namespace
