/*
 * Makes a uniquely named folder under the system's temporary path and deletes it with its contents
 * when the object goes. File contents are handled as raw bytes, without newline translation.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zvtest {

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/zvtestXXXXXX";
    // mkdtemp replaces the X's in place, so `base` holds the real name only after this call.
    if (mkdtemp(base.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    m_path = base;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::file(const std::string& name) const { return m_path + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
}

std::string TempDir::read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string TempDir::readOnceWritten(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The first read comes before any look at the clock, so even a zero limit returns content
    // already there.
    std::string said = read(path);
    while (said.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        said = read(path);
    }
    return said;
}

}  // namespace zvtest
