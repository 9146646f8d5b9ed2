#include "http/cookies/CookieEviction.h"

#include <algorithm>
#include <tuple>

namespace zavora {

bool EvictionRank::operator<(const EvictionRank& o) const {
    // 0: expired, 1: without Secure, 2: with it.
    const int kind = expired ? 0 : secure ? 2 : 1;
    const int otherKind = o.expired ? 0 : o.secure ? 2 : 1;
    return std::tie(kind, mark, doc, at) < std::tie(otherKind, o.mark, o.doc, o.at);
}

std::vector<size_t> pastTheBound(RanksByDomain& byDomain, size_t limit) {
    std::vector<size_t> out;
    for (auto& [domain, ranks] : byDomain) {
        if (ranks.size() <= limit) {
            continue;
        }
        const size_t excess = ranks.size() - limit;
        std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                         ranks.end());
        for (size_t i = 0; i < excess; ++i) {
            out.push_back(ranks[i].at);
        }
    }
    return out;
}

}  // namespace zavora
