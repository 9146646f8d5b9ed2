#pragma once
// Runs a piece of a test in a child process made by fork(), bounded in time.

#include <sys/types.h>

#include <functional>
#include <string>

namespace zvtest {

// What a child sent back and how it ended.
struct ChildResult {
    bool started = false;   // fork() and the pipe worked
    bool finished = false;  // ended by itself within the time limit
    int exitCode = -1;      // its exit status (when finished normally)
    std::string output;     // what `body` returned
};

// Forks; the child runs `body`, writes its result to a pipe and ends with
// status 0 straight through the kernel (no exit handlers, no gtest teardown,
// no sanitizer reports about the parent's threads it copied). The child also arms an
// alarm of the limit, so a child that hangs dies even if the parent is gone.
// The parent reads the result and waits for the child until `limitMs` has
// passed, then kills it by its pid (finished stays false).
ChildResult runInChild(const std::function<std::string()>& body, int limitMs);

// An account number no account of this machine has (from 3,999,000 on), for
// a child that acts as another account or a file given to one.
uid_t unusedUid();

// The same with the child started now and collected later, so that several
// children can run at once.
class ChildProcess {
public:
    ChildProcess(const std::function<std::string()>& body, int limitMs);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Reads until the child closes the pipe and reaps it; at most once.
    ChildResult collect();

private:
    int m_pid = -1;
    int m_fd = -1;
    long long m_deadlineMs = 0;
};

}  // namespace zvtest
