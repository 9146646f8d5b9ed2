// Latency of the thread pool: the time from ClsTask::Run on the caller's
// thread to the task function starting on an idle worker (the pool and one
// worker already exist and wait). Printed as the benchmark's time per run and
// as the median and 99th percentile after the runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/base/ClsBase.h"
#include "task/pool/ClsTask.h"
#include "task/pool/zvThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_startedNs{0};
std::vector<double> g_samplesUs;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The public object whose "method" the task runs: it notes when it started.
class Caller : public zavora::ClsBase {};

bool noteStart(zavora::ClsBase*, zavora::ClsTask*) {
    g_startedNs.store(nowNs(), std::memory_order_release);
    return true;
}

void waitFinished(zavora::ClsTask* t) {
    while (!t->isFinished()) {
        std::this_thread::yield();
    }
}

void BM_RunToTaskStart(benchmark::State& state) {
    Caller* caller = new Caller();
    {
        // Warm up: the pool, its manager and one worker exist and are idle.
        zavora::ClsTask* t = zavora::ClsTask::createNew();
        t->setTaskFunction(caller, &noteStart);
        t->Run();
        waitFinished(t);
        t->decRefCountChecked();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto _ : state) {
        zavora::ClsTask* t = zavora::ClsTask::createNew();
        t->setTaskFunction(caller, &noteStart);
        g_startedNs.store(0);
        int64_t before = nowNs();
        if (!t->Run()) {
            state.SkipWithError("Run failed");
            t->decRefCountChecked();
            break;
        }
        int64_t started;
        while ((started = g_startedNs.load(std::memory_order_acquire)) == 0) {
        }
        double seconds = static_cast<double>(started - before) / 1e9;
        state.SetIterationTime(seconds);
        g_samplesUs.push_back(seconds * 1e6);
        waitFinished(t);
        t->decRefCountChecked();
        // Let the worker settle back into its wait, as on an idle pool.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    caller->decRefCountChecked();
}
BENCHMARK(BM_RunToTaskStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_samplesUs.empty()) {
        std::sort(g_samplesUs.begin(), g_samplesUs.end());
        double median = g_samplesUs[g_samplesUs.size() / 2];
        double p99 = g_samplesUs[g_samplesUs.size() * 99 / 100];
        std::printf(
            "\nThread-pool hand-off latency, ClsTask::Run to the task starting on an idle "
            "worker\n(an absolute figure: no peer is measured beside it)\n"
            "median %.1f us, 99th percentile %.1f us (%zu runs)\n",
            median, p99, g_samplesUs.size());
    }
    bool clean = zavora::finalizeThreadPool();
    return clean ? 0 : 1;
}
