// Loader, environment and mapping wrappers: they add no state and no
// locking, and turn the C library's failure values into null pointers.
#include "utils/containers/os_dynlib.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

void *os_dlopen(const char *path) { return dlopen(path, RTLD_NOW); }

void *os_dlsym(void *handle, const char *name) { return dlsym(handle, name); }

int os_dlclose(void *handle) { return handle ? dlclose(handle) : 0; }

char *os_getenv_copy(const char *name, char *buffer, size_t length) {
    const char *value = getenv(name);
    if (!value) return nullptr;
    // No room even for the terminator: nothing can be handed back.
    if (!buffer || length == 0) return nullptr;
    strncpy(buffer, value, length);
    buffer[length - 1] = '\0';
    return buffer;
}

void *os_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    void *p = mmap(address, length, protection, flags, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
}

int os_munmap(void *address, size_t length) { return munmap(address, length); }
