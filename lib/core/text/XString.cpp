// XString: the forms, the validity flags, setters, appenders, lazy getters and
// conversion to bytes.

#include "core/text/XString.h"

#include <new>

#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/zvCharset.h"
#include "encoding/codec/clsEncode.h"

namespace zavora {

namespace {

// The UTF-16 and UTF-32 pages follow the byte order of the host, because m_wide keeps its units in
// host order.
constexpr uint32_t kCpUtf8 = 65001;
constexpr uint32_t kCpUtf16 = isLittleEndianHost() ? 1200 : 1201;
constexpr uint32_t kCpUtf32 = isLittleEndianHost() ? 12000 : 12001;

// The wide getters return these when m_wide has no data, so the caller gets a terminated empty
// text instead of null.
constexpr char16_t kEmpty16[1] = {0};
constexpr char32_t kEmpty32[1] = {0};

bool startsWithBom(const char* p, uint32_t n) {
    // The length is tested first so that short input is not read past its end. The casts are
    // needed because a signed char would never equal 0xEF.
    return n >= 3 && static_cast<uint8_t>(p[0]) == 0xEF && static_cast<uint8_t>(p[1]) == 0xBB &&
           static_cast<uint8_t>(p[2]) == 0xBF;
}

// Counts units, not characters, so a surrogate pair counts as two. p must not be null.
template <typename Unit>
uint32_t unitLen(const Unit* p) {
    uint32_t n = 0;
    while (p[n] != 0) {
        ++n;
    }
    return n;
}

// The narrow forms keep no trailing zero bytes.
void dropTrailingZeros(StringBuffer& sb) {
    // Works from the stored size, so zero bytes inside the text stay: the five bytes 'a', 0, 'b',
    // 0, 0 are cut to three.
    uint32_t n = sb.getSize();
    uint32_t k = n;
    while (k > 0 && sb.charAt(k - 1) == 0) {
        --k;
    }
    if (k != n) {
        sb.shorten(n - k);
    }
}

// Runs one conversion through the code-page converter, with a log that
// discards messages.
bool convert(uint32_t fromPage, uint32_t toPage, const void* data, uint32_t n, DataBuffer& out) {
    LogNull log;
    EncodingConvert conv;
    return conv.EncConvert(fromPage, toPage, data, n, out, log);
}

// Ids 1 to 99 name binary-to-text encodings, except 37 which is the EBCDIC
// table page and goes to the converter like any other page.
bool isEncodingId(uint32_t codePage) { return codePage >= 1 && codePage <= 99 && codePage != 37; }

}  // namespace

XString::XString() : m_magic(kMagic), m_secure(0) { resetFlags(); }

XString::XString(const char* utf8) : m_magic(kMagic), m_secure(0) {
    resetFlags();
    (void)setFromUtf8(utf8);
}

// The last store goes through a volatile pointer because a plain write to a dying object may be
// optimised away. It wipes the mark that isValidObject() compares.
XString::~XString() {
    if (m_secure != 0) {
        m_utf8.secureClear();
        m_ansi.secureClear();
        m_wide.secureFree();
    }
    *static_cast<volatile uint32_t*>(&m_magic) = 0;
}

// Returns null instead of throwing when memory runs out. The caller owns the object.
XString* XString::createNew() { return new (std::nothrow) XString(); }

// The volatile read makes the compiler load the mark from memory instead of reusing a value it
// already knows.
bool XString::isValidObject() const {
    return *static_cast<const volatile uint32_t*>(&m_magic) == kMagic && m_ansi.isValid() &&
           m_utf8.isValid();
}

// A set flag says that its form holds the current text, and several may be set at once. In this
// empty state both narrow forms count as valid and the wide one is built on demand, so the buffers
// must be emptied before the flags are reset.
void XString::resetFlags() {
    m_wideValid = 0;
    m_ansiValid = 1;
    m_utf8Valid = 1;
    m_wideIsUtf16 = 1;
}

// ---------------------------------------------------------------------------
// Life

void XString::clear() {
    if (m_secure != 0) {
        m_utf8.secureClear();
        m_ansi.secureClear();
        m_wide.secureFree();
    } else {
        m_utf8.clearAndFree();
        m_ansi.clearAndFree();
        m_wide.clearAndFree();
    }
    resetFlags();
}

// Besides emptying the buffers this restores the flags, which is how getUtf8() and getUtf16()
// bring an object without any valid form back to a defined state.
void XString::weakClear() {
    m_utf8.clear();
    m_ansi.clear();
    m_wide.clear();
    resetFlags();
}

// Takes the secure path for all three buffers whatever m_secure says, whereas clear() chooses by
// that flag.
void XString::secureClear() {
    m_utf8.secureClear();
    m_ansi.secureClear();
    m_wide.secureClear();
    resetFlags();
}

// The flag has to reach the three buffers too, since clearing and freeing happen inside them. The
// lazy getters pass it on to their temporary buffers as well.
void XString::setSecure(bool secure) {
    m_secure = secure ? 1 : 0;
    m_utf8.setSecure(secure);
    m_ansi.setSecure(secure);
    m_wide.m_secure = secure;
}

// ---------------------------------------------------------------------------
// Setters

// Makes the UTF-8 form the only one: the other two are freed.
#define ZV_ONLY_UTF8()         \
    do {                       \
        m_ansi.clearAndFree(); \
        m_wide.clearAndFree(); \
        m_utf8Valid = 1;       \
        m_ansiValid = 0;       \
        m_wideValid = 0;       \
    } while (0)

// The ANSI counterpart. Freeing a form and dropping its flag belong together: with the flag left
// set, a getter would return the emptied buffer as the current text.
#define ZV_ONLY_ANSI()         \
    do {                       \
        m_utf8.clearAndFree(); \
        m_wide.clearAndFree(); \
        m_utf8Valid = 0;       \
        m_ansiValid = 1;       \
        m_wideValid = 0;       \
    } while (0)

// Replaces the buffer's text by n bytes at p. The bytes may lie inside the buffer
// itself (setFromAnsi(x.getAnsi())): they are copied aside before the buffer is cleared.
static bool replaceText(StringBuffer& sb, const char* p, uint32_t n) {
    const char* b = sb.getString();
    // The upper bound is inclusive, so a pointer to the terminating zero byte also counts as lying
    // inside.
    if (b != nullptr && p >= b && p <= b + sb.getSize()) {
        StringBuffer copy;
        // The side copy holds the same text, so it takes over the secure setting of the buffer.
        copy.setSecure(sb.isSecure());
        if (!copy.appendN(p, n)) {
            return false;
        }
        sb.clear();
        return sb.appendN(copy.getString(), copy.getSize());
    }
    sb.clear();
    return sb.appendN(p, n);
}

bool XString::setFromUtf8(const char* s) {
    if (*static_cast<const volatile uint32_t*>(&m_magic) != kMagic) {
        return false;
    }
    // Null and an empty text both clear the object and count as success.
    if (s == nullptr || *s == 0) {
        clear();
        return true;
    }
    uint32_t n = 0;
    return cstrLen32(s, n) && setFromUtf8N(s, n);
}

bool XString::setFromUtf8N(const char* p, uint32_t n) {
    // A zero first byte means an empty text here, whatever n says.
    if (p == nullptr || n == 0 || p[0] == 0) {
        clear();
        return true;
    }
    // The BOM is not part of the stored text: EF BB BF 41 is kept as the single byte 41, and
    // getSizeUtf8() gives 1.
    if (startsWithBom(p, n)) {
        p += 3;
        n -= 3;
    }
    if (!replaceText(m_utf8, p, n)) {
        return false;
    }
    ZV_ONLY_UTF8();
    return true;
}

bool XString::setFromSbUtf8(const StringBuffer& sb) {
    // sb can be this object's own buffer, as handed out by getUtf8Sb(). Its content is already
    // right, so it is enough to make UTF-8 the only form; the normal path would clear the source.
    if (&sb == &m_utf8) {
        getUtf8SbRw();
        return true;
    }
    return setFromUtf8N(sb.getString(), sb.getSize());
}

// Takes over the content of sb where it can. With a BOM in front the buffer cannot be used as it
// is, so the rest is copied and sb is cleared.
bool XString::takeUtf8Sb(StringBuffer& sb) {
    if (&sb == &m_utf8) {
        getUtf8SbRw();
        return true;
    }
    if (startsWithBom(sb.getString(), sb.getSize())) {
        bool ok = setFromUtf8N(sb.getString() + 3, sb.getSize() - 3);
        if (sb.getSize() == 3) {
            ok = true;
        }
        // Comes after the copy, because setFromUtf8N() reads from the memory of sb.
        sb.clear();
        return ok;
    }
    m_utf8.takeSb(sb);
    // The taken buffer may end in zero bytes, which would otherwise count in getSizeUtf8() and be
    // followed by later appends.
    dropTrailingZeros(m_utf8);
    ZV_ONLY_UTF8();
    return true;
}

bool XString::takeUtf8Db(DataBuffer& db) {
    const char* p = reinterpret_cast<const char*>(db.getData());
    uint32_t n = db.getSize();
    if (p != nullptr && startsWithBom(p, n)) {
        bool ok = true;
        // Data consisting of the BOM alone is an empty text.
        if (n == 3) {
            clear();
        } else {
            ok = setFromUtf8N(p + 3, n - 3);
        }
        db.clear();
        return ok;
    }
    if (!m_utf8.takeDb(db)) {
        return false;
    }
    // Reached only on success; when the buffer could not be taken, this method has not cleared db.
    db.clear();
    dropTrailingZeros(m_utf8);
    ZV_ONLY_UTF8();
    return true;
}

// Keeps the bytes unconverted in the system's ANSI code page. The other forms are built when a
// getter first asks for them.
bool XString::setFromAnsi(const char* s) {
    if (s == nullptr || *s == 0) {
        clear();
        return true;
    }
    uint32_t n = 0;
    if (!cstrLen32(s, n) || !replaceText(m_ansi, s, n)) {
        return false;
    }
    ZV_ONLY_ANSI();
    return true;
}

bool XString::takeAnsiDb(DataBuffer& db) {
    if (!m_ansi.takeDb(db)) {
        return false;
    }
    db.clear();
    dropTrailingZeros(m_ansi);
    ZV_ONLY_ANSI();
    return true;
}

// Clearing first turns setting into appending to an empty text, so the BOM and zero checks of
// appendWideUnits() serve the setters too. Null leaves the object empty and returns true. p must
// not point into this object's own wide form, which is cleared before p is read.
bool XString::setFromWide(const char16_t* p) {
    clear();
    return appendUtf16(p);
}

bool XString::setFromUtf16N(const char16_t* p, uint32_t n) {
    clear();
    return appendUtf16N(p, n);
}

namespace {

// The charset name of setFromDb/appendFromDb: trimmed (spaces, TABs, CR, LF),
// "utf-8" when null or blank; optionally without double quotes.
bool normaliseCharsetName(const char* charset, bool dropQuotes, StringBuffer& out) {
    if (!out.append(charset != nullptr ? charset : "utf-8")) {
        return false;
    }
    // Quotes go before the trim, so blanks inside them are removed too: " ansi " in quotes becomes
    // ansi.
    if (dropQuotes) {
        out.removeChar('"');
    }
    out.trim();
    return out.getSize() != 0 || out.append("utf-8");
}

}  // namespace

// An empty db leaves the current text untouched and returns true. Bytes named "utf-8" or "ansi"
// are taken over without conversion and db is cleared; any other charset is converted to UTF-8 in
// a buffer of its own, and db is not cleared.
bool XString::setFromDb(DataBuffer& db, const char* charset) {
    if (db.getSize() == 0) {
        return true;
    }
    StringBuffer name;
    if (!normaliseCharsetName(charset, false, name)) {
        return false;
    }
    if (name.equals("utf-8")) {
        return takeUtf8Db(db);
    }
    if (name.equals("ansi")) {
        return takeAnsiDb(db);
    }
    DataBuffer out;
    out.m_secure = m_secure != 0;
    LogNull log;
    EncodingConvert conv;
    (void)conv.convertFromCharset(name, kCpUtf8, db.getData(), db.getSize(), out, log);
    // The converter's own result is not used: whatever it produced becomes the text, and no output
    // at all gives an empty text.
    if (out.getSize() == 0) {
        clear();
        return true;
    }
    return takeUtf8Db(out);
}

// Copies each valid form as it stands, so nothing is converted and the copy has the same forms
// ready. A failed UTF-8 copy fails the call, while a failed wide or ANSI copy only drops that
// flag, provided a form copied before it holds the text.
bool XString::copyFromX(const XString& other) {
    if (&other == this) {
        return true;
    }
    m_utf8Valid = other.m_utf8Valid;
    m_ansiValid = other.m_ansiValid;
    m_wideValid = other.m_wideValid;
    m_wideIsUtf16 = other.m_wideIsUtf16;
    m_wide.clear();
    bool haveUtf8 = false;
    if (other.m_utf8Valid != 0) {
        m_utf8.clear();
        // The size test keeps an empty source from being taken for a failure.
        if (!m_utf8.appendSb(other.m_utf8) && other.m_utf8.getSize() != 0) {
            m_utf8Valid = 0;
            m_ansiValid = 0;
            m_wideValid = 0;
            return false;
        }
        haveUtf8 = true;
    } else {
        m_utf8.clearAndFree();
    }
    bool haveWide = false;
    if (other.m_wideValid != 0) {
        if (m_wide.appendDb(other.m_wide)) {
            haveWide = true;
        } else {
            m_wideValid = 0;
            if (!haveUtf8) {
                m_ansiValid = 0;
                return false;
            }
        }
    }
    if (other.m_ansiValid != 0) {
        m_ansi.clear();
        if (!m_ansi.appendSb(other.m_ansi) && other.m_ansi.getSize() != 0) {
            m_ansiValid = 0;
            if (!haveUtf8 && !haveWide) {
                return false;
            }
        }
    } else {
        m_ansi.clearAndFree();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Appenders

bool XString::appendUtf8Impl(const char* p, uint32_t n) {
    if (p == nullptr || n == 0) {
        return true;
    }
    // A piece may bring its own BOM, which would otherwise end up in the middle of the text.
    if (startsWithBom(p, n)) {
        p += 3;
        n -= 3;
        if (n == 0) {
            return true;
        }
    }
    // Builds the UTF-8 form first when only another form is valid. Without this the new bytes
    // would follow stale or missing content.
    getUtf8();
    if (!m_utf8.appendN(p, n)) {
        return false;
    }
    // The other forms lack the new bytes. Dropping their flags is enough, since the getters
    // rebuild them from UTF-8. A failed append leaves before this point, so they stay valid.
    m_ansiValid = 0;
    m_wideValid = 0;
    return true;
}

bool XString::appendUtf8(const char* s) {
    if (*static_cast<const volatile uint32_t*>(&m_magic) != kMagic) {
        return false;
    }
    if (s == nullptr) {
        return true;
    }
    uint32_t n = 0;
    return cstrLen32(s, n) && appendUtf8Impl(s, n);
}

bool XString::appendUtf8N(const char* p, uint32_t n) { return appendUtf8Impl(p, n); }

bool XString::appendSbUtf8(const StringBuffer& sb) {
    // Growing the buffer may move the memory the source pointer refers to, so appending it to
    // itself goes through a copy.
    if (&sb == &m_utf8) {
        StringBuffer copy;
        return copy.appendSb(sb) && appendUtf8Impl(copy.getString(), copy.getSize());
    }
    return appendUtf8Impl(sb.getString(), sb.getSize());
}

bool XString::appendAnsi(const char* s) {
    if (s == nullptr) {
        return true;
    }
    uint32_t n = 0;
    return cstrLen32(s, n) && appendAnsiN(s, n);
}

bool XString::appendAnsiN(const char* p, uint32_t n) {
    if (p == nullptr || n == 0) {
        return true;
    }
    // With a valid ANSI form the bytes are added unconverted and ANSI becomes the only valid form.
    // Otherwise they are converted and UTF-8 becomes the only one. A new object has both narrow
    // forms valid and takes the first way.
    if (m_ansiValid != 0) {
        if (!m_ansi.appendN(p, n)) {
            return false;
        }
        m_utf8Valid = 0;
        m_wideValid = 0;
        return true;
    }
    DataBuffer db;
    db.m_secure = m_secure != 0;
    if (!ansiToUtf8Db(p, n, db)) {
        return false;
    }
    return appendUtf8Impl(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

bool XString::appendUsAscii(const char* s) {
    if (s == nullptr || *s == 0) {
        return true;
    }
    uint32_t n = 0;
    if (!cstrLen32(s, n)) {
        return false;
    }
    // ASCII bytes are the same in both narrow forms, so the text can go to whichever is valid
    // without a conversion. The bytes are not checked; passing only ASCII is up to the caller.
    if (m_utf8Valid == 0 && m_ansiValid != 0) {
        return appendAnsiN(s, n);
    }
    return appendUtf8Impl(s, n);
}

// The common end of the wide appenders. n counts units, not bytes, and the units must be in host
// order. It leaves the wide form as the only valid one, in the width of the appended data.
bool XString::appendWideUnits(const void* p, uint32_t n, bool utf16) {
    if (p == nullptr || n == 0) {
        return true;
    }
    const uint32_t unit = utf16 ? 2 : 4;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // A BOM fills exactly one unit in either width, so n drops by one: FF FE 41 00 with n = 2
    // leaves one unit.
    if (utf16) {
        if ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)) {
            b += 2;
            --n;
        }
    } else {
        if ((b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) ||
            (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF)) {
            b += 4;
            --n;
        }
    }
    if (n == 0) {
        return true;
    }
    // A zero first unit means an empty text and changes nothing. Zero units further on are kept,
    // since n decides the length.
    bool firstZero = true;
    for (uint32_t k = 0; k < unit; ++k) {
        firstZero = firstZero && b[k] == 0;
    }
    if (firstZero) {
        return true;
    }
    // m_wide has one buffer for both widths, so the existing text must first be there in the width
    // of the new units. The getter converts it when needed and adds the terminator that is taken
    // off below.
    if (m_wideValid == 0 || (m_wideIsUtf16 != 0) != utf16) {
        if (utf16) {
            getUtf16();
        } else {
            getUtf32();
        }
    }
    // The narrow flags may drop only after the getter has run, because it may need a narrow form
    // as its source.
    m_ansiValid = 0;
    m_utf8Valid = 0;
    // m_wide ends in one zero unit that counts in its size. It is removed so that the new units
    // join the text directly, and both paths below put it back.
    if (m_wide.getSize() >= unit) {
        m_wide.shorten(unit);
    }
    // Calculated in 64 bits, because 0x40000000 UTF-32 units are 2^32 bytes, which would wrap to 0
    // in 32 bits.
    uint64_t bytes = static_cast<uint64_t>(n) * unit;
    if (bytes > 0xFFFFFFF0ull || !m_wide.append(b, static_cast<uint32_t>(bytes))) {
        (void)m_wide.appendByteN(0, unit);
        return false;
    }
    return m_wide.appendByteN(0, unit);
}

bool XString::appendUtf16(const char16_t* p) {
    if (p == nullptr) {
        return true;
    }
    return appendWideUnits(p, unitLen(p), true);
}

bool XString::appendUtf16N(const char16_t* p, uint32_t n) { return appendWideUnits(p, n, true); }

bool XString::appendWide(const char16_t* p) {
    if (*static_cast<const volatile uint32_t*>(&m_magic) != kMagic) {
        return false;
    }
    return appendUtf16(p);
}

bool XString::appendUtf16Le(const char16_t* p) {
    if (p == nullptr) {
        return true;
    }
    return appendUtf16LeN(p, unitLen(p));
}

bool XString::appendUtf16LeN(const char16_t* p, uint32_t n) {
    // The host is little-endian (checked at compile time), so the units are
    // already in host order.
    static_assert(isLittleEndianHost(), "little-endian host expected");
    return appendWideUnits(p, n, true);
}

bool XString::appendUtf32N(const char32_t* p, uint32_t n) { return appendWideUnits(p, n, false); }

// Only reads db. Unlike setFromDb() it drops double quotes from the charset name and accepts
// "utf-8" in any letter case.
bool XString::appendFromDb(const DataBuffer& db, const char* charset) {
    if (db.getSize() == 0) {
        return true;
    }
    StringBuffer name;
    if (!normaliseCharsetName(charset, true, name)) {
        return false;
    }
    const char* p = reinterpret_cast<const char*>(db.getData());
    if (name.equalsIgnoreCase("utf-8")) {
        return appendUtf8N(p, db.getSize());
    }
    if (name.equals("ansi")) {
        return appendAnsiN(p, db.getSize());
    }
    DataBuffer out;
    out.m_secure = m_secure != 0;
    LogNull log;
    EncodingConvert conv;
    (void)conv.convertFromCharset(name, kCpUtf8, p, db.getSize(), out, log);
    return appendUtf8N(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

bool XString::appendX(const XString& other) {
    // The source would change while it is being appended, so a copy stands in for it. The inner
    // call gets a different object and therefore does not recurse again.
    if (&other == this) {
        XString copy;
        copy.setSecure(m_secure != 0);
        return copy.copyFromX(other) && appendX(copy);
    }
    // other is const and the lazy getters are not, so a form it already has is used: UTF-8 first,
    // then wide, then ANSI.
    if (other.m_utf8Valid != 0) {
        return appendUtf8Impl(other.m_utf8.getString(), other.m_utf8.getSize());
    }
    if (other.m_wideValid != 0) {
        uint32_t unit = other.m_wideIsUtf16 != 0 ? 2 : 4;
        uint32_t size = other.m_wide.getSize();
        // Takes off the terminator: 8 bytes of UTF-16 are 4 units, of which 3 are text.
        uint32_t n = size >= unit ? size / unit - 1 : 0;
        return appendWideUnits(other.m_wide.getData(), n, other.m_wideIsUtf16 != 0);
    }
    return appendAnsiN(other.m_ansi.getString(), other.m_ansi.getSize());
}

bool XString::ansiToUtf8Db(const char* p, uint32_t n, DataBuffer& db) {
    db.clear();
    if (p == nullptr || n == 0) {
        return true;
    }
    // Reserves for mostly ASCII text, which keeps its size in UTF-8, plus a little for characters
    // that need more bytes: 1600 bytes reserve 1704.
    if (!db.ensureCapacity(n + n / 16 + 4)) {
        return false;
    }
    return convert(os::getAnsiCodePage(), kCpUtf8, p, n, db);
}

// ---------------------------------------------------------------------------
// Getters

const char* XString::getUtf8() {
    // The conversion below runs once. It sets the flag, so later calls return here until the text
    // changes. The pointer belongs to m_utf8 and must not be kept across a change of the text.
    if (m_utf8Valid != 0) {
        return m_utf8.getString();
    }
    DataBuffer db;
    db.m_secure = m_secure != 0;
    if (m_ansiValid != 0) {
        (void)ansiToUtf8Db(m_ansi.getString(), m_ansi.getSize(), db);
    } else if (m_wideValid != 0) {
        uint32_t unit = m_wideIsUtf16 != 0 ? 2 : 4;
        uint32_t size = m_wide.getSize();
        // The terminator is not converted; a size of one unit means an empty text.
        if (size > unit) {
            (void)convert(m_wideIsUtf16 != 0 ? kCpUtf16 : kCpUtf32, kCpUtf8, m_wide.getData(),
                          size - unit, db);
        }
    } else {
        weakClear();
        return m_utf8.getString();
    }
    m_utf8.clear();
    if (db.getSize() != 0) {
        (void)m_utf8.takeDb(db);
        // Zero bytes at the end of the converted data must not count as text.
        dropTrailingZeros(m_utf8);
        m_utf8.minimizeMemory();
    }
    m_utf8Valid = 1;
    return m_utf8.getString();
}

const char* XString::getAnsi() {
    if (m_ansiValid != 0) {
        return m_ansi.getString();
    }
    DataBuffer db;
    db.m_secure = m_secure != 0;
    bool ok = false;
    const uint32_t ansiPage = os::getAnsiCodePage();
    if (m_utf8Valid != 0) {
        ok = convert(kCpUtf8, ansiPage, m_utf8.getString(), m_utf8.getSize(), db);
    } else if (m_wideValid != 0) {
        uint32_t unit = m_wideIsUtf16 != 0 ? 2 : 4;
        uint32_t size = m_wide.getSize();
        // Only the terminator is stored, so the text is empty and no conversion is needed.
        if (size <= unit) {
            m_ansi.clear();
            return m_ansi.getString();
        }
        ok = convert(m_wideIsUtf16 != 0 ? kCpUtf16 : kCpUtf32, ansiPage, m_wide.getData(),
                     size - unit, db);
    } else {
        return m_ansi.getString();
    }
    m_ansi.clear();
    if (db.getSize() != 0) {
        (void)m_ansi.takeDb(db);
        dropTrailingZeros(m_ansi);
    }
    // Validity follows the converter's result. After a failure the bytes it gave are still
    // returned, but the next call converts again from the other form.
    m_ansiValid = ok ? 1 : 0;
    return m_ansi.getString();
}

// Returns terminated units in host order. Both widths share m_wide, so building UTF-16 replaces a
// UTF-32 form and ends the life of a pointer from getUtf32().
const char16_t* XString::getUtf16() {
    if (m_wideValid != 0 && m_wideIsUtf16 != 0) {
        const uint8_t* d = m_wide.getData();
        return d != nullptr ? reinterpret_cast<const char16_t*>(d) : kEmpty16;
    }
    DataBuffer db;
    db.m_secure = m_secure != 0;
    if (m_wideValid != 0) {
        uint32_t size = m_wide.getSize();
        // The wide form is UTF-32 at this point, so its terminator takes 4 bytes.
        if (size > 4) {
            (void)convert(kCpUtf32, kCpUtf16, m_wide.getData(), size - 4, db);
        }
    } else if (m_utf8Valid != 0) {
        (void)convert(kCpUtf8, kCpUtf16, m_utf8.getString(), m_utf8.getSize(), db);
    } else if (m_ansiValid != 0) {
        (void)convert(os::getAnsiCodePage(), kCpUtf16, m_ansi.getString(), m_ansi.getSize(), db);
    } else {
        weakClear();
    }
    // Must wait until db is filled, because m_wide itself may have been the source.
    m_wide.clear();
    m_wide.takeDb(db);
    (void)m_wide.appendByteN(0, 2);
    m_wideValid = 1;
    m_wideIsUtf16 = 1;
    const uint8_t* d = m_wide.getData();
    return d != nullptr ? reinterpret_cast<const char16_t*>(d) : kEmpty16;
}

// The mirror image of getUtf16(): the result lasts until the text changes or getUtf16() rebuilds
// the shared buffer.
const char32_t* XString::getUtf32() {
    if (m_wideValid != 0 && m_wideIsUtf16 == 0) {
        const uint8_t* d = m_wide.getData();
        return d != nullptr ? reinterpret_cast<const char32_t*>(d) : kEmpty32;
    }
    DataBuffer db;
    db.m_secure = m_secure != 0;
    if (m_wideValid != 0) {
        uint32_t size = m_wide.getSize();
        // Here the source is UTF-16, with a terminator of 2 bytes.
        if (size > 2) {
            (void)convert(kCpUtf16, kCpUtf32, m_wide.getData(), size - 2, db);
        }
    } else if (m_utf8Valid != 0) {
        (void)convert(kCpUtf8, kCpUtf32, m_utf8.getString(), m_utf8.getSize(), db);
    } else if (m_ansiValid != 0) {
        (void)convert(os::getAnsiCodePage(), kCpUtf32, m_ansi.getString(), m_ansi.getSize(), db);
    }
    m_wide.clear();
    m_wide.takeDb(db);
    (void)m_wide.appendByteN(0, 4);
    m_wideValid = 1;
    // Has to change together with the data, since the readers of m_wide derive the unit size from
    // this flag.
    m_wideIsUtf16 = 0;
    const uint8_t* d = m_wide.getData();
    return d != nullptr ? reinterpret_cast<const char32_t*>(d) : kEmpty32;
}

const StringBuffer* XString::getUtf8Sb() {
    getUtf8();
    return &m_utf8;
}

const StringBuffer* XString::getAnsiSb() {
    getAnsi();
    return &m_ansi;
}

// The size of the returned buffer includes the terminator: "ab" gives 6 bytes.
const DataBuffer* XString::getUtf16Db() {
    getUtf16();
    return &m_wide;
}

// The caller may edit the returned buffer, and this object is not told of it. The other forms are
// therefore dropped in advance. If another getter has built one of them since, call this again
// before the next edit.
StringBuffer* XString::getUtf8SbRw() {
    getUtf8();
    m_ansi.clearAndFree();
    m_wide.clearAndFree();
    m_ansiValid = 0;
    m_wideValid = 0;
    return &m_utf8;
}

// The encoding of the result depends on the state of the object: the ANSI buffer when that form is
// valid, otherwise UTF-8.
const StringBuffer* XString::getNarrowSb() {
    if (m_ansiValid != 0) {
        return &m_ansi;
    }
    getUtf8();
    return &m_utf8;
}

uint32_t XString::getSizeUtf8() {
    getUtf8();
    return m_utf8.getSize();
}

uint32_t XString::getSizeAnsi() {
    getAnsi();
    return m_ansi.getSize();
}

// Counts bytes when the ANSI form is valid, otherwise wide units without the terminator. A
// character beyond U+FFFF thus counts as two in UTF-16 and as one in UTF-32.
uint32_t XString::getNumChars() {
    if (m_ansiValid != 0) {
        return m_ansi.getSize();
    }
    if (m_wideValid == 0) {
        getUtf16();
    }
    uint32_t unit = m_wideIsUtf16 != 0 ? 2 : 4;
    uint32_t size = m_wide.getSize();
    return size >= unit ? size / unit - 1 : 0;
}

bool XString::getUtf16Le(bool withNul, DataBuffer& db) {
    db.clear();
    getUtf16();
    uint32_t size = m_wide.getSize();
    // The stored size includes the terminator: "ab" gives 6 bytes with it and 4 without.
    uint32_t n = withNul ? size : (size >= 2 ? size - 2 : 0);
    return db.append(m_wide.getData(), n);
}

bool XString::getUtf16Be(bool withNul, DataBuffer& db) {
    if (!getUtf16Le(withNul, db)) {
        return false;
    }
    // Swaps the caller's copy; m_wide stays in host order.
    db.byteSwap16();
    return true;
}

// ---------------------------------------------------------------------------
// Conversion to bytes

bool XString::getConverted(uint32_t codePage, DataBuffer& db) {
    // A form that is already in the wanted page is appended as it is, without its terminator and
    // without running the converter. The two wide cases below do the same.
    if (codePage == kCpUtf8 && m_utf8Valid != 0) {
        return db.append(m_utf8.getString(), m_utf8.getSize());
    }
    if (m_wideValid != 0) {
        uint32_t size = m_wide.getSize();
        if (codePage == kCpUtf16 && m_wideIsUtf16 != 0) {
            return db.append(m_wide.getData(), size >= 2 ? size - 2 : 0);
        }
        if (codePage == kCpUtf32 && m_wideIsUtf16 == 0) {
            return db.append(m_wide.getData(), size >= 4 ? size - 4 : 0);
        }
    }
    // Must be decided before the conversions below, because these ids name encodings and not pages
    // of the converter.
    if (isEncodingId(codePage)) {
        getUtf8();
        _clsEncode enc;
        enc.setEncodingId(static_cast<int>(codePage));
        LogNull log;
        return enc.decodeText(*this, db, true, log);
    }
    if (m_wideValid == 0) {
        // Text held only in ANSI takes the way through UTF-8, which also leaves that form ready
        // for later calls.
        getUtf8();
        return convert(kCpUtf8, codePage, m_utf8.getString(), m_utf8.getSize(), db);
    }
    uint32_t unit = m_wideIsUtf16 != 0 ? 2 : 4;
    uint32_t size = m_wide.getSize();
    // Only the terminator is there, so nothing has to be added and the call succeeds.
    if (size <= unit) {
        return true;
    }
    return convert(m_wideIsUtf16 != 0 ? kCpUtf16 : kCpUtf32, codePage, m_wide.getData(),
                   size - unit, db);
}

bool XString::getConvertedWithPreamble(uint32_t codePage, DataBuffer& db) {
    // A preamble belongs to a character encoding, so the binary-to-text ids take the plain path.
    if (isEncodingId(codePage)) {
        return getConverted(codePage, db);
    }
    LogNull log;
    EncodingConvert conv;
    if (m_wideValid == 0) {
        getUtf8();
        return conv.convertWithBom(kCpUtf8, codePage, m_utf8.getString(), m_utf8.getSize(), db,
                                   log);
    }
    uint32_t unit = m_wideIsUtf16 != 0 ? 2 : 4;
    uint32_t size = m_wide.getSize();
    // Unlike in getConverted(), an empty text still goes to the converter, with length 0.
    return conv.convertWithBom(m_wideIsUtf16 != 0 ? kCpUtf16 : kCpUtf32, codePage, m_wide.getData(),
                               size > unit ? size - unit : 0, db, log);
}

// Turns the name into a code page and then joins the same two paths that the calls by page number
// take.
bool XString::getConvertedToCharset(const char* charsetName, bool withBom, DataBuffer& db) {
    _zvCharset cs;
    (void)cs.setByName(charsetName);
    return withBom ? getConvertedWithPreambleByCharset(cs, db) : getConvertedByCharset(cs, db);
}

bool XString::getConvertedByCharset(const _zvCharset& charset, DataBuffer& db) {
    return getConverted(charset.getCodePage(), db);
}

bool XString::getConvertedWithPreambleByCharset(const _zvCharset& charset, DataBuffer& db) {
    return getConvertedWithPreamble(charset.getCodePage(), db);
}

#undef ZV_ONLY_UTF8
#undef ZV_ONLY_ANSI

}  // namespace zavora
