// The allocation core shared by every mem_ wrapper: malloc (or realloc),
// then on failure the out-of-memory hook and one retry when it released
// memory, then either null (may fail) or the fatal stop (must not fail).
// This file is built twice: into the engine archive, where start-up
// installs the engine's hook and fatal path, and into liborvtasks, where
// no hook is ever installed and the stop is the launcher's fatal exit.
#include "utils/containers/mem_alloc.h"

#include <stdlib.h>
#include <string.h>

#include "utils/containers/launcher_fatal_exit.h"

namespace {

mem_out_of_memory_hook g_oom_hook = nullptr;
mem_fatal_exit_fn g_fatal_exit = nullptr;

const char kOutOfMemory[] = "Out of memory";

int run_hook() {
    mem_out_of_memory_hook hook = __atomic_load_n(&g_oom_hook, __ATOMIC_ACQUIRE);
    return hook ? hook() : 0;
}

[[noreturn]] void stop_out_of_memory() {
    mem_fatal_exit_fn stop = __atomic_load_n(&g_fatal_exit, __ATOMIC_ACQUIRE);
    if (stop) stop(kOutOfMemory);
    // A stop that returned would leave the caller with a null block it was
    // promised never to see: end the process here in that case too.
    launcher_fatal_exit(kOutOfMemory);
}

// A new block when block is null, else block resized.
void *attempt(void *block, uint32_t size) { return block ? realloc(block, size) : malloc(size); }

void *alloc_core(void *block, uint32_t size, bool may_fail) {
    if (size == 0) return nullptr;
    void *p = attempt(block, size);
    if (p) return p;
    if (run_hook()) {
        p = attempt(block, size);
        if (p) return p;
    }
    if (may_fail) return nullptr;
    stop_out_of_memory();
}

}  // namespace

void mem_set_out_of_memory_hook(mem_out_of_memory_hook hook) { __atomic_store_n(&g_oom_hook, hook, __ATOMIC_RELEASE); }

void mem_set_fatal_exit(mem_fatal_exit_fn stop) { __atomic_store_n(&g_fatal_exit, stop, __ATOMIC_RELEASE); }

void *mem_alloc(uint32_t size) { return alloc_core(nullptr, size, false); }

void *mem_try_alloc(uint32_t size) { return alloc_core(nullptr, size, true); }

void *mem_calloc(uint32_t size) {
    void *p = alloc_core(nullptr, size, true);
    if (p) memset(p, 0, size);
    return p;
}

void *mem_realloc(void *block, uint32_t size) {
    if (!block) return mem_try_alloc(size);
    if (size == 0) {
        mem_free(block);
        return nullptr;
    }
    return alloc_core(block, size, false);
}

void *mem_dup(const void *src, uint32_t length) {
    if (!src) return nullptr;
    void *p = alloc_core(nullptr, length, true);
    if (p) memcpy(p, src, length);
    return p;
}

char *mem_strdup(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(alloc_core(nullptr, static_cast<uint32_t>(n), false));
    memcpy(p, text, n);
    return p;
}

char *mem_strndup(const char *src, uint32_t maximum) {
    if (!src) return nullptr;
    const void *nul = memchr(src, 0, maximum);
    uint32_t n = nul ? static_cast<uint32_t>(static_cast<const char *>(nul) - src) : maximum;
    // n + 1 cannot wrap: a source of 2^32 - 1 bytes does not fit a 32-bit space.
    char *p = static_cast<char *>(alloc_core(nullptr, n + 1, false));
    memcpy(p, src, n);
    p[n] = '\0';
    return p;
}

void mem_free(void *block) {
    if (block) free(block);
}
