// The fork gate. A child of fork runs only the thread that forked; a lock
// held by any other thread of the parent at that moment stays held in the
// child for good. Libraries such as libcurl and OpenSSL take such locks
// (OpenSSL 3's method store takes a process-wide read-write lock on every
// algorithm fetch: a handshake, record processing, a certificate parsed;
// its per-thread clean-up takes another when a thread that used it ends),
// and a child that then uses the library itself would wait on one forever.
//
// So every use of such a library runs inside a `ForkGate::Section`; a fork
// waits (in its prepare handler, see fork.hpp) until no other thread is
// inside one, and a thread that enters one meanwhile waits until the fork is
// over. In the child, no thread of the parent was inside the library at the
// fork.
//
//   { ForkGate::Section gate;  curl_multi_cleanup(multi); }
//
// A thread's end is a use too: the library's own clean-up of the thread's
// state (a key destructor the library installed) runs outside any section.
// So the users of the gate name, once, what ends a thread's use of their
// library (`on_thread_exit`): a thread that ever entered a section runs it
// inside one as it ends, with its C++ thread-locals (destroyed before key
// destructors run, so the library's own destructor then finds nothing to
// free). Once is enough: nothing of this library uses one on an ending
// thread after that (its thread-locals made before a thread's first section,
// destroyed after it, hold no such library's state).
//
// The process's exit is the other end of a thread's clean-up. A library's
// exit clean-up (OpenSSL's, from its atexit handler) may free every thread's
// state without the lock the threads' own clean-ups take, and a thread still
// inside its clean-up then frees what is freed already. So `guard_exit`,
// called right after the library registered its exit clean-up, registers a
// handler of the gate's that the C library's `exit` runs before that one
// (atexit handlers run last in, first out). It closes the gate to threads'
// clean-ups for good and waits for those inside one to leave (bounded: a
// clean-up only frees memory, under locks held for moments). A thread that
// ends later runs no clean-up and, as its library's own destructor would
// run in its place, waits (kExitPark) for the process to end instead of
// ending: it would otherwise race the library's exit clean-up all the same.
// Such a thread holds nothing (it waits outside sections, its own work
// done) and nothing of this library waits for a thread's end at exit. A
// thread still alive after kExitPark ends then (the library's own
// destructor freeing its state): an exit that lasts that long is most
// likely waiting for this very thread (a join), and then the library's exit
// clean-up cannot begin before that join returns.
//
// `GatedMutex` is a mutex whose holder is inside a section: for a lock
// under which everything that drives such a library runs.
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
//    (the transport's curl callbacks copy bytes, its wait hook polls a
//    descriptor, a thread's exit clean-up frees the library's state), nor
//    takes a lock the forking thread holds: the gate closes before any
//    other fork hook runs and before the C library takes its own locks for
//    the fork (the allocator's).
//  - A thread that waits at the gate holds no lock that a section needs:
//    a gated mutex is taken only inside a section (`GatedMutex` enters
//    first, then locks), and so are the locks that users take inside
//    sections only (the trust store's: `TrustStore::current` enters before
//    its lock). The other locks a section takes (a shard's free list, a
//    request body's loan, Asio's queues, the allocator's, the library's
//    own) are held for moments by threads that enter no section meanwhile.
//  - Sections are reentrant per thread: a curl callback, or a destructor
//    run under a gated mutex, that enters another section on the same
//    thread never waits; nor does the forking thread itself (a fork hook
//    that reaches a library): its entries pass the closed gate. A fork from
//    inside a section (never from Python, whose code runs outside them)
//    does not wait for the others at all: its thread may hold the gated
//    mutex that another section waits for.
//  - No section waits for another fork: the gate closes only while one
//    fork is in its prepare handler (forks from several threads take their
//    turns on the gate's own flag).
//  - The exit's handler enters no section and waits only for clean-ups
//    already begun, each of them inside its section: a fork in its prepare
//    handler meanwhile waits for those too, and neither waits for the
//    other. A thread that waits at a closed gate on its way to its clean-up
//    has not begun it: the exit does not wait for it (it finds the exit's
//    gate closed once the fork is over, and runs no clean-up).
// What a section may wait for is bounded: the transport's curl calls do not
// block on the network; the longest is joining curl's threaded resolver
// when a transfer ends during its lookup (curl waits for the system's
// resolver there). Resolver threads never enter sections and touch no
// OpenSSL state, so a fork that lands during a lookup is safe; it is
// delayed by at most the rest of that lookup.
#pragma once

#include <atomic>
#include <mutex>

namespace common::sync {

class ForkGate {
public:
    // One per thread that has entered a section, kept in a list that only
    // grows: a record of a thread that ended is taken by a later thread, and
    // in a forked child those of the parent's other threads are free again.
    // (The runtime's blocking callers keep states in a list of the same
    // shape, but a child never reuses those: see CallerState.)
    struct alignas(64) Record {
        // 1 while the thread is inside a section (written by its owner, read
        // by a forking thread).
        std::atomic<unsigned> inside{0};
        // Its sections entered and not left (the owner's alone).
        unsigned depth = 0;
        std::atomic<bool> taken{true};
        // 1 while the thread runs the libraries' thread clean-up (written by
        // its owner, read by the exit's handler).
        std::atomic<unsigned> stopping{0};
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

    // What ends a thread's use of a library used inside sections (OpenSSL's
    // OPENSSL_thread_stop, say): run inside a section when a thread that
    // entered one ends. Set when the code is loaded. The table holds what
    // this library names, with room to spare: a name with no place left is
    // a fault of the library's own, reported on stderr as the process
    // aborts (while the code is loaded).
    static void on_thread_exit(void (*stop)());

    // Makes the process's exit close the gate to threads' clean-ups before
    // the exit handlers registered until now run (see above): call it right
    // after the library whose clean-up `on_thread_exit` names registered its
    // own exit clean-up. Later calls do nothing.
    static void guard_exit();

private:
    static Record* enlist();
    static void wait_open(Record* r);
    // The fork's handlers (fork.cpp).
    static void close_for_fork();
    static void open_in_parent();
    static void open_in_child();

    static thread_local constinit Record* current_;
    static std::atomic<unsigned> closed_;

    friend struct ForkGateThreads;
    friend struct ForkHandlers;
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

}  // namespace common::sync
