#include "core/base/ZavoraCritSec.h"

#include <cstring>
#include <new>

#include "core/text/AsciiChar.h"

namespace zavora {

namespace {

// Read on every section construction, possibly from several threads.
std::atomic<bool> g_singleThreaded{false};

// ASCII case-insensitive "contains", for the option keywords.
bool containsNoCaseAscii(const char* text, const char* word) {
    size_t wlen = std::strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        size_t i = 0;
        while (i < wlen && p[i] != '\0') {
            if (asciiToLower(static_cast<unsigned char>(p[i])) !=
                asciiToLower(static_cast<unsigned char>(word[i]))) {
                break;
            }
            ++i;
        }
        if (i == wlen) {
            return true;
        }
    }
    return false;
}

}  // namespace

void setSingleThreaded(bool on) { g_singleThreaded.store(on, std::memory_order_relaxed); }

bool isSingleThreaded() { return g_singleThreaded.load(std::memory_order_relaxed); }

void applyThreadingOptionKeywords(const char* optionText) {
    if (optionText == nullptr) {
        return;
    }
    if (containsNoCaseAscii(optionText, "SingleThreaded")) {
        setSingleThreaded(true);
    } else if (containsNoCaseAscii(optionText, "MultiThreaded")) {
        setSingleThreaded(false);
    }
}

ZavoraCritSec::ZavoraCritSec() : m_csMagic(kMark), m_usesLock(!isSingleThreaded()) {}

ZavoraCritSec::~ZavoraCritSec() {
    if (!isValidCritSec()) {
        return;
    }
    if (!m_usesLock) {
        m_csMagic.store(0, std::memory_order_relaxed);
        return;
    }
    // Let a thread still inside finish its critical region first; one that
    // arrives after the mark is cleared is refused by enterCriticalSection.
    m_lock.lock();
    m_csMagic.store(0, std::memory_order_relaxed);
    m_lock.unlock();
}

ZavoraCritSec* ZavoraCritSec::createNew() { return new (std::nothrow) ZavoraCritSec(); }

ZV_MARK_GUARDED bool ZavoraCritSec::enterCriticalSection() {
    if (!m_usesLock) {
        return true;
    }
    if (!isValidCritSec()) {
        return false;
    }
    m_lock.lock();
    return true;
}

ZV_MARK_GUARDED void ZavoraCritSec::leaveCriticalSection() {
    if (!m_usesLock || !isValidCritSec()) {
        return;
    }
    m_lock.unlock();
}

void ZavoraCritSec::resetInForkedChild() {
    if (m_usesLock) {
        m_lock.resetInForkedChild();
    }
}

}  // namespace zavora
