// Thin wrappers over the dynamic loader, a bounded copy of an environment
// variable and the memory-mapping pair. Failure is a null result only;
// callers read dlerror() or errno themselves when they report it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

void *os_dlopen(const char *path);  // RTLD_NOW
void *os_dlsym(void *handle, const char *name);
int os_dlclose(void *handle);  // null handle -> 0

// Null when the variable is unset (buffer untouched); otherwise at most
// length - 1 bytes of the value, always terminated. length must be >= 1.
char *os_getenv_copy(const char *name, char *buffer, size_t length);

// mmap with the arguments unchanged; MAP_FAILED becomes null.
void *os_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset);
int os_munmap(void *address, size_t length);
