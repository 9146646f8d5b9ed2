/*
 * Maps file extensions to media types, decides whether a media type counts as text, and makes
 * boundary strings for multipart bodies. The three functions don't call one another and can be
 * used in any order. The lookup reads a constant table and hands out pointers into it, the text
 * test only inspects its argument, and the boundary maker replaces the caller's buffer with dashes
 * and random digits.
 */
#include "http/mime/ContentTypes.h"

#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// One row of the table below. The extension is written without its dot, and its case does not
// matter because the lookup ignores case. Both members point at string literals, so a row owns
// nothing.
struct ExtensionType {
    const char* extension;
    const char* contentType;
};

// Searched in order; the first match wins.
constexpr ExtensionType kExtensionTypes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
    {"txt", "text/plain"},
    {"dtd", "text/plain"},
    {"java", "text/plain"},
    {"zip", "application/zip"},
    {"xml", "text/xml"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"body", "text/html"},
    {"js", "text/javascript"},
    {"pdf", "application/pdf"},
    {"exe", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"abs", "audio/mpeg"},
    {"mp1", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mpa", "audio/mpeg"},
    {"mpega", "audio/mpeg"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"aim", "application/x-aim"},
    {"art", "image/x-jg"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"ulw", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"avx", "video/x-rad-screenplay"},
    {"bcpio", "application/x-bcpio"},
    {"bmp", "image/bmp"},
    {"dib", "image/bmp"},
    {"cdf", "application/x-cdf"},
    {"cer", "application/x-x509-ca-cert"},
    {"class", "application/java"},
    {"cpio", "application/x-cpio"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"doc", "application/msword"},
    {"csv", "text/csv"},
    {"dv", "video/x-dv"},
    {"dvi", "application/x-dvi"},
    {"etx", "text/x-setext"},
    {"gtar", "application/x-gtar"},
    {"gz", "application/x-gzip"},
    {"hdf", "application/x-hdf"},
    {"hqx", "application/mac-binhex40"},
    {"htc", "text/x-component"},
    {"ief", "image/ief"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"jar", "application/java-archive"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"kar", "audio/x-midi"},
    {"mid", "audio/x-midi"},
    {"midi", "audio/x-midi"},
    {"smf", "audio/x-midi"},
    {"latex", "application/x-latex"},
    {"m3u", "audio/x-mpegurl"},
    {"mac", "image/x-macpaint"},
    {"pnt", "image/x-macpaint"},
    {"man", "application/x-troff-man"},
    {"me", "application/x-troff-me"},
    {"mif", "application/x-mif"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"movie", "video/x-sgi-movie"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpv2", "video/mpeg2"},
    {"ms", "application/x-wais-source"},
    {"src", "application/x-wais-source"},
    {"nc", "application/x-netcdf"},
    {"oda", "application/oda"},
    {"p7m", "application/x-pkcs7-mime"},
    {"p7s", "application/x-pkcs7-signature"},
    {"pbm", "image/x-portable-bitmap"},
    {"pct", "image/pict"},
    {"pic", "image/pict"},
    {"pict", "image/pict"},
    {"pgm", "image/x-portable-graymap"},
    {"pls", "audio/x-scpls"},
    {"png", "image/png"},
    {"pnm", "image/x-portable-anymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"psd", "image/x-photoshop"},
    {"qti", "image/x-quicktime"},
    {"qtif", "image/x-quicktime"},
    {"ras", "image/x-cmu-raster"},
    {"rgb", "image/x-rgb"},
    {"rm", "application/vnd.rn-realmedia"},
    {"roff", "application/x-troff"},
    {"t", "application/x-troff"},
    {"tr", "application/x-troff"},
    {"rtf", "application/rtf"},
    {"rtx", "text/richtext"},
    {"sh", "application/x-sh"},
    {"shar", "application/x-shar"},
    {"sv4cpio", "application/x-sv4cpio"},
    {"sv4crc", "application/x-sv4crc"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tex", "application/x-tex"},
    {"texi", "application/x-texinfo"},
    {"texinfo", "application/x-texinfo"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"ustar", "application/x-ustar"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "image/x-xpixmap"},
    {"xwd", "image/x-xwindowdump"},
    {"wav", "audio/x-wav"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmls", "text/vnd.wap.wmls"},
    {"wmlscriptc", "application/vnd.wap.wmlscriptc"},
    {"wrl", "x-world/x-vrml"},
    {"Z", "application/x-compress"},
    {"z", "application/x-compress"},
};

// The answer for a null or unlisted extension, so callers of the lookup get a usable type instead
// of null.
constexpr const char* kOctetStream = "application/octet-stream";

}  // namespace

// Scans the table from the top, comparing without regard to case: "JPG" gives "image/jpeg". Pass
// the extension without its dot, since ".jpg" equals no row and gets the fallback, as does an
// empty text. The result is never null and points at a literal that lives as long as the program,
// so the caller must not free it.
const char* lookupContentType(const char* extension) {
    if (extension == nullptr) {
        return kOctetStream;
    }
    for (const ExtensionType& e : kExtensionTypes) {
        // Because case is ignored, "z" already stops at the "Z" row. A row added below another
        // with the same letters is never reached, so such a pair must agree on its type.
        if (cstrICmp(e.extension, extension) == 0) {
            return e.contentType;
        }
    }
    return kOctetStream;
}

// Any "text/" type counts by its prefix, so "text/html; charset=utf-8" is true. The three
// application types are compared whole, so pass the bare media type without parameters. An empty
// value is false.
bool isTextContentType(const StringBuffer& contentType) {
    if (contentType.beginsWithIgnoreCase("text/")) {
        return true;
    }
    // Only a shortcut for types such as "image/png": the names compared below all begin with
    // "application/", so the result would be the same without it.
    if (!contentType.beginsWithIgnoreCase("application/")) {
        return false;
    }
    return contentType.equalsIgnoreCase("application/xml") ||
           contentType.equalsIgnoreCase("application/json") ||
           contentType.equalsIgnoreCase("application/x-javascript");
}

// Builds 36 characters, 12 dashes and then 12 pairs of digits, which is within the 70 that RFC
// 2046 allows. Digits and dashes need no quoting in a Content-Type parameter. The text is not
// compared with any body, and the "--" that MIME puts before a boundary on delimiter lines is not
// included for the caller.
void generateMimeBoundary(StringBuffer& out) {
    out.clear();
    out.appendCharN('-', 12);
    for (int i = 0; i < 12; ++i) {
        // Each pass adds a fixed '0' and one random digit, so draws of 3 and 7 give "0307". The
        // range must stay within 0 to 9, as a larger number added to '0' would leave the digits.
        out.appendChar2('0', static_cast<char>('0' + randomIntInRange(0, 9)));
    }
}

}  // namespace zavora
