#include "common/py/reaper.hpp"

#include "common/model/block_cache.hpp"

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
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

void destroy_all(std::vector<Grave>& graves) {
    const common::model::CacheClaim claim;
    for (const Grave& g : graves) {
        g.destroy(g.msg);
        if (g.block != nullptr) PyMem_RawFree(g.block);
    }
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
        pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                       [] {
                           Reaper& r = instance();
                           r.running_ = false;
                           new (&r.cv_) std::condition_variable();
                           r.mu_.unlock();
                       });
    }

    // Never destroyed: the thread may outlive static destruction. Null
    // when it could not be made.
    static Reaper* get() noexcept {
        static Reaper* r = new (std::nothrow) Reaper;
        return r;
    }
    static Reaper& instance() { return *get(); }

    // Interpreter lock held: `staging_` needs no lock of its own.
    void bury(const Grave& g, bool now = false) noexcept {
        if (staging_.size() == staging_.capacity()) {
            // No room (a hand-over could not make any): destroyed at once.
            g.destroy(g.msg);
            if (g.block != nullptr) PyMem_RawFree(g.block);
            return;
        }
        staging_.push_back(g);  // within capacity: no allocation
        if (now || staging_.size() >= kBatch) hand_over();
    }

private:
    // Never throws (it runs inside deallocations): whatever cannot be
    // handed over is destroyed here and now.
    void hand_over() noexcept {
        std::vector<Grave> batch;
        try {
            batch.reserve(kBatch);
        } catch (...) {
            destroy_all(staging_);
            return;
        }
        batch.swap(staging_);  // staging_ keeps the fresh room
        try {
            std::lock_guard<std::mutex> lock(mu_);
            if (ready_.size() < kMaxWaiting && (running_ || start())) {
                ready_.push_back(std::move(batch));
                cv_.notify_one();
                return;
            }
        } catch (...) {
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
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !ready_.empty(); });
                taken.swap(ready_);
            }
            for (auto& batch : taken) destroy_all(batch);
            taken.clear();
        }
    }

    std::vector<Grave> staging_;
    std::mutex mu_;
    std::condition_variable cv_;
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
