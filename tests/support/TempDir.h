#pragma once
// A temporary folder made for one test and removed with everything in it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes the bytes to a file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // Reads a whole file (empty when missing).
    static std::string read(const std::string& path);
    // Reads a file that another process (a scripted peer's report) writes
    // once: waits, `limit` at most, until it is not empty.
    static std::string readOnceWritten(const std::string& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::string m_path;
};

// Fixture giving each test its own temporary folder.
class TempDirTest : public ::testing::Test {
protected:
    TempDir tmp;
};

}  // namespace zvtest
