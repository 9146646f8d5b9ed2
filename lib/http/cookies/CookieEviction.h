#pragma once
// Which cookie of a store goes first when there are too many: the one rule
// of the bound of a registrable domain (a save's), of the bound of a store
// (its purge) and of the cookies a load leaves out.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zavora {

// A cookie's place in the order of eviction (RFC 6265bis section 5.7):
// expired cookies first, whatever their kind; then those without Secure,
// then the others; within each, the least recently used first (the smaller
// mark of use, see CookieStoreIndex), then by place (the document's name,
// then the position in it).
struct EvictionRank {
    bool expired = false;
    bool secure = false;
    uint64_t mark = 0;
    std::string_view doc;  // the document's name (not owned)
    size_t at = 0;

    // True when this cookie goes before `o`.
    bool operator<(const EvictionRank& o) const;
};

// The cookies of each registrable domain (not owned keys): past `limit` in
// one, those that go first. Their positions (EvictionRank::at), in no
// order; the ranks of such a domain are reordered.
using RanksByDomain = std::unordered_map<std::string_view, std::vector<EvictionRank>>;
std::vector<size_t> pastTheBound(RanksByDomain& byDomain, size_t limit);

}  // namespace zavora
