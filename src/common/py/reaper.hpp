// Dead model objects are destroyed off the interpreter's thread when many
// die at once: a listing of ten thousand records holds hundreds of thousands
// of heap blocks, and freeing them all inside the `del` (or the end of a
// scope) that dropped the list would hold the interpreter lock for
// milliseconds. Their messages hold no Python object, so once an object is
// dead its message can be destroyed and its memory (taken with
// PyMem_RawMalloc) freed on any thread.
//
// An object that dies on its own (one made and dropped per call, the common
// case) is destroyed at once instead: handing it over costs more than
// freeing it, and freeing on the thread that allocates keeps the allocator
// to that thread (a reaper freeing while the caller allocates makes both
// wait on the allocator's lock). "On its own" is told by the deaths in a row
// with no object made in between: the first few of a run go at once, the
// rest of it to the reaper.
#pragma once

namespace common::py::reaper {

// Deaths at the head of a run destroyed at once.
inline constexpr unsigned kAtOnce = 32;

namespace detail {
// Deaths since an object was last made; read and written with the
// interpreter lock held.
inline unsigned deaths_in_a_row = 0;
}  // namespace detail

// With the interpreter lock held: an object was made (a run of deaths ends).
inline void note_birth() { detail::deaths_in_a_row = 0; }

// With the interpreter lock held: runs `destroy(msg)` and then
// `PyMem_RawFree(block)`, at once for the first `kAtOnce` deaths of a run,
// otherwise soon on the reaper's own thread. Objects are handed over in
// batches, a partial one once its first object has waited a tenth of a
// second; should the thread be unavailable, they are destroyed on the
// calling thread.
void bury(void* block, void (*destroy)(void*), void* msg);

// With the interpreter lock held: runs `fn(arg)` soon on the reaper's thread
// (handed over at once, with whatever waits to be destroyed).
void later(void (*fn)(void*), void* arg);

}  // namespace common::py::reaper
