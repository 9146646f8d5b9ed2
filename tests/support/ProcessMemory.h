#pragma once
// The resident memory of the test process as the kernel counts it, for the
// tests that bound what a hostile peer can make us hold.

#include <fstream>
#include <string>

namespace zvtest {

// Peak resident memory of this process in MiB since the last resetPeakRss()
// (the kernel's VmHWM), or -1 when it cannot be read.
inline long peakRssMib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6)) / 1024;
        }
    }
    return -1;
}

// Starts the peak over from the memory resident now, so that a test that
// measures it does not see the peaks of the tests run before it in the same
// process. False when the kernel does not allow it.
inline bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

}  // namespace zvtest
