#include "core/os/UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zavora::os {

namespace {

// $HOME, or the home folder of the user's account when HOME is unset, empty
// or not an absolute path (a relative one would name a different folder from
// every working folder). False when neither gives an absolute path.
bool homeFolder(std::string& out) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        out = home;
        return true;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return false;
    }
    out = found->pw_dir;
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Reads the value of `key` from one line of user-dirs.dirs: KEY="value" with
// blanks allowed around the name. The value is unquoted with backslash
// escapes resolved; "$HOME" at its start becomes the home folder. False when
// the line is not about the key or its value has another form.
bool parseUserDirLine(const char* line, const char* key, const std::string& home,
                      std::string& value) {
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    size_t keyLen = std::strlen(key);
    if (std::strncmp(line, key, keyLen) != 0) {
        return false;
    }
    line += keyLen;
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    if (*line++ != '=') {
        return false;
    }
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    if (*line++ != '"') {
        return false;
    }
    std::string raw;
    for (;;) {
        char c = *line++;
        if (c == '\0' || c == '\n') {
            return false;  // no closing quote
        }
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            c = *line++;
            if (c == '\0' || c == '\n') {
                return false;
            }
        }
        raw += c;
    }
    if (raw.compare(0, 5, "$HOME") == 0 && (raw.size() == 5 || raw[5] == '/')) {
        value = home + raw.substr(5);
        return true;
    }
    if (!raw.empty() && raw[0] == '/') {
        value = raw;
        return true;
    }
    return false;
}

// The folder named by `key` in user-dirs.dirs, else home + "/" + fallback;
// false when it does not exist.
bool userFolder(const char* key, const char* fallback, std::string& out) {
    std::string home;
    if (!homeFolder(home)) {
        errno = ENOENT;
        return false;
    }
    std::string config;
    const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
    if (xdgConfig != nullptr && xdgConfig[0] == '/') {
        config = xdgConfig;
    } else {
        config = home + "/.config";
    }
    std::string folder = home + "/" + fallback;
    std::FILE* f = std::fopen((config + "/user-dirs.dirs").c_str(), "r");
    if (f != nullptr) {
        char line[4096];
        std::string value;
        while (std::fgets(line, sizeof(line), f) != nullptr) {
            if (parseUserDirLine(line, key, home, value)) {
                folder = value;
            }
        }
        std::fclose(f);
    }
    if (!isDirectory(folder)) {
        return false;
    }
    out = folder;
    return true;
}

}  // namespace

bool downloadsFolder(std::string& out) { return userFolder("XDG_DOWNLOAD_DIR", "Downloads", out); }

bool desktopFolder(std::string& out) { return userFolder("XDG_DESKTOP_DIR", "Desktop", out); }

bool userDataFolder(std::string& out) {
    std::string home;
    if (!homeFolder(home)) {
        errno = ENOENT;
        return false;
    }
    const char* xdgData = std::getenv("XDG_DATA_HOME");
    if (xdgData != nullptr && xdgData[0] == '/' && isDirectory(xdgData)) {
        out = xdgData;
    } else if (isDirectory(home + "/.local/share")) {
        out = home + "/.local/share";
    } else {
        out = home;
    }
    return true;
}

std::string tempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] != '\0') {
        return tmp;
    }
    return P_tmpdir;
}

}  // namespace zavora::os
