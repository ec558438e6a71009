// Dead model objects are destroyed off the interpreter's thread: a listing of
// ten thousand records holds hundreds of thousands of heap blocks, and
// freeing them all inside the `del` (or the end of a scope) that dropped the
// list would hold the interpreter lock for milliseconds. Their messages hold
// no Python object, so once an object is dead its message can be destroyed
// and its memory (taken with PyMem_RawMalloc) freed on any thread.
#pragma once

namespace common::py::reaper {

// With the interpreter lock held: arranges for `destroy(msg)` and then
// `PyMem_RawFree(block)` to run soon on the reaper's own thread. Objects are
// handed over in batches; should the thread be unavailable, a batch is
// destroyed on the calling thread.
void bury(void* block, void (*destroy)(void*), void* msg);

// With the interpreter lock held: runs `fn(arg)` soon on the reaper's thread
// (handed over at once, with whatever waits to be destroyed).
void later(void (*fn)(void*), void* arg);

}  // namespace common::py::reaper
