#pragma once
// PEM armour: DER bytes between the BEGIN and END lines of a label.

namespace zavora {

class DataBuffer;
class StringBuffer;

// Appends one PEM block: "-----BEGIN <label>-----", the DER in base64 lines of
// 64 characters, "-----END <label>-----", every line ended by CR LF. When the
// output already holds text that does not end with CR LF, CR LF is added
// first, so that blocks can be concatenated. False only when the output cannot
// grow (it may then hold part of the block).
bool pemEncodeDer(const char* label, const DataBuffer& der, StringBuffer& out);

// Appends the bytes as the body of a PEM block: base64 lines of 64
// characters, each ended by CR LF, with no empty line when the data fills
// whole lines. False only when the output cannot grow.
bool pemAppendBase64Lines(const DataBuffer& der, StringBuffer& out);

}  // namespace zavora
