// ParamString: quoted parts of a header value behind placeholders.

#include "http/mime/ParamString.h"

#include <cstring>

namespace zavora {

namespace {

// Also keeps the length within uint32_t, to which setAndSplit narrows it.
constexpr uint32_t kMaxValueLength = 100000000;

}  // namespace

// The array owns the quoted parts: closePart hands each one over and does not delete it
// afterwards.
ParamString::ParamString() { m_params.m_deleteItems = true; }

ParamString::~ParamString() = default;

const char* ParamString::getParam(int32_t index) const {
    StringBuffer* sb = m_params.sbAt(index);
    return sb != nullptr ? sb->getString() : nullptr;
}

// Scans once, with part null outside quotes and set inside them. For example, name="a;b"; x=1
// becomes name=<[[0]]>; x=1, and parameter 0 is a;b.
void ParamString::setAndSplit(const char* value, bool honourBackslash) {
    m_text.clear();
    m_params.removeAllObjects();
    if (value == nullptr) {
        return;
    }
    const size_t len = std::strlen(value);
    if (len == 0 || len > kMaxValueLength) {
        return;
    }
    const uint32_t n = static_cast<uint32_t>(len);
    StringBuffer* part = nullptr;
    // Length of m_text before the open part's "<[[", to drop it again.
    uint32_t openedAt = 0;

    // The number written is the array size before the part joins, so it equals the index getParam
    // takes. Afterwards part is null either way: the array has it, or it was deleted.
    auto closePart = [&]() -> bool {
        bool ok =
            m_text.appendInt(m_params.getSize()) && m_text.append("]]>") && m_params.appendSb(part);
        if (!ok) {
            StringBuffer::deleteSb(part);
        }
        part = nullptr;
        return ok;
    };

    for (uint32_t i = 0; i < n; ++i) {
        const char c = value[i];
        if (part == nullptr) {
            if (c == '"') {
                openedAt = m_text.getSize();
                part = StringBuffer::createNewSb();
                if (part == nullptr || !m_text.append("<[[")) {
                    StringBuffer::deleteSb(part);
                    part = nullptr;
                    m_text.shortenTo(openedAt);
                    return;
                }
            } else if (!m_text.appendChar(c)) {
                return;
            }
            continue;
        }
        bool ok = true;
        if (honourBackslash && c == '\\') {
            if (i + 1 == n) {
                // A lone backslash at the end: the open part is dropped.
                StringBuffer::deleteSb(part);
                part = nullptr;
                m_text.shortenTo(openedAt);
                return;
            }
            const char next = value[++i];
            // Inside quotes \" adds only the quote, while \x adds both bytes.
            if (next != '"') {
                ok = part->appendChar('\\');
            }
            ok = ok && part->appendChar(next);
        } else if (c == '"' || c == '\r' || c == '\n') {
            ok = closePart();
        } else {
            ok = part->appendChar(c);
        }
        if (!ok) {
            // If closePart was the step that failed, part is already null; only a failed append
            // leaves a part to close.
            if (part != nullptr) {
                (void)closePart();
            }
            return;
        }
    }
    if (part != nullptr) {
        (void)closePart();
    }
}

}  // namespace zavora
