// MimeHeader: the field list, lookup and changes.

#include "http/mime/MimeHeader.h"

#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "http/mime/MimeField.h"

namespace zavora {

namespace {

// Keeps an ordered list of fields that the header owns, and answers lookups and edits by index or
// by name. Reads and name matches go through getFieldAt, so a null or dead slot is passed over
// instead of dereferenced. Single-field lookups settle on the first match through indexOfField,
// while the two value tests walk the fields of that name until one fits. Edits hold a new field
// themselves until the list accepts it, and delete what they take out of the list.
bool isBlankValue(const char* v) {
    for (; *v != 0; ++v) {
        if (*v != ' ' && *v != '\t' && *v != '\r' && *v != '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The defaulted destructor relies on this flag: with it the list deletes the fields it still
// holds.
MimeHeader::MimeHeader() { m_fields.m_deleteItems = true; }

MimeHeader::~MimeHeader() = default;

MimeField* MimeHeader::getFieldAt(int32_t index) const {
    MimeField* f = static_cast<MimeField*>(m_fields.elementAt(index));
    return f != nullptr && f->isValidField() ? f : nullptr;
}

bool MimeHeader::getFieldName(int32_t index, StringBuffer& out) const {
    MimeField* f = getFieldAt(index);
    // The size test makes an empty name count as success even if appending nothing reports false;
    // only a failed append of real text yields false.
    return f != nullptr && (out.appendSb(f->getName()) || f->getName().getSize() == 0);
}

bool MimeHeader::getFieldValue(int32_t index, StringBuffer& out) const {
    MimeField* f = getFieldAt(index);
    return f != nullptr && (out.appendSb(f->getValue()) || f->getValue().getSize() == 0);
}

// The index counts dead slots too, so it is a true list position that can be passed to getFieldAt
// or insertAt.
int32_t MimeHeader::indexOfField(const char* name) const {
    if (name == nullptr || *name == 0) {
        return -1;
    }
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = getFieldAt(i);
        if (f != nullptr && f->nameEquals(name)) {
            return i;
        }
    }
    return -1;
}

MimeField* MimeHeader::findField(const char* name) const {
    int32_t i = indexOfField(name);
    return i < 0 ? nullptr : getFieldAt(i);
}

bool MimeHeader::getFieldValueByName(const char* name, StringBuffer& out) const {
    MimeField* f = findField(name);
    return f != nullptr && (out.appendSb(f->getValue()) || f->getValue().getSize() == 0);
}

bool MimeHeader::hasField(const char* name) const { return indexOfField(name) >= 0; }

bool MimeHeader::hasFieldWithValue(const char* name, const char* value) const {
    if (name == nullptr || *name == 0 || value == nullptr) {
        return false;
    }
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = getFieldAt(i);
        // The search goes on after a name match with another value, so a repeated field is found
        // whichever occurrence holds the value.
        if (f != nullptr && f->nameEquals(name) && f->getValue().equalsIgnoreCase(value)) {
            return true;
        }
    }
    return false;
}

bool MimeHeader::fieldValueContains(const char* name, const char* pattern, bool ignoreCase) const {
    if (name == nullptr || *name == 0 || pattern == nullptr) {
        return false;
    }
    const int32_t n = m_fields.getSize();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = getFieldAt(i);
        if (f != nullptr && f->nameEquals(name) &&
            f->getValue().matchesWildcard(pattern, !ignoreCase)) {
            return true;
        }
    }
    return false;
}

bool MimeHeader::getFieldAttribute(const char* fieldName, const char* attrName,
                                   StringBuffer& out) const {
    out.clear();
    if (fieldName == nullptr || attrName == nullptr) {
        return false;
    }
    MimeField* f = findField(fieldName);
    // A cheap test before splitting. The name may still occur only inside some value, so the loop
    // below decides.
    if (f == nullptr || !f->getValue().containsSubstringNoCase(attrName)) {
        return false;
    }
    ExtPtrArraySb pieces;
    pieces.m_deleteItems = true;
    (void)f->getValue().splitOnChar(pieces, ';', true, true);
    const int32_t n = pieces.getSize();
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer* piece = pieces.sbAt(i);
        if (piece == nullptr) {
            continue;
        }
        const char* text = piece->getString();
        // Pieces without '=' are skipped, such as the media type in "multipart/mixed; boundary=x".
        const char* eq = cstrChr(text, '=');
        if (eq == nullptr) {
            continue;
        }
        StringBuffer name;
        // A piece that starts with '=' has an empty name; a false result from appending zero
        // characters is then not a failure.
        if (!name.appendN(text, static_cast<uint32_t>(eq - text)) && eq != text) {
            return false;
        }
        name.trim();
        if (!name.equalsIgnoreCase(attrName)) {
            continue;
        }
        const char* v = eq + 1;
        const char* end = text + piece->getSize();
        while (v < end && (*v == ' ' || *v == '\t' || *v == '\r' || *v == '\n')) {
            ++v;
        }
        if (v < end && *v == '"') {
            // The quoted value without its quotes (white space after the
            // closing quote belongs to neither).
            ++v;
            const char* e = end;
            // For a value of "abc" in quotes plus a trailing blank, v stands on a, e steps back
            // over the blank to just after the closing quote, and end moves to just before that
            // quote, leaving abc. Without a closing quote, end stays at the end of the piece.
            while (e > v && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) {
                --e;
            }
            if (e > v && e[-1] == '"') {
                end = e - 1;
            }
        }
        return end == v || out.appendN(v, static_cast<uint32_t>(end - v));
    }
    return false;
}

bool MimeHeader::replaceField(const char* name, const char* value, LogBase& log) {
    return replaceFieldEx(name, value, false, false, log);
}

bool MimeHeader::replaceFieldEx(const char* name, const char* value, bool atFront, bool allowEmpty,
                                LogBase& log) {
    if (name == nullptr || isBlankValue(name)) {
        return false;
    }
    if (value == nullptr || (!allowEmpty && isBlankValue(value))) {
        removeField(name, true);
        return true;
    }
    MimeField* kept = nullptr;
    // The index moves on only when nothing was removed, because removeAt shifts the next field
    // into the same slot. With names A, B, A, A and a replacement of A, slot 0 is kept, slot 1 is
    // passed, and slot 2 is removed twice.
    for (int32_t i = 0; i < m_fields.getSize();) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr || !f->nameEquals(name)) {
            ++i;
            continue;
        }
        if (kept == nullptr) {
            kept = f;
            ++i;
        } else {
            ZavoraObject::deleteObject(m_fields.removeAt(i));
        }
    }
    if (kept != nullptr) {
        // An existing field keeps its position; atFront matters only for a new one. The later
        // duplicates are already gone here, even if setting the contents fails.
        return kept->mfSetContents(name, value, m_control, log);
    }
    MimeField* f = MimeField::createNew();
    if (f == nullptr) {
        return false;
    }
    bool ok = f->mfSetContents(name, value, m_control, log) &&
              (atFront ? m_fields.insertAt(0, f) : m_fields.appendObject(f));
    // The list owns the field only after a successful insert or append, so on failure it must be
    // deleted here.
    if (!ok) {
        delete f;
    }
    return ok;
}

void MimeHeader::removeField(const char* name, bool all) {
    if (name == nullptr || *name == 0) {
        return;
    }
    for (int32_t i = 0; i < m_fields.getSize();) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr || !f->nameEquals(name)) {
            ++i;
            continue;
        }
        // The index stays put after a removal, since the following field now occupies this slot.
        ZavoraObject::deleteObject(m_fields.removeAt(i));
        if (!all) {
            return;
        }
    }
}

void MimeHeader::removeAllFields() {
    m_fields.removeAllObjects();
    m_codePage = 0;
}

bool MimeHeader::copyFrom(const MimeHeader& other) {
    // Without this test a self-copy would empty its own source in removeAllFields.
    if (&other == this) {
        return true;
    }
    removeAllFields();
    const int32_t n = other.m_fields.getSize();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = other.getFieldAt(i);
        if (f == nullptr) {
            continue;
        }
        MimeField* c = f->clone();
        if (c == nullptr) {
            return false;
        }
        // A clone that the list did not take has no other owner.
        if (!m_fields.appendObject(c)) {
            delete c;
            return false;
        }
    }
    return true;
}

}  // namespace zavora
