#include "common/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <system_error>

namespace common::runtime {

namespace {
// The runtime whose worker the current thread is, if any.
thread_local const Runtime* current_worker = nullptr;
}  // namespace

Runtime* Runtime::create(unsigned threads, std::string* error) {
    if (threads == 0) {
        threads = std::thread::hardware_concurrency();
        if (threads == 0) threads = 1;
    }
    Runtime* rt = nullptr;
    try {
        rt = new Runtime();
        rt->pid_ = ::getpid();
        rt->guard_.emplace(rt->io_.get_executor());
        // Workers take no signals: they are the interpreter's main thread's business.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            for (unsigned i = 0; i < threads; ++i) {
                rt->workers_.emplace_back([rt] {
                    current_worker = rt;
                    rt->io_.run();
                });
            }
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return rt;
    } catch (const std::system_error& e) {
        if (error) *error = e.code().message();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    if (rt) {
        // A partly built runtime: stop and join what started, then free it.
        rt->guard_.reset();
        rt->io_.stop();
        for (auto& t : rt->workers_) t.join();
        delete rt;
    }
    return nullptr;
}

bool Runtime::forked() const { return ::getpid() != pid_; }

bool Runtime::on_worker_thread() const { return current_worker == this; }

Runtime* RuntimeSlot::get(std::string* error) {
    if (Runtime* rt = rt_.load(std::memory_order_acquire)) return rt;
    std::lock_guard<std::mutex> lock(mu_);
    if (Runtime* rt = rt_.load(std::memory_order_relaxed)) return rt;
    Runtime* rt = Runtime::create(threads_, error);
    if (rt) rt_.store(rt, std::memory_order_release);
    return rt;
}

namespace detail {

struct BlockingState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
};

void run_blocking_void(Runtime& rt, asio::awaitable<void> task) {
    if (rt.on_worker_thread()) {
        throw NestedRunError("cannot block on the asynchronous runtime from one of its own worker threads");
    }
    auto state = std::make_shared<BlockingState>();
    asio::co_spawn(rt.executor(), std::move(task), [state](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(state->mu);
        state->error = e;
        state->done = true;
        state->cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace detail

}  // namespace common::runtime
