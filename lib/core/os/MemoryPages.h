#pragma once
// Giving the memory pages of a block back to the system while the block lives.

#include <cstddef>

namespace zavora::os {

// Gives back to the system the whole pages that lie inside the n bytes at p
// (none when they span no whole page): the block stays allocated and
// addressable, those pages read as zeros afterwards and are mapped again when
// written. For a block whose bytes in that range will not be read again
// before they are written; a large buffer consumed from its front can so
// stop holding memory for what is behind it. Nothing happens when the system
// refuses.
void releasePages(void* p, size_t n);

// The size of a memory page of this system.
size_t memoryPageSize();

}  // namespace zavora::os
