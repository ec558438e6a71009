// The transport's fork gate. A child of fork runs only the thread that
// forked; a lock held by any other thread of the parent at that moment stays
// held in the child for good. libcurl and OpenSSL take such locks (OpenSSL
// 3's method store takes a process-wide read-write lock on every algorithm
// fetch: a handshake, record processing, a certificate parsed), and a child
// that then makes a TLS call of its own (a family whose runtime it builds
// itself) would wait on one forever.
//
// So every use of libcurl, and every OpenSSL call of the trust store, runs
// inside a `ForkGate::Section`; a fork waits (in its `pthread_atfork`
// prepare handler) until no other thread is inside one, and a thread that
// enters one meanwhile waits until the fork is over. In the child, no
// thread of the parent was inside libcurl or the trust store at the fork.
//
//   { ForkGate::Section gate;  curl_multi_cleanup(multi); }
//
// `GatedMutex` is a mutex whose holder is inside a section: the shard's
// lock, under which everything that drives a multi handle runs.
//
// Cost: a section's entry is a store to a word of the thread's own and one
// load of a flag that only a fork writes (no shared counter, no cache line
// that threads pass around); sections nest on one thread at the cost of a
// counter.
//
// Why a fork cannot deadlock on the gate. The forking thread (from Python,
// holding the interpreter lock and the interpreter's own locks taken for
// the fork) waits in prepare for the threads inside sections to leave, and
// each of them can always make progress to its section's end:
//  - Nothing inside a section takes the interpreter lock or runs Python
//    (curl's callbacks copy bytes, the wait hook polls a descriptor), nor
//    takes a lock the forking thread holds: prepare handlers run before
//    the C library takes its own locks for the fork (the allocator's), and
//    the forking thread holds none of the transport's.
//  - A thread that waits at the gate holds no lock that a section needs:
//    the shard's lock is taken only inside a section (`GatedMutex` enters
//    first, then locks), the trust store's locks only inside sections too
//    (`TrustStore::current` enters before its lock). The other locks a
//    section takes (a shard's free list, a request body's loan, Asio's
//    queues, the allocator's) are held for moments by threads that enter
//    no section meanwhile.
//  - Sections are reentrant per thread: a curl callback, or a destructor
//    run under the shard's lock, that enters another section on the same
//    thread never waits; nor does the forking thread itself (another
//    prepare handler that reaches curl): its entries pass the closed gate.
//    A fork from inside a section (never from Python, whose code runs
//    outside them) does not wait for the others at all: its thread may hold
//    the shard lock that another section waits for.
//  - No section waits for another fork: the gate closes only while one
//    fork is in its prepare handler (forks from several threads take their
//    turns on the gate's own flag).
// What a section may wait for is bounded: curl's calls here do not block on
// the network; the longest is joining curl's threaded resolver when a
// transfer ends during its lookup (curl waits for the system's resolver
// there). Resolver threads never enter sections and touch no OpenSSL state,
// so a fork that lands during a lookup is safe; it is delayed by at most
// the rest of that lookup.
#pragma once

#include <atomic>
#include <mutex>

namespace dezudad_http::detail {

class ForkGate {
public:
    // One per thread that has entered a section, kept in a list that only
    // grows (a record of a thread that ended is taken by a later thread).
    struct alignas(64) Record {
        // 1 while the thread is inside a section (written by its owner, read
        // by a forking thread).
        std::atomic<unsigned> inside{0};
        // Its sections entered and not left (the owner's alone).
        unsigned depth = 0;
        std::atomic<bool> taken{true};
        Record* next = nullptr;  // fixed before the record is listed
    };

    // Entered on construction, left on destruction.
    class Section {
    public:
        Section() { ForkGate::enter(); }
        ~Section() { ForkGate::leave(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
    };

    static void enter() {
        Record* r = current_;
        if (!r) r = enlist();
        if (r->depth++ != 0) return;
        // Against prepare's "closed, then is anyone inside?": in one total
        // order either the fork sees this thread inside, or this thread sees
        // the gate closed (and steps back out to wait).
        r->inside.store(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst) != 0) wait_open(r);
    }
    static void leave() {
        Record* r = current_;
        // What the section did happens before a fork that sees it left.
        if (--r->depth == 0) r->inside.store(0, std::memory_order_release);
    }

private:
    static Record* enlist();
    static void wait_open(Record* r);

    static thread_local constinit Record* current_;
    static std::atomic<unsigned> closed_;

    friend struct ForkGateHandlers;
};

// A mutex whose holder is inside a section: it enters one, then locks.
class GatedMutex {
public:
    void lock() {
        ForkGate::enter();
        mu_.lock();
    }
    void unlock() {
        mu_.unlock();
        ForkGate::leave();
    }

private:
    std::mutex mu_;
};

}  // namespace dezudad_http::detail
