#include "core/os/ShellOpen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/os/Clock.h"
#include "core/os/ErrorText.h"

extern char** environ;

namespace zavora::os {

namespace {

// How long the handler gets to report a failure before it counts as started.
constexpr uint32_t kWaitMs = 2000;
constexpr uint32_t kPollMs = 10;

std::atomic<ReadableCheck> g_readableCheck{nullptr};

bool canRead(const char* path) { return ::access(path, R_OK) == 0; }

// The exit of xdg-open in the shell's numbering.
uint32_t resultOfExit(int status) {
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
            case 0:
                return kShellOpenStarted;
            case 2:
                return 2;  // the file was not found
            default:
                return 31;  // no handler for the file, or the handler failed
        }
    }
    return 31;
}

}  // namespace

void setShellOpenReadableCheckForTest(ReadableCheck check) { g_readableCheck.store(check); }

uint32_t shellOpen(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return 2;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        return errnoToWinError(errno);  // 2 missing, 3 a missing folder, 5 denied
    }
    ReadableCheck check = g_readableCheck.load();
    if (!(check != nullptr ? check(path) : canRead(path))) {
        return 5;
    }
    // xdg-open runs in the file's folder, so a relative path is made
    // absolute first: from there it would name another file, or none.
    std::string arg = path;
    if (arg[0] != '/') {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE || cwd.size() >= (1u << 20)) {
                return errnoToWinError(errno);
            }
            cwd.resize(cwd.size() * 2);
        }
        std::string base = cwd.data();
        arg = (base == "/" ? base : base + "/") + arg;
    }
    // The folder of the file ("/" for a file at the root), built in one step
    // rather than by overwriting a copy of the path.
    const size_t slash = arg.rfind('/');
    const std::string folder = arg.substr(0, slash == 0 ? 1 : slash);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char program[] = "xdg-open";
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program, &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return errnoToWinError(rc);
    }

    uint32_t start = getTickCount();
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return resultOfExit(status);
        }
        if (r < 0 && errno != EINTR) {
            return kShellOpenStarted;  // not our child to wait for any more
        }
        if (getTickCount() - start >= kWaitMs) {
            break;
        }
        sleepMs(kPollMs);
    }
    // Still running: the handler has started. Reap it whenever it ends, so it
    // does not stay behind as a zombie while this process lives on.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return kShellOpenStarted;
}

}  // namespace zavora::os
