#pragma once
// Options of the JSON emitter.

#include <cstdint>

namespace zavora {

class _zvHashMap;

// Compact or indented (two spaces per level) output, the line end of the
// indented form, substitution of {$name} placeholders in string values from a
// borrowed map, and omission of members whose value wrote as empty.
struct _zvJsonEmitParams {
    bool compact = true;
    bool crlf = true;
    int32_t level = 0;
    bool substitute = false;
    bool omitEmpty = false;
    const _zvHashMap* vars = nullptr;
};

}  // namespace zavora
