/*
 * Hands out folder paths taken from build-time macros, each kept in a function-local static so the
 * returned reference stays valid.
 */
#include "support/TestPaths.h"

namespace zvtest {

const std::string& sourceDir() {
    static const std::string dir = ZV_SOURCE_DIR;
    return dir;
}

const std::string& testDataDir() {
    static const std::string dir = ZV_TEST_DATA_DIR;
    return dir;
}

const std::string& vectorsDir() {
    static const std::string dir = ZV_VECTORS_DIR;
    return dir;
}

}  // namespace zvtest
