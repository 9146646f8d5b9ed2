#pragma once
// The user's standard folders: Downloads, Desktop and the temporary folder.

#include <string>

namespace zavora::os {

// The user's Downloads folder: XDG_DOWNLOAD_DIR from "user-dirs.dirs" in
// $XDG_CONFIG_HOME (when set to an absolute path) or ~/.config, else
// ~/Downloads. A value in that file is "$HOME/..." or an absolute path inside
// double quotes (backslash escapes allowed); any other form is ignored, and
// the last valid line of the key counts. The home folder is $HOME when it is
// an absolute path, else the account's. False when the folder does not exist
// (errno ENOENT) or no home folder is known; `out` is then left unchanged.
bool downloadsFolder(std::string& out);

// The user's Desktop folder: XDG_DESKTOP_DIR as above, else ~/Desktop; false
// when it does not exist.
bool desktopFolder(std::string& out);

// The user's own data folder: $XDG_DATA_HOME when it is an absolute path to
// an existing folder, else ~/.local/share when it exists, else the home
// folder itself. False when no home folder is known; `out` is then left
// unchanged.
bool userDataFolder(std::string& out);
// The temporary folder: $TMPDIR when set and non-empty, else the system's
// ("/tmp"). Not checked for existence.
std::string tempFolder();

}  // namespace zavora::os
