#pragma once
// Uuencode: the classic "begin MODE NAME" ... "end" blocks.

namespace zavora {

class DataBuffer;
class StringBuffer;

// Stateless; callers create one on the stack.
class Uu {
public:
    Uu() = default;
    virtual ~Uu() = default;

    // Appends a uuencoded block of `data` with CR LF line ends: the begin line
    // (an empty mode becomes "644", an empty file name "file.dat"), lines of up
    // to 45 bytes, the line of a single grave accent and "end". Nothing for
    // empty data. False only when the output cannot grow.
    bool uu_encode(const DataBuffer& data, const char* mode, const char* fileName,
                   StringBuffer& out);

    // Finds the first begin line of the NUL-terminated `text` and appends the
    // bytes of the lines after it to `out`; `mode` receives the mode in octal
    // and `fileName` the name. False when there is no begin line or it cannot
    // be read; data lines are never rejected.
    bool uu_decode(const char* text, DataBuffer& out, StringBuffer& mode, StringBuffer& fileName);
};

}  // namespace zavora
