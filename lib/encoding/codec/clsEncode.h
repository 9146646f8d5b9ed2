#pragma once
// The encoding ids of the library's binary-to-text encodings and their names.

namespace zavora {

// Encoding by id. The ids are one table for the whole library: they are also
// the pseudo code pages 1 to 99 of charset names and the escaping kinds of
// template substitution.
class _clsEncode {
public:
    // Name of an encoding id; "base64" for ids without an encoding (5, 9,
    // every id above 26, and 1).
    static const char* encodingName(int id);
    // Id of an encoding name: '-' and spaces removed, trimmed, case ignored;
    // 1 for a null name, 0 when the name is not recognised.
    static int encodingIdFromName(const char* name);
};

}  // namespace zavora
