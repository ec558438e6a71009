#include "common/py/reaper.hpp"

#include "common/model/block_cache.hpp"
#include "common/sync/fork.hpp"

#include <Python.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace common::py::reaper {

namespace {

struct Grave {
    void* block;
    void (*destroy)(void*);
    void* msg;
};

// Objects are handed to the thread this many at a time (a wake-up each).
constexpr std::size_t kBatch = 256;
// At most this many batches wait for the thread; past that, the thread
// that hands one over destroys it itself, so memory waiting to be freed
// stays bounded however fast objects die.
constexpr std::size_t kMaxWaiting = 64;
// The longest the first object of a partial batch waits: then the thread
// takes the batch as it is, so that dropping fewer objects than a batch
// (and nothing after them) frees their memory promptly.
constexpr auto kLinger = std::chrono::milliseconds(100);

void destroy_one(const Grave& g) {
    g.destroy(g.msg);
    if (g.block != nullptr) PyMem_RawFree(g.block);
}

// Leaves `graves` empty with its room.
void destroy_all(std::vector<Grave>& graves) {
    const common::model::CacheClaim claim;
    for (const Grave& g : graves) destroy_one(g);
    graves.clear();
}

class Reaper {
public:
    Reaper() {
        try {
            staging_.reserve(kBatch);
        } catch (...) {
            // No room: every object is destroyed at once (see `bury`).
        }
        // A forked child has no reaper thread and may have been forked while
        // it held the lock: the lock is taken around the fork (its holders
        // never wait for anything while they hold it) and the child starts a
        // thread of its own when it next needs one. The condition variable
        // is made anew there: the parent's thread waits on it, and a waiter
        // that never wakes would stall the child's first notifications.
        common::sync::at_fork({[] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                               [] {
                                   Reaper& r = instance();
                                   r.running_ = false;
                                   new (&r.cv_) std::condition_variable();
                                   r.mu_.unlock();
                               }});
    }

    // Never destroyed: the thread may outlive static destruction. Null
    // when it could not be made.
    static Reaper* get() noexcept {
        static Reaper* r = new (std::nothrow) Reaper;
        return r;
    }
    static Reaper& instance() { return *get(); }

    // Interpreter lock held. Never throws (it runs inside deallocations):
    // whatever cannot be handed over is destroyed here and now.
    void bury(const Grave& g, bool now = false) noexcept {
        bool staged = false, full = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Room (a hand-over that could not make any leaves none) and a thread.
            if (staging_.size() < staging_.capacity() && (running_ || start())) {
                staging_.push_back(g);  // within capacity: no allocation
                staged = true;
                full = now || staging_.size() >= kBatch;
                // The thread times the first object of a partial batch.
                if (staging_.size() == 1 && !full) cv_.notify_one();
            }
        }
        if (!staged) return destroy_one(g);
        if (full) hand_over();
    }

private:
    void hand_over() noexcept {
        std::vector<Grave> batch;
        try {
            batch.reserve(kBatch);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (batch.capacity() >= kBatch) {
                batch.swap(staging_);  // staging_ keeps the fresh room
                ++staged_;
                try {
                    if (ready_.size() < kMaxWaiting) {
                        ready_.push_back(std::move(batch));
                        cv_.notify_one();
                        return;
                    }
                } catch (...) {
                }
            } else {
                // No fresh room: what is staged is destroyed here, and
                // staging_ keeps its own.
                destroy_all(staging_);
                ++staged_;
                return;
            }
        }
        destroy_all(batch);
    }

    // Mutex held. False when no thread can be started.
    bool start() {
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            return false;
        }
        running_ = true;
        return true;
    }

    void run() {
        std::vector<std::vector<Grave>> taken;
        // Room that replaces a partial batch taken from staging_ (a batch
        // destroyed here gives its own).
        std::vector<Grave> spare;
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (ready_.empty() && staging_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (ready_.empty()) {
                // A partial batch: taken once its first object has waited
                // kLinger, unless it is handed over (or full) before then.
                const std::uint64_t seen = staged_;
                if (cv_.wait_for(lock, kLinger, [&] { return !ready_.empty() || staged_ != seen; })) continue;
                if (spare.capacity() < kBatch) {
                    lock.unlock();
                    try {
                        spare.reserve(kBatch);
                    } catch (...) {
                    }
                    lock.lock();
                    if (spare.capacity() < kBatch || staged_ != seen) continue;
                }
                // staging_ takes the spare room; the partial batch is
                // destroyed here and leaves its room for the next one.
                spare.swap(staging_);
                ++staged_;
                lock.unlock();
                destroy_all(spare);
                lock.lock();
                continue;
            }
            taken.swap(ready_);
            lock.unlock();
            for (auto& batch : taken) destroy_all(batch);
            if (spare.capacity() < kBatch && !taken.empty()) spare.swap(taken.back());
            taken.clear();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    // The objects not handed over yet, with room for a batch; under mu_.
    std::vector<Grave> staging_;
    // Raised whenever staging_ starts over (handed over, taken or destroyed).
    std::uint64_t staged_ = 0;
    std::vector<std::vector<Grave>> ready_;
    bool running_ = false;
};

}  // namespace

void bury(void* block, void (*destroy)(void*), void* msg) {
    if (++detail::deaths_in_a_row > kAtOnce) {
        if (Reaper* r = Reaper::get()) return r->bury(Grave{block, destroy, msg});
    }
    {
        const common::model::CacheClaim claim;
        destroy(msg);
    }
    PyMem_RawFree(block);
}

void later(void (*fn)(void*), void* arg) {
    if (Reaper* r = Reaper::get()) return r->bury(Grave{nullptr, fn, arg}, true);
    fn(arg);
}

}  // namespace common::py::reaper
