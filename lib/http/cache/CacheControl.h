#pragma once
// Response-cache settings of one HTTP object.

#include <cstdint>

namespace zavora {

// When quick GETs store responses in the response cache and answer from it,
// and how the freshness of a stored response is judged. Plain fields, read
// and written under the owning HTTP object's lock.
class CacheControl {
public:
    CacheControl() = default;
    virtual ~CacheControl() = default;

    // 200 responses of quick GETs are stored in the response cache.
    bool cacheUpdate = true;
    // Quick GETs may be answered from the response cache.
    bool cacheFetch = true;
    // An Expires date 366 or more days in the past is not used.
    bool ignoreOldExpires = false;
    // Responses are stored whatever Cache-Control, Pragma and Expires say.
    bool ignoreNoCache = false;
    // Freshness in minutes when the response gives none (at least 10 are
    // used).
    int32_t defaultFreshMinutes = 10080;
    // 1: estimate the freshness from Last-Modified.
    int32_t freshnessRule = 1;
    // Percentage of the Last-Modified age used as freshness.
    int32_t lastModifiedPercent = 25;
};

}  // namespace zavora
