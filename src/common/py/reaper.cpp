#include "common/py/reaper.hpp"

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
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

void destroy_all(std::vector<Grave>& graves) {
    for (const Grave& g : graves) {
        g.destroy(g.msg);
        PyMem_RawFree(g.block);
    }
    graves.clear();
}

class Reaper {
public:
    Reaper() {
        staging_.reserve(kBatch);
        // A forked child has no reaper thread and may have been forked while
        // it held the lock: the lock is taken around the fork and the child
        // starts a thread of its own when it next needs one.
        pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                       [] {
                           Reaper& r = instance();
                           r.running_ = false;
                           r.mu_.unlock();
                       });
    }

    static Reaper& instance() {
        static Reaper* r = new Reaper;  // never destroyed: the thread may outlive static destruction
        return *r;
    }

    // Interpreter lock held: `staging_` needs no lock of its own.
    void bury(const Grave& g) {
        staging_.push_back(g);
        if (staging_.size() >= kBatch) hand_over();
    }

private:
    void hand_over() {
        std::vector<Grave> batch;
        batch.reserve(kBatch);
        batch.swap(staging_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (running_ || start()) {
                ready_.push_back(std::move(batch));
                cv_.notify_one();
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

void bury(void* block, void (*destroy)(void*), void* msg) { Reaper::instance().bury(Grave{block, destroy, msg}); }

}  // namespace common::py::reaper
