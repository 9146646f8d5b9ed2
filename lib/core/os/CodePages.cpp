#include "core/os/CodePages.h"

#include <atomic>

namespace zavora::os {

namespace {

// Windows-1252 and code page 850 are the pages of a Western-European system,
// the setting the library's callers expect of a default installation.
constexpr uint32_t kDefaultAnsiPage = 1252;
constexpr uint32_t kDefaultOemPage = 850;

std::atomic<uint32_t> g_ansiPage{kDefaultAnsiPage};
std::atomic<uint32_t> g_oemPage{kDefaultOemPage};

}  // namespace

uint32_t getAnsiCodePage() { return g_ansiPage.load(std::memory_order_relaxed); }

uint32_t getOemCodePage() { return g_oemPage.load(std::memory_order_relaxed); }

void setProcessCodePagesForTest(uint32_t ansiPage, uint32_t oemPage) {
    g_ansiPage.store(ansiPage, std::memory_order_relaxed);
    g_oemPage.store(oemPage, std::memory_order_relaxed);
}

}  // namespace zavora::os
