// SPDX-License-Identifier: MIT
// Kernel task service: independent tasks spread over worker threads, one a processor the process may use.
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "kernel_internal.h"

namespace {

constexpr uint32_t MostWorkers = 16;
// A worker's stack: tasks are loops over rows, not deep calls; a small stack starts faster than the
// default of several MiB.
constexpr size_t WorkerStack = 256 * 1024;
std::atomic<uint32_t> workerLimit{0};

uint32_t usableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? uint32_t(n) : 1;
}

struct Run {
    KernelTask task;
    void *context;
    uint32_t count;
    std::atomic<uint32_t> next{0};

    void work() {
        for (uint32_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            task(context, i);
    }
};

void *worker(void *run) {
    static_cast<Run *>(run)->work();
    return nullptr;
}

} // namespace

extern "C" {

void kernelSetTaskWorkers(uint32_t workers) {
    workerLimit.store(workers, std::memory_order_relaxed);
}

uint32_t kernelTaskWorkers(void) {
    const uint32_t limit = workerLimit.load(std::memory_order_relaxed);
    const uint32_t workers = limit ? limit : usableProcessors();
    return workers > MostWorkers ? MostWorkers : workers;
}

void kernelRunTasks(uint32_t count, KernelTask task, void *context) {
    if (count == 0 || !task)
        return;
    uint32_t workers = kernelTaskWorkers();
    if (workers > count)
        workers = count;
    Run run{task, context, count};
    // The calling thread is one of the workers; a thread the system refuses leaves its share to the others.
    pthread_t helpers[MostWorkers - 1];
    uint32_t started = 0;
    if (workers > 1) {
        pthread_attr_t attributes;
        const bool sized = pthread_attr_init(&attributes) == 0;
        if (sized)
            (void)pthread_attr_setstacksize(&attributes, WorkerStack);
        while (started + 1 < workers &&
               pthread_create(&helpers[started], sized ? &attributes : nullptr, worker, &run) == 0)
            ++started;
        if (sized)
            pthread_attr_destroy(&attributes);
    }
    run.work();
    for (uint32_t i = 0; i < started; ++i)
        pthread_join(helpers[i], nullptr);
}

} // extern "C"
