#pragma once
// The parameters of a parsed Content-Type field.

#include "core/containers/zvParamSet.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// Filled by MimeHeader when a Content-Type field is loaded into a header whose
// control points at a holder and a charset (MimeControl). Values are UTF-8.
class ContentTypeParams {
public:
    virtual ~ContentTypeParams() = default;

    // Empties every member.
    void clear() {
        m_mediaType.clear();
        m_name.clear();
        m_protocol.clear();
        m_micalg.clear();
        m_boundary.clear();
        m_smimeType.clear();
        m_type.clear();
        m_reportType.clear();
        m_formatFlowed = false;
        m_otherParams.removeAllParams();
    }

    StringBuffer m_mediaType;   // lower case, without blanks
    StringBuffer m_name;        // trimmed; an RFC 2231 value decoded
    StringBuffer m_protocol;    // lower case
    StringBuffer m_micalg;      // lower case
    StringBuffer m_boundary;    // as it stands
    StringBuffer m_smimeType;   // lower case
    StringBuffer m_type;        // lower case
    StringBuffer m_reportType;  // lower case
    // "format=flowed" was given.
    bool m_formatFlowed = false;
    // Every other parameter, in order.
    _zvParamSet m_otherParams;
};

}  // namespace zavora
