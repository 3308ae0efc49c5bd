// Process memory: the allocation wrappers every caller outside the engine
// heaps uses. Two failure modes, chosen per call: "may fail" hands back a
// null pointer, "must not fail" stops the process with "Out of memory".
// Before giving up, one out-of-memory hook may release memory; when it
// answers non-zero the allocation is retried exactly once. Blocks from this
// family are always released with mem_free. No state besides the two hooks,
// which are set once at start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Answers non-zero when it released memory, so the allocation is retried.
typedef int (*mem_out_of_memory_hook)(void);
// Ends the process with the given text; never returns.
typedef void (*mem_fatal_exit_fn)(const char *text);

// Installs the hook consulted after a failed malloc/realloc (null: none,
// which answers 0). The engine installs its err_out_of_memory here.
void mem_set_out_of_memory_hook(mem_out_of_memory_hook hook);
// Installs the stop used by the must-not-fail calls (null: the default
// stop, launcher_fatal_exit). The engine installs its err_fatal_exit here.
void mem_set_fatal_exit(mem_fatal_exit_fn stop);

// Sizes are unsigned 32-bit byte counts; a size of 0 yields null.
void *mem_alloc(uint32_t size);      // must not fail
void *mem_try_alloc(uint32_t size);  // may fail
void *mem_calloc(uint32_t size);     // may fail; zeroed
// Must not fail, except: a null block is allocated as mem_try_alloc does,
// and a size of 0 frees the block and returns null.
void *mem_realloc(void *block, uint32_t size);
void *mem_dup(const void *src, uint32_t length);       // may fail; null src -> null
char *mem_strdup(const char *text);                    // must not fail; null -> null
char *mem_strndup(const char *src, uint32_t maximum);  // must not fail; null -> null
void mem_free(void *block);                            // null is ignored
