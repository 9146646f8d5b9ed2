/*
 * Fills, copies and empties the parameter texts of one curve from the fixed table kCurves. The two
 * loaders lean on each other: a name that matches no row is tried as an OID, and an OID that
 * matches a row is loaded through that row's name, so the copying of a row is written once. A load
 * or copy that fails part way clears the object, which leaves byte size 0 rather than half a
 * curve.
 */
#include "crypto/ec/zvEccCurve.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "crypto/ec/EcCurveTable.h"

namespace zavora {

namespace {

// The text must already be trimmed and lower-cased, since the aliases are compared as they stand.
// Null alias slots are skipped, and the first matching row in table order wins.
const CurveRow* findRowByName(const StringBuffer& lowered) {
    for (const CurveRow& row : kCurves) {
        for (const char* alias : row.names) {
            if (alias != nullptr && lowered.equals(alias)) {
                return &row;
            }
        }
    }
    return nullptr;
}

// OIDs are unique, so the order of the search does not matter.
const CurveRow* findRowByOid(const char* oid) {
    if (oid == nullptr) {
        return nullptr;
    }
    const StringBuffer text(oid);
    for (const CurveRow& row : kCurves) {
        if (text.equals(row.oid)) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

void _zvEccCurve::clear() {
    m_byteSize = 0;
    m_name.clear();
    m_oid.clear();
    m_p.clear();
    m_a.clear();
    m_aGiven = 0;
    m_b.clear();
    m_n.clear();
    m_gx.clear();
    m_gy.clear();
}

bool _zvEccCurve::copyFrom(const _zvEccCurve& other) {
    if (&other == this) {
        return true;
    }
    m_byteSize = other.m_byteSize;
    m_aGiven = other.m_aGiven;
    const bool ok = m_name.setSb(other.m_name) && m_oid.setSb(other.m_oid) &&
                    m_p.setSb(other.m_p) && m_a.setSb(other.m_a) && m_b.setSb(other.m_b) &&
                    m_n.setSb(other.m_n) && m_gx.setSb(other.m_gx) && m_gy.setSb(other.m_gy);
    // The chain above stops at the first text that fails, after the byte size was already set.
    // Without the clearing, isLoaded would report a mix of two curves as loaded.
    if (!ok) {
        clear();
    }
    return ok;
}

bool _zvEccCurve::loadCurveByName(const char* name, LogBase& log) {
    LogContextExitor ctx(log, "loadCurveByName");
    // Cleared before the search, so an unknown name does not leave the earlier curve behind. The
    // name must therefore not point into this object's own texts.
    clear();
    if (log.m_verboseLogging) {
        log.logData("name", name);
    }
    StringBuffer lowered(name);
    lowered.trim();
    lowered.toLowerCase();
    const CurveRow* row = findRowByName(lowered);
    if (row == nullptr) {
        if (loadCurveByOid(name, log)) {
            return true;
        }
        log.logError("Unsupported ECC curve..");
        return false;
    }
    m_byteSize = row->byteSize;
    m_aGiven = row->a[0] != '\0' ? 1 : 0;
    const bool ok = m_name.setString(row->name) && m_oid.setString(row->oid) &&
                    m_p.setString(row->p) && m_a.setString(row->a) && m_b.setString(row->b) &&
                    m_n.setString(row->n) && m_gx.setString(row->gx) && m_gy.setString(row->gy);
    if (!ok) {
        clear();
    }
    return ok;
}

bool _zvEccCurve::loadCurveByOid(const char* oid, LogBase& log) {
    LogContextExitor ctx(log, "loadCurveByOid");
    if (log.m_verboseLogging) {
        log.logData("oid", oid);
    }
    const CurveRow* row = findRowByOid(oid);
    if (row == nullptr) {
        // A match is cleared and refilled by loadCurveByName, but a miss never gets there, so the
        // old curve is dropped here.
        clear();
        log.logError("Unsupported ECC curve.");
        return false;
    }
    // Loaded by its canonical name, which cannot fall back here again.
    return loadCurveByName(row->name, log);
}

}  // namespace zavora
