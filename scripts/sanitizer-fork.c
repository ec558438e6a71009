/* Fork handling that the AddressSanitizer runtime of some compilers lacks
 * (GCC 12's and 14's libasan, Debian 12's and 13's): preloaded by
 * scripts/sanitize.sh after the sanitizer runtimes.
 *
 * Such a runtime takes none of its own locks around a fork. A child forked
 * while another thread of its parent was inside the sanitizer's allocator
 * (refilling its cache of a size class, say, as a thread just started does)
 * finds that lock held for good and waits on it at its first allocation
 * that needs it: in the interpreter's own code right after the fork, before
 * any code of this project runs there. Later runtimes (GCC 15's) lock their
 * thread registry, allocator and stack depot before a fork and free them in
 * both processes after it; this does the same through the runtime's own
 * functions, which it does not export: they are found by name in its symbol
 * table. Where the runtime has its own fork handler, or the names are not
 * all there, this does nothing.
 *
 * Its handlers are registered before any other (it is loaded first), so its
 * `prepare` runs after every other `prepare` (which may still allocate) and
 * its `parent` and `child` before every other. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

typedef void (*step)(void);

enum { LOCK_REGISTRY, UNLOCK_REGISTRY, LOCK_ALLOCATOR, UNLOCK_ALLOCATOR, LOCK_DEPOT, UNLOCK_DEPOT, STEPS };

/* Each step's names, older runtimes' first (GCC 14's names the registry's
 * pair LockThreads and UnlockThreads). */
static const char *const names[STEPS][2] = {
    {"_ZN6__lsan18LockThreadRegistryEv", "_ZN6__lsan11LockThreadsEv"},
    {"_ZN6__lsan20UnlockThreadRegistryEv", "_ZN6__lsan13UnlockThreadsEv"},
    {"_ZN6__lsan13LockAllocatorEv", NULL},
    {"_ZN6__lsan15UnlockAllocatorEv", NULL},
    {"_ZN11__sanitizer17StackDepotLockAllEv", NULL},
    {"_ZN11__sanitizer19StackDepotUnlockAllEv", NULL},
};
static step steps[STEPS];

static void before_fork(void) {
    steps[LOCK_REGISTRY]();
    steps[LOCK_ALLOCATOR]();
    steps[LOCK_DEPOT]();
}

static void after_fork(void) {
    steps[UNLOCK_DEPOT]();
    steps[UNLOCK_ALLOCATOR]();
    steps[UNLOCK_REGISTRY]();
}

/* Fills `steps` from the runtime file's symbol table (`base`: where it is
 * loaded). 0 when a name is missing or the runtime handles forks itself. */
static int find_steps(const unsigned char *file, size_t size, ElfW(Addr) base) {
    const ElfW(Ehdr) *eh = (const ElfW(Ehdr) *)file;
    if (size < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shoff == 0 || eh->e_shoff + (size_t)eh->e_shnum * sizeof(ElfW(Shdr)) > size)
        return 0;
    const ElfW(Shdr) *sh = (const ElfW(Shdr) *)(file + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
        const ElfW(Shdr) *strs = &sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > size || strs->sh_offset + strs->sh_size > size) return 0;
        const ElfW(Sym) *syms = (const ElfW(Sym) *)(file + sh[i].sh_offset);
        const char *str = (const char *)(file + strs->sh_offset);
        size_t count = sh[i].sh_size / sizeof(ElfW(Sym));
        for (size_t k = 0; k < count; ++k) {
            if (syms[k].st_name >= strs->sh_size) continue;
            const char *name = str + syms[k].st_name;
            if (strstr(name, "InstallAtForkHandler")) return 0; /* the runtime's own */
            if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_value == 0) continue;
            for (int s = 0; s < STEPS; ++s) {
                for (int n = 0; n < 2; ++n) {
                    if (names[s][n] && strcmp(name, names[s][n]) == 0) steps[s] = (step)(base + syms[k].st_value);
                }
            }
        }
    }
    for (int s = 0; s < STEPS; ++s) {
        if (!steps[s]) return 0;
    }
    return 1;
}

__attribute__((constructor)) static void install(void) {
    void *init = dlsym(RTLD_DEFAULT, "__asan_init");
    Dl_info info;
    struct link_map *map = NULL;
    if (!init || !dladdr1(init, &info, (void **)&map, RTLD_DL_LINKMAP) || !map || !info.dli_fname) return;
    int fd = open(info.dli_fname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    void *file = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0) file = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (file == MAP_FAILED) return;
    int found = find_steps(file, (size_t)st.st_size, map->l_addr);
    munmap(file, (size_t)st.st_size);
    if (found) pthread_atfork(before_fork, after_fork, after_fork);
}
