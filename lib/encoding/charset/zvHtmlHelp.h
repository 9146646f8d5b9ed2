#pragma once
// Finding the charset an HTML page declares.

#include <cstdint>

namespace zavora {

class LogBase;
class ParseEngine;
class StringBuffer;

// Finds the charset that an HTML page declares in a meta tag (the charset
// attribute, or the http-equiv content-type form) or, failing that, in an
// XML declaration. Meta tags are normalised first so that attribute values
// are found whether or not they were quoted. Nothing fails and nothing is
// logged: a page without a usable declaration gives an empty name.
class _zvHtmlHelp {
public:
    _zvHtmlHelp() = default;
    virtual ~_zvHtmlHelp() = default;

    // The charset the page declares (normalised: trimmed, lower case, '_' as
    // '-'), or empty.
    static void getHtmlCharset(const StringBuffer& html, StringBuffer& charset, LogBase& log);

    // Empties charset and clears isUnicode, then searches the page's meta
    // tags in order. The first declaration of a charset that is not UTF-16 or
    // UTF-32 ends the search; a UTF-16/32 one sets isUnicode and the search
    // goes on (its name stays unless a later tag replaces it). A content-type
    // meta tag without a charset ends the search with an empty name. With no
    // further meta tag, an XML declaration's encoding is taken (emptied, with
    // isUnicode set, when it is UTF-16 or UTF-32). A null page gives empty.
    static void findMetaCharset(const char* html, StringBuffer& charset, bool& isUnicode,
                                LogBase& log);

    // Writes the normalised form of the next tag at the cursor: the tag name
    // and each attribute separated by single spaces, every value quoted
    // (double quotes, or single ones for a value holding a double quote),
    // CRs removed and LFs turned into spaces. out is empty when the cursor
    // reaches no '<'.
    static void cleanTag(ParseEngine& cursor, StringBuffer& out);

    // The value of the quoted attribute `name` (case ignored) in a tag's
    // text, trimmed and with every backslash turned into '/'; empty when the
    // attribute is absent, unquoted or its quote is not closed.
    static void getAttrValue(const char* tag, const char* name, StringBuffer& out);
};

}  // namespace zavora
