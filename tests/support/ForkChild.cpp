/*
 * Forks a child that sends a string back through a pipe, while the parent enforces one deadline
 * over reading and reaping. The constructor fixes the deadline and forks; collect drains the pipe,
 * waits for the exit, kills the child if time runs out, and clears m_pid so that a later call does
 * nothing.
 */
#include "support/ForkChild.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zvtest {

namespace {

// The monotonic clock keeps deadlines right when the system time is changed.
long long nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Continues after short writes and interrupted calls. Output larger than the pipe's buffer blocks
// the child until collect reads it.
void writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t k = ::write(fd, s.data() + done, s.size() - done);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return;
        }
        done += static_cast<size_t>(k);
    }
}

}  // namespace

uid_t unusedUid() {
    // Starting from the pid makes test processes running together likely to begin at different
    // numbers: pid 12345 starts at 3999345.
    uid_t uid = 3999000 + static_cast<uid_t>(::getpid() % 1000);
    while (::getpwuid(uid) != nullptr) {
        ++uid;
    }
    return uid;
}

ChildProcess::ChildProcess(const std::function<std::string()>& body, int limitMs) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    m_deadlineMs = nowMs() + limitMs;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // The alarm takes whole seconds, so the limit is rounded up and one is added, letting the
    // parent's deadline come first: 2500 ms gives 4 seconds.
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(static_cast<unsigned>((limitMs + 999) / 1000 + 1));
        writeAll(fds[1], body());
        ::close(fds[1]);
        // Straight to the kernel: no exit handlers, and no sanitizer reports
        // about the threads and memory of the parent that the child copied.
        ::syscall(SYS_exit_group, 0);
        ::_exit(0);
    }
    ::close(fds[1]);
    m_pid = pid;
    m_fd = fds[0];
}

// Reaps a child that was never collected, which may wait until the deadline.
ChildProcess::~ChildProcess() { (void)collect(); }

ChildResult ChildProcess::collect() {
    ChildResult r;
    if (m_pid < 0) {
        return r;
    }
    r.started = true;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        long long left = m_deadlineMs - nowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{m_fd, POLLIN, 0};
        int k = ::poll(&p, 1, static_cast<int>(left));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            timedOut = true;
            break;
        }
        ssize_t got = ::read(m_fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file. It can arrive because the parent closed its own copy of the write
        // end after the fork.
        if (got <= 0) {
            break;
        }
        r.output.append(buf, static_cast<size_t>(got));
    }
    ::close(m_fd);
    m_fd = -1;
    int status = 0;
    pid_t done = 0;
    // The pipe closes slightly before the child exits, so its status is polled for each
    // millisecond until the deadline.
    while (!timedOut) {
        done = ::waitpid(m_pid, &status, WNOHANG);
        if (done != 0 || nowMs() >= m_deadlineMs) {
            break;
        }
        ::usleep(1000);
    }
    if (done == 0 || timedOut) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    } else if (done == m_pid && WIFEXITED(status)) {
        // A child ended by a signal does not get here and keeps exitCode -1.
        r.finished = true;
        r.exitCode = WEXITSTATUS(status);
    }
    m_pid = -1;
    return r;
}

ChildResult runInChild(const std::function<std::string()>& body, int limitMs) {
    ChildProcess child(body, limitMs);
    return child.collect();
}

}  // namespace zvtest
