#include "support/RunFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zvtest {

namespace fs = std::filesystem;

namespace {

// Field `index` of /proc/<pid>/stat (numbered from 1 as in proc(5)); "" when
// the process is gone.
std::string statField(const std::string& pid, int index) {
    std::ifstream f("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::istringstream rest(text.substr(close + 1));
    std::string value;
    for (int i = 3; i <= index; ++i) {
        if (!(rest >> value)) {
            return "";
        }
    }
    return value;
}

// The run this process belongs to: its parent's id and start time, which
// together name one process of the machine's whole uptime.
std::string runTag() {
    const std::string parent = statField("self", 4);
    const std::string started = parent.empty() ? "" : statField(parent, 22);
    return started.empty() ? "" : parent + "-" + started;
}

// Removes the folders of runs whose process has ended.
void removeEndedRuns(const fs::path& base, const std::string& ours) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string tag = entry.path().filename().string();
        const size_t dash = tag.find('-');
        if (tag == ours || dash == std::string::npos) {
            continue;
        }
        if (statField(tag.substr(0, dash), 22) != tag.substr(dash + 1)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

bool copyFolder(const fs::path& from, const TempDir& into) {
    std::error_code ec;
    fs::copy(from, into.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    return !ec;
}

}  // namespace

bool copyRunFiles(const std::string& name, const TempDir& into,
                  const std::function<bool(const std::string& dir)>& make) {
    const std::string tag = runTag();
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec) / "zvtest-runs";
    const fs::path run = base / tag;
    if (tag.empty() || (!fs::create_directories(base, ec) && ec)) {
        return make(into.path());
    }
    if (fs::create_directory(run, ec)) {
        removeEndedRuns(base, tag);
    } else if (ec) {
        return make(into.path());
    }
    const fs::path set = run / name;
    if (!fs::is_directory(set)) {
        // Made in a private folder beside it and published whole: a folder
        // of the set that exists is complete. When two processes make it at
        // once, the first to publish wins and the other takes its files.
        std::string making = (run / (".making-" + name + "-XXXXXX")).string();
        if (mkdtemp(making.data()) == nullptr) {
            return make(into.path());
        }
        const bool made = make(making);
        if (made) {
            fs::rename(making, set, ec);
        }
        if (!made || !fs::is_directory(set)) {
            // Not published: this process keeps what it made (with the
            // messages of a failure).
            const bool copied = copyFolder(making, into);
            std::error_code ignored;
            fs::remove_all(making, ignored);
            return made && copied;
        }
        if (ec) {
            std::error_code ignored;
            fs::remove_all(making, ignored);
        }
    }
    return copyFolder(set, into);
}

}  // namespace zvtest
