/*
 * Writes DER as PEM text that can follow earlier blocks in the same buffer, keeping exactly one
 * line end between the base64 body and the END line.
 */
#include "crypto/pk/PemArmour.h"

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

bool pemAppendBase64Lines(const DataBuffer& der, StringBuffer& out) {
    ContentCoding coder;
    coder.setLineLength(64);
    bool ok = coder.encodeBase64Lines(der.getData(), der.getSize(), out);
    // The encoder leaves an empty line when the data fills whole lines.
    while (out.endsWith("\r\n\r\n")) {
        // Removes one CR LF per pass. For example, 48 bytes make exactly one line of 64 characters
        // and can leave such an empty line.
        out.shorten(2);
    }
    if (ok && !out.endsWith("\r\n")) {
        ok = out.append("\r\n");
    }
    return ok;
}

bool pemEncodeDer(const char* label, const DataBuffer& der, StringBuffer& out) {
    bool ok = true;
    if (out.getSize() != 0 && !out.endsWith("\r\n")) {
        ok = out.append("\r\n");
    }
    ok = ok && out.append("-----BEGIN ") && out.append(label) && out.append("-----\r\n");
    return ok && pemAppendBase64Lines(der, out) && out.append("-----END ") && out.append(label) &&
           out.append("-----\r\n");
}

}  // namespace zavora
