// A hint to the processor inside a spin-wait loop: lets a sibling hardware
// thread run and saves power; nothing on processors that have no such hint.
#pragma once

namespace common::sync {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace common::sync
