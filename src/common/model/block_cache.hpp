// The per-thread cache of message blocks behind the binary-codec families'
// `operator new` and `operator delete` (see types.hpp), laid open so that
// taking and keeping a block of a known size happen inline, and a thread
// that makes or destroys a whole tree of messages reaches its cache
// through a name it claims once (`CacheClaim`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace common::model {

// One list per size in steps of 8 bytes (a message's size is a multiple of
// its pointers' alignment): every block of a list has the same size, so a
// block freed here that was made elsewhere for the same type fits whatever
// takes it next.
inline constexpr std::size_t kBlockGrain = 8;
inline constexpr std::size_t kBlockClasses = 64;         // blocks of 8, 16, ..., 512 bytes
inline constexpr std::size_t kBlockKeepBytes = 1u << 20;  // per size
inline constexpr std::size_t kBlockKeepTotal = 2u << 20;  // per thread, all sizes

struct FreeBlock {
    FreeBlock* next;
};

// A thread's kept blocks, one list per size (plain data: reached without
// a guard), and how many more it may keep: per size and in all. Both rooms
// are zero until the thread keeps its first block, when a keeper is made
// that hands the blocks back to the heap as the thread ends (and zeroes the
// rooms again, so that later frees go straight to the heap).
struct BlockCache {
    FreeBlock* head[kBlockClasses];
    std::uint32_t room[kBlockClasses];  // blocks of the size it may still keep
    std::size_t bytes_room;             // bytes it may still keep, all sizes
    bool armed;                         // the keeper is made (set once)
};

// The calling thread's cache.
extern constinit thread_local BlockCache thread_blocks;

// One thread at a time may name its cache here while it makes or destroys
// a whole tree of messages (a decode, a dead Python object's message): the
// tree's blocks are then taken and kept without the thread's cache being
// looked up once per block (for a module loaded at run time each lookup is
// a call into the dynamic linker). A thread claims the name by writing its
// own thread pointer where there is none and gives it back when done
// (`CacheClaim`); only the claiming thread writes or reads `cache`
// meanwhile, and a thread that reads any other name (or none) looks up its
// own cache.
struct alignas(64) NamedCache {  // a cache line of its own
    std::atomic<void*> thread{nullptr};
    BlockCache* cache = nullptr;
};
extern constinit NamedCache named_blocks;

// The calling thread's cache.
inline BlockCache& this_thread_blocks() noexcept {
    if (named_blocks.thread.load(std::memory_order_relaxed) == __builtin_thread_pointer()) [[likely]]
        return *named_blocks.cache;
    return thread_blocks;
}

// Names the calling thread's cache for its lifetime, when no thread has
// named one (see NamedCache); otherwise, including within a claim of the
// same thread, does nothing. A claim ends on the thread that made it: it
// never spans a coroutine's suspension.
class CacheClaim {
public:
    CacheClaim() noexcept {
        void* none = nullptr;
        claimed_ = named_blocks.thread.compare_exchange_strong(none, __builtin_thread_pointer(),
                                                               std::memory_order_acquire, std::memory_order_relaxed);
        if (claimed_) named_blocks.cache = &thread_blocks;
    }
    ~CacheClaim() {
        if (claimed_) named_blocks.thread.store(nullptr, std::memory_order_release);
    }
    CacheClaim(const CacheClaim&) = delete;
    CacheClaim& operator=(const CacheClaim&) = delete;

private:
    bool claimed_;
};

// The size's list a block of `n` bytes belongs to (kBlockClasses and up:
// none, such a block goes to and from the heap).
inline constexpr std::size_t block_class(std::size_t n) { return (n + kBlockGrain - 1) / kBlockGrain - 1; }

// A kept block of list `c`, or nullptr when the list is empty. The block
// after it is fetched into the cache meanwhile: a kept block was last
// touched when it was freed, and a decode takes many of one size in a row.
inline void* pop_block(BlockCache& k, std::size_t c) {
    FreeBlock* b = k.head[c];
    if (b) {
        k.head[c] = b->next;
        __builtin_prefetch(b->next, 1);
        ++k.room[c];
        k.bytes_room += (c + 1) * kBlockGrain;
    }
    return b;
}

// The ways out of line: a block of `n` bytes when the cache has none of its
// size (or it is larger than any kept), and a block the cache has no room
// for (the thread's first, one past a limit, or one freed as the thread
// ends).
void* message_alloc_slow(BlockCache& k, std::size_t n);
void message_free_slow(BlockCache& k, void* p, std::size_t n) noexcept;

// A block of `n` bytes from the cache: a kept one taken inline, else the
// heap's (`n` is a constant where this is used, so the size's list is
// found when compiling).
inline void* take_block(BlockCache& k, std::size_t n) {
    const std::size_t c = block_class(n);
    if (c < kBlockClasses) {
        if (void* b = pop_block(k, c)) return b;
    }
    return message_alloc_slow(k, n);
}

// Gives back a block of `n` bytes taken from any thread's cache: kept by
// this thread's while it has room.
inline void give_block(BlockCache& k, void* p, std::size_t n) noexcept {
    const std::size_t c = block_class(n);
    if (c < kBlockClasses && k.room[c] != 0 && k.bytes_room >= (c + 1) * kBlockGrain) [[likely]] {
        auto* b = static_cast<FreeBlock*>(p);
        b->next = k.head[c];
        k.head[c] = b;
        --k.room[c];
        k.bytes_room -= (c + 1) * kBlockGrain;
        return;
    }
    message_free_slow(k, p, n);
}

}  // namespace common::model
