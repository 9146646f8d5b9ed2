// Uses the installed library from outside its tree: the version it reports
// against the package's, a SHA-256 digest against the FIPS 180-2 example, a
// JSON text loaded, changed, written and read back, and the public suffixes
// of the cookie code, which link libpsl.
// Prints "consumer ok" and exits with 0 when every check holds.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/ClsBase.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/HashAlgorithm.h"
#include "doc/json/ClsJsonObject.h"
#include "http/cookies/PublicSuffix.h"

using namespace zavora;

// Nothing in this project asks for C++20: the package brings it.
static_assert(__cplusplus >= 202002L, "compiled as C++20");

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++g_failures;
    }
}

void checkEqual(const std::string& got, const std::string& want, const char* what) {
    if (got != want) {
        std::fprintf(stderr, "FAILED: %s: got '%s', want '%s'\n", what, got.c_str(), want.c_str());
        ++g_failures;
    }
}

std::string hex(const uint8_t* p, uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Owns one reference to a new JSON object.
struct Json {
    Json() : obj(ClsJsonObject::createNew()) {}
    ~Json() {
        if (obj != nullptr) {
            obj->decRefCountChecked();
        }
    }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    ClsJsonObject* obj;
};

bool load(Json& j, const std::string& text, LogBase& log) {
    DataBuffer buf;
    return j.obj != nullptr && buf.append(text.data(), static_cast<uint32_t>(text.size())) &&
           j.obj->loadJsonDb(buf, log);
}

std::string emit(Json& j, LogBase& log) {
    StringBuffer out;
    if (!j.obj->emitSb(out, log)) {
        return "<emit failed>";
    }
    return std::string(out.getString(), out.getSize());
}

std::string at(Json& j, const char* path, LogBase& log) {
    StringBuffer out;
    if (!j.obj->getStringAtPath(path, out, log)) {
        return std::string("<no ") + path + ">";
    }
    return std::string(out.getString(), out.getSize());
}

}  // namespace

int main() {
    LogNull log;

    // The version the package declares is the one the library reports.
    const std::string version = ClsBase::libraryVersion();
    check(version.compare(0, std::strlen(ZV_EXPECT_VERSION), ZV_EXPECT_VERSION) == 0 &&
              (version.size() == std::strlen(ZV_EXPECT_VERSION) ||
               version[std::strlen(ZV_EXPECT_VERSION)] == '.'),
          "the library's version begins with the package's");

    // FIPS 180-2, Appendix B.1: SHA-256("abc").
    HashAlgorithmId sha256 = hashAlgIdFromName("sha256");
    check(hashLength(sha256) == 32, "SHA-256 is 32 bytes");
    uint8_t digest[kMaxHashLen] = {};
    hashBytesRaw("abc", 3, sha256, digest);
    checkEqual(hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
               "SHA-256 of \"abc\"");

    // JSON: load, change, write; the written text loads into a second object
    // that holds the same values and writes the same text.
    Json first;
    check(load(first, "{\"name\":\"zavora\",\"list\":[1,2.5,{\"k\":\"caf\\u00e9\"}],\"t\":true}",
               log),
          "the JSON text loads");
    check(first.obj->updateString("added.q", "say \"hi\"", log), "a string is added");
    check(first.obj->updateInt("n", -7, log), "a number is added");
    const std::string text = emit(first, log);

    Json second;
    check(load(second, text, log), "the written text loads again");
    checkEqual(emit(second, log), text, "the second object writes the same text");
    checkEqual(at(second, "name", log), "zavora", "name");
    checkEqual(at(second, "list[1]", log), "2.5", "list[1]");
    checkEqual(at(second, "list[2].k", log), "caf\xc3\xa9", "list[2].k");
    checkEqual(at(second, "t", log), "true", "t");
    checkEqual(at(second, "added.q", log), "say \"hi\"", "added.q");
    checkEqual(at(second, "n", log), "-7", "n");

    // The Public Suffix List, through the libpsl the package brings.
    check(isPublicSuffix("kyoto.jp"), "kyoto.jp is a public suffix");
    check(isPublicSuffix("github.io"), "github.io is a public suffix");
    check(!isPublicSuffix("example.co.uk"), "example.co.uk is no public suffix");

    if (g_failures != 0) {
        std::fprintf(stderr, "%d check(s) failed; the JSON text was: %s\n", g_failures,
                     text.c_str());
        return 1;
    }
    std::printf("consumer ok\n");
    return 0;
}
