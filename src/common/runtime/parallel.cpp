#include "common/runtime/parallel.hpp"

#include <algorithm>

#include <asio/post.hpp>

namespace common::runtime {

std::shared_ptr<Batch> Batch::start(Runtime& rt, std::size_t n, std::function<void(std::size_t)> job) {
    auto batch = std::make_shared<Batch>(n, std::move(job));
    if (rt.forked()) return batch;  // a forked child's copy has no workers: `finish` does it all
    const std::size_t helpers = std::min<std::size_t>(n, rt.threads());
    // Each helper keeps the batch alive: it may come after `finish` returned.
    // A helper that cannot be posted leaves its share to `finish`.
    try {
        for (std::size_t h = 0; h < helpers; ++h) asio::post(rt.context(), [batch] { batch->work(); });
    } catch (...) {
    }
    return batch;
}

void Batch::work() {
    for (;;) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_) return;
        job_(i);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) done_.notify_all();
    }
}

void Batch::finish() {
    work();
    for (std::size_t d = done_.load(std::memory_order_acquire); d < n_; d = done_.load(std::memory_order_acquire)) {
        done_.wait(d, std::memory_order_acquire);
    }
}

void parallel_for(Runtime& rt, std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n == 0) return;
    if (n == 1) {
        job(0);
        return;
    }
    // (Jobs never run after `finish`, so the batch may refer to `job`.)
    Batch::start(rt, n, std::cref(job))->finish();
}

common::json::ParallelFor current_parallel_for() {
    Runtime* rt = current();
    if (rt == nullptr) return {};
    return [rt](std::size_t n, const std::function<void(std::size_t)>& job) { parallel_for(*rt, n, job); };
}

}  // namespace common::runtime
