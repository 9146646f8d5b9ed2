#pragma once
// The log passed where nothing is to be recorded.

#include "core/log/LogBase.h"

namespace zavora {

// Discards everything: every operation is LogBase's (success, nothing kept).
class LogNull : public LogBase {
public:
    LogNull() = default;
    ~LogNull() override = default;
};

}  // namespace zavora
