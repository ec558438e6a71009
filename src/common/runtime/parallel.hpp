// Data-parallel work on a runtime: the runtime's workers, and the thread
// that waits for them, share a batch of independent jobs (reading the
// elements of a long reply, say).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/json/split.hpp"
#include "common/runtime/runtime.hpp"

namespace common::runtime {

// A batch of jobs job(0) .. job(n - 1) handed to the runtime's workers.
// Jobs are taken in order from a shared counter, so a worker that comes late
// (busy with I/O) finds little or nothing left, and `finish` only ever waits
// for jobs that are already running: it works from a worker thread too.
class Batch {
public:
    // Starts the batch: up to min(n, workers) workers are asked to take
    // jobs; returns at once. `job` must not throw.
    static std::shared_ptr<Batch> start(Runtime& rt, std::size_t n, std::function<void(std::size_t)> job);

    // Takes the jobs no worker has started yet on the calling thread, then
    // waits until every job has run. Idempotent.
    void finish();
    // True once every job has run.
    bool done() const { return done_.load(std::memory_order_acquire) == n_; }

    Batch(std::size_t n, std::function<void(std::size_t)> job) : n_(n), job_(std::move(job)) {}

private:
    void work();

    const std::size_t n_;
    const std::function<void(std::size_t)> job_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
};

// Runs job(i) for every i in [0, n) on the calling thread and, at the same
// time, on the runtime's workers; returns once every job has run.
void parallel_for(Runtime& rt, std::size_t n, const std::function<void(std::size_t)>& job);

// `parallel_for` on the runtime the calling thread works for (`current()`),
// in the text core's form; empty when there is none.
common::json::ParallelFor current_parallel_for();

}  // namespace common::runtime
