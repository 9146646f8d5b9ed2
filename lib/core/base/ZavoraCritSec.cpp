#include "core/base/ZavoraCritSec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/text/AsciiChar.h"

namespace zavora {

namespace {

// Read on every section construction, possibly from several threads.
std::atomic<bool> g_singleThreaded{false};

// Read only by an enter that finds the section held.
std::atomic<ZavoraCritSec::ContentionHook> g_contentionHook{nullptr};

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

#ifndef NDEBUG

// The ranked sections the thread holds, in the order it took them, each with
// its depth of recursive enters. Short: a thread holds a few at a time.
struct HeldSection {
    const ZavoraCritSec* section;
    LockRank rank;
    uint32_t depth;
};

constexpr int kMaxHeld = 32;

struct HeldRanks {
    HeldSection entries[kMaxHeld];
    int count = 0;
    // Sections beyond the list's size: counted, not checked.
    int overflow = 0;
};

thread_local HeldRanks t_held;

[[noreturn]] void lockOrderViolation(LockRank held, LockRank wanted) {
    std::fprintf(stderr,
                 "lock order violation: a lock of rank %u taken while one of rank %u is held\n",
                 static_cast<unsigned>(wanted), static_cast<unsigned>(held));
    std::fflush(stderr);
    std::abort();
}

// Called before the section is entered, so that a wrong order is reported
// even where it would deadlock.
void noteEnter(const ZavoraCritSec* cs, LockRank rank) {
    HeldRanks& h = t_held;
    for (int i = h.count - 1; i >= 0; --i) {
        if (h.entries[i].section == cs) {
            ++h.entries[i].depth;
            return;
        }
    }
    for (int i = 0; i < h.count; ++i) {
        if (h.entries[i].rank > rank) {
            lockOrderViolation(h.entries[i].rank, rank);
        }
    }
    if (h.count == kMaxHeld) {
        ++h.overflow;
        return;
    }
    h.entries[h.count++] = HeldSection{cs, rank, 1};
}

void removeHeld(HeldRanks& h, int i) {
    for (int j = i + 1; j < h.count; ++j) {
        h.entries[j - 1] = h.entries[j];
    }
    --h.count;
}

// all: forget the section whatever its depth (it is being destroyed or reset).
void noteLeave(const ZavoraCritSec* cs, bool all) {
    HeldRanks& h = t_held;
    for (int i = h.count - 1; i >= 0; --i) {
        if (h.entries[i].section == cs) {
            if (all || --h.entries[i].depth == 0) {
                removeHeld(h, i);
            }
            return;
        }
    }
    if (!all && h.overflow > 0) {
        --h.overflow;
    }
}

#endif

}  // namespace

bool ZavoraCritSec::lockOrderChecked() {
#ifndef NDEBUG
    return true;
#else
    return false;
#endif
}

LockRank ZavoraCritSec::highestHeldRank() {
    LockRank highest = LockRank::None;
#ifndef NDEBUG
    const HeldRanks& h = t_held;
    for (int i = 0; i < h.count; ++i) {
        if (h.entries[i].rank > highest) {
            highest = h.entries[i].rank;
        }
    }
#endif
    return highest;
}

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
#ifndef NDEBUG
    // A section destroyed by the thread that still holds it leaves no stale
    // entry behind.
    if (m_rank != LockRank::None) {
        noteLeave(this, true);
    }
#endif
    if (!m_usesLock) {
        m_csMagic.store(0, std::memory_order_relaxed);
        return;
    }
    // Let a thread still inside finish its critical region first; one that
    // arrives after the mark is cleared is refused by enterCriticalSection.
    takeLock();
    m_csMagic.store(0, std::memory_order_relaxed);
    m_lock.unlock();
}

ZavoraCritSec* ZavoraCritSec::createNew() { return new (std::nothrow) ZavoraCritSec(); }

ZV_MARK_GUARDED bool ZavoraCritSec::enterCriticalSection() {
    // The path every object method and connection layer takes: try, then
    // block; the bounded wait below costs it nothing.
    if (!m_usesLock) {
        return true;
    }
    if (!isValidCritSec()) {
        return false;
    }
#ifndef NDEBUG
    if (m_rank != LockRank::None) {
        noteEnter(this, m_rank);
    }
#endif
    takeLock();
    return true;
}

// The same checks as enterCriticalSection's, written out again: a shared
// helper cost the plain enter an instruction.
ZV_MARK_GUARDED bool ZavoraCritSec::enterWithin(uint32_t ms) {
    if (!m_usesLock) {
        return true;
    }
    if (!isValidCritSec()) {
        return false;
    }
#ifndef NDEBUG
    if (m_rank != LockRank::None) {
        noteEnter(this, m_rank);
    }
#endif
    if (m_lock.tryLock()) {
        return true;
    }
    tellContention();
    if (m_lock.tryLockFor(ms)) {
        return true;
    }
#ifndef NDEBUG
    if (m_rank != LockRank::None) {
        noteLeave(this, false);
    }
#endif
    return false;
}

void ZavoraCritSec::takeLock() {
    if (!m_lock.tryLock()) {
        tellContention();
        m_lock.lock();
    }
}

void ZavoraCritSec::tellContention() {
    if (ContentionHook hook = g_contentionHook.load(std::memory_order_acquire)) {
        hook(this);
    }
}

void ZavoraCritSec::setContentionHookForTest(ContentionHook hook) {
    g_contentionHook.store(hook, std::memory_order_release);
}

ZV_MARK_GUARDED void ZavoraCritSec::leaveCriticalSection() {
    if (!m_usesLock || !isValidCritSec()) {
        return;
    }
#ifndef NDEBUG
    if (m_rank != LockRank::None) {
        noteLeave(this, false);
    }
#endif
    m_lock.unlock();
}

void ZavoraCritSec::resetInForkedChild() {
    if (m_usesLock) {
#ifndef NDEBUG
        if (m_rank != LockRank::None) {
            noteLeave(this, true);
        }
#endif
        m_lock.resetInForkedChild();
    }
}

}  // namespace zavora
