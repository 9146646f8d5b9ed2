#pragma once
// The process code pages: the ANSI and OEM pages that text without a declared
// character set is taken to be in.

#include <cstdint>

namespace zavora::os {

// The process ANSI code page (1252 unless a test changed it). Read afresh by
// every caller, so a change made by the test setter is seen at the next call.
uint32_t getAnsiCodePage();

// The process OEM code page (850 unless a test changed it).
uint32_t getOemCodePage();

// Test only: replaces the two process code pages. Call it before the code
// under test first asks for them; production code never calls it.
void setProcessCodePagesForTest(uint32_t ansiPage, uint32_t oemPage);

}  // namespace zavora::os
