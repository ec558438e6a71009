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
//   { ForkGate::Section gate;  if (gate.usable()) curl_multi_cleanup(multi); }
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
// The process's exit (docs/transport.md, "Forks", has the rule and why it
// holds; the bound on its wait is below). A library's exit clean-up (OpenSSL's, run by `exit`) frees its
// locks and tables, those of threads' clean-ups included, while other
// threads may still be inside it. So the library names to the gate where its
// exit clean-up begins (`exit_cleanup_begins`, which OpenSSL runs first
// thing there): the gate then closes for good to the libraries, and the
// clean-up waits for the threads inside sections to leave. A thread that
// enters a section after that is let in at once (no wait: a host may be
// about to join it), but told that the libraries are closed to it: `enter`
// and `Section::usable` say false, and nothing in that section may call
// them. The caller does only its own bookkeeping there (a call ends its
// transfer with the exit's refusal, a destructor leaves what the library
// holds to the ending process) and leaves. Only the thread that runs the
// clean-up (the exiting one) may use them still. A section entered so is
// still a section: a fork waits for it to be left, as for any. A thread that
// ends after that runs no clean-up of its own: it waits while the library's
// exit clean-up runs (which `exit_cleanup_begins` learns the end of), never
// longer, and then ends (a clean-up that waits for it, a join from inside
// it, lets it go after a few seconds). `guard_exit` tells the gate the exit
// has begun, so that a clean-up run by a host outside the exit is not waited
// for.
//
// `GatedMutex` is a mutex whose holder is inside a section: for a lock
// under which everything that drives such a library runs. Its holder asks
// `usable()` before it calls the library.
//
// Cost: a section's entry is a store to a word of the thread's own and one
// load of a flag that only a fork and the exit write (no shared counter, no cache line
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
//    pool's set-up lock, taken only by a call starting inside its section,
//    a request body's loan, Asio's queues, the allocator's, the library's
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
//  - The exit's closure waits, as a fork does, for the threads inside
//    sections; a fork in its prepare handler meanwhile waits for those too,
//    and neither waits for the other. A thread let into a section after the
//    exit's closure (the libraries closed to it) does only its own
//    bookkeeping there, as bounded as any section. A fork after it takes
//    its turn on the gate as usual (the exit's closure stays when the fork
//    is over; a child's gate opens).
// What a section may wait for is bounded: the transport's curl calls do not
// block on the network; the longest is joining curl's threaded resolver
// when a transfer ends during its lookup (curl waits for the system's
// resolver there). Resolver threads never enter sections and touch no
// OpenSSL state, so a fork that lands during a lookup is safe; it is
// delayed by at most the rest of that lookup.
//
// But the system may hold a thread inside a section for good: OpenSSL
// opening a certificate file on a hung network mount. So neither waits for
// good. A fork waits a few seconds at most, then goes on; its child finds
// the libraries closed to every thread for good (`forked_past_a_section`:
// the held thread may hold their locks there), sections there are told so
// as after the exit's closure, and its threads run no clean-up of the
// libraries as they end. The exit's clean-up waits a few seconds at most,
// then (and at once in such a child) ends the process with the exit's
// status, leaving the clean-up to the ending process.
#pragma once

#include <atomic>
#include <chrono>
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
        // Whether the libraries may be used in the outermost section entered
        // (the owner's alone; see `enter`).
        bool usable = true;
        std::atomic<bool> taken{true};
        Record* next = nullptr;  // fixed before the record is listed
    };

    // Entered on construction, left on destruction. `usable()`: whether the
    // libraries may be used inside it (see `enter`).
    class Section {
    public:
        Section() : usable_(ForkGate::enter()) {}
        ~Section() { ForkGate::leave(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        bool usable() const { return usable_; }

    private:
        bool usable_;
    };

    // Enters a section, waiting while a fork holds the gate closed. True
    // when the libraries may be used inside it; false once their exit
    // clean-up closed the gate (see above), unless this is the thread that
    // runs it: the section is entered all the same, at once, but nothing in
    // it may call the libraries. A nested section says what the outermost
    // one said.
    static bool enter() {
        Record* r = current_;
        if (!r) r = enlist();
        if (r->depth++ != 0) return r->usable;
        // Against prepare's "closed, then is anyone inside?": in one total
        // order either the fork sees this thread inside, or this thread sees
        // the gate closed (and steps back out to wait).
        r->inside.store(1, std::memory_order_seq_cst);
        r->usable = closed_.load(std::memory_order_seq_cst) == 0 || wait_open(r);
        return r->usable;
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

    // Lets the gate know when the process's exit has begun: call it right
    // after the library whose clean-up `on_thread_exit` names registered its
    // own exit clean-up (its atexit handler), so that the gate's runs first.
    // Later calls do nothing.
    static void guard_exit();

    // To be run first thing by the library's exit clean-up (OpenSSL's
    // OPENSSL_atexit): closes the gate for good to every other thread and
    // waits for those inside sections to leave. Once the exit has begun, it
    // also learns when the clean-up is over (an atexit handler registered
    // while the exit's handlers run is run right after the one running).
    static void exit_cleanup_begins();

    // Whether this process is a child forked while a thread of its parent
    // stayed inside a section past the fork's wait (a few seconds): the
    // libraries are then closed to every thread of it for good, as after the
    // exit's closure (`enter` says false), and its exit runs no clean-up of
    // theirs. Its children inherit that.
    static bool forked_past_a_section();

private:
    static Record* enlist();
    // With the gate seen closed: waits for a fork's closure to end; false
    // when the exit's closure stays (the thread still inside).
    static bool wait_open(Record* r);
    // The fork's handlers (fork.cpp).
    static bool wait_for_others(std::chrono::steady_clock::time_point deadline);
    static void close_for_fork();
    static void open_in_parent();
    static void open_in_child();

    static thread_local constinit Record* current_;
    // Who holds the gate closed: a fork (between its prepare and its parent
    // or child handler) and the library's exit clean-up (for good).
    // And, in a child forked past a thread inside a section, that fork (for
    // good).
    static constexpr unsigned kForkClosed = 1, kExitClosed = 2, kForkLeftOne = 4;
    static std::atomic<unsigned> closed_;

    friend struct ForkGateThreads;
    friend struct ForkHandlers;
};

// A mutex whose holder is inside a section: it enters one, then locks.
// `usable()`, asked by the holder: whether it may call the libraries (see
// `ForkGate::enter`; false once their exit clean-up has begun).
class GatedMutex {
public:
    void lock() {
        bool usable = ForkGate::enter();
        mu_.lock();
        usable_ = usable;
    }
    void unlock() {
        mu_.unlock();
        ForkGate::leave();
    }
    bool usable() const { return usable_; }

private:
    std::mutex mu_;
    bool usable_ = true;  // the holder's
};

}  // namespace common::sync
