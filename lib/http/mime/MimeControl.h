#pragma once
// Settings that a header hands to every operation on its fields.

namespace zavora {

class _zvCharset;
class ContentTypeParams;

// How a header's fields are stored and written. The owning MimeHeader sets it
// up; owners switch on HTTP mode right after constructing the header, before
// any field is added, because a field decides its output form when its
// contents are set.
class MimeControl {
public:
    virtual ~MimeControl() = default;

    // HTTP mode: fields are never folded nor written as encoded words, and
    // are always plain text; attribute lists are not re-quoted on output.
    bool m_httpMode = false;
    // Values are kept as received: encoded words are neither decoded nor
    // taken as the header's code page. Set for received HTTP fields, whose
    // values are opaque (RFC 9110 section 5.5): a cookie or an ETag that
    // looks like an encoded word must come back byte for byte.
    bool m_keepEncodedWords = false;
    // Fields a caller sets for a request: name and value are kept as given
    // (no line break removed, no character of the name replaced), so that the
    // request writer sees a CR, LF or NUL in a value, or a name that is not a
    // token, and refuses the request instead of sending an altered field.
    bool m_requestFields = false;
    // Address fields (To, From, Cc ...) are written as parsed address lists.
    bool m_addressListOutput = false;
    // Not owned. When both are set, loading a Content-Type field parses its
    // parameters into them: the charset into m_charset, the others into
    // m_params.
    _zvCharset* m_charset = nullptr;
    ContentTypeParams* m_params = nullptr;
};

}  // namespace zavora
