#pragma once
// A folder only the calling user can change, and the files inside it reached
// through the folder's descriptor without following symbolic links.

#include <cstdint>

namespace zavora::os {

// Why a folder is not private (openPrivateFolder).
enum class FolderState {
    Private,       // opened
    SymbolicLink,  // the path's last component is a symbolic link
    NotAFolder,    // it exists and is something else
    OtherOwner,    // owned by another user
    OpenToOthers,  // writable by others, or by a group not the user's own
    SharedGroup,   // writable by the user's own group, which has other members
    Unusable,      // cannot be created, opened or examined (errno says why)
};

// Opens the folder at `path` (UTF-8) without following a symbolic link in its
// last component, creating it first with mode 0700 when it does not exist.
// An existing folder is taken only when the calling user owns it and no one
// else may write into it: no write bit for others, and the group's only for
// the user's own primary group when no other account belongs to it (none
// lists it among its groups, none has it as its primary group; a group whose
// entry cannot be read counts as shared). Returns the descriptor (close it
// with closeFile), or -1 with `state` saying why.
int openPrivateFolder(const char* path, FolderState& state);

// Takes an exclusive advisory lock on the descriptor (a folder's too) without
// waiting; false with errno EBUSY when another open description holds one.
// Closing the descriptor releases it.
bool tryLockExclusive(int fd);

// How openFileIn opens a file.
enum class OpenIn {
    Read,    // an existing file, for reading
    Append,  // for appending, created with mode 0600 when missing
};
// Opens the file `name` (no '/') inside the folder `dirFd`, never following a
// symbolic link and only when it is a regular file. Returns the descriptor or
// -1.
int openFileIn(int dirFd, const char* name, OpenIn how);
// The size of the regular file `name` in the folder, not following a
// symbolic link; false when there is none.
bool fileSizeIn(int dirFd, const char* name, int64_t& size);
// Removes the file `name` from the folder (a symbolic link itself, never its
// target); false when there was none or it could not be removed.
bool deleteFileIn(int dirFd, const char* name);
// Renames `from` to `to` inside the folder, replacing `to`.
bool renameIn(int dirFd, const char* from, const char* to);

}  // namespace zavora::os
