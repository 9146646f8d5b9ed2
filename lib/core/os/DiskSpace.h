#pragma once
// Free space and mount points of file systems.

#include <cstdint>
#include <string>

namespace zavora::os {

// Bytes that the calling user may still write on the file system that holds
// `path` (the blocks available to unprivileged users times the fragment
// size). False with errno set when the path cannot be examined.
bool freeBytesForUser(const char* path, uint64_t& bytes);

// The mount point of the file system that holds `path`: the longest mount
// point in the process's mount table that contains the path with symbolic
// links resolved (so a bind mount counts as a mount point). Without a
// readable mount table, the highest folder on the path's device. False with
// errno set when the path does not exist or cannot be resolved.
bool mountPointOf(const char* path, std::string& out);

}  // namespace zavora::os
