/* Stand-in asynchronous-I/O library of interface version 1. It serves each
 * request at once on the calling thread with a positioned read or write and
 * completes it through the engine's callback with the owning deferral, which
 * the engine keeps in the word just before the control block it hands over.
 * It serves only files named "direct.dat" (the last path component, compared
 * whole, so a checkout folder that holds the word is not taken for one). */
#define _FILE_OFFSET_BITS 64
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <string.h>
#include <unistd.h>

typedef void (*Callback)(void *deferral, int count, int error);
static Callback g_callback;
static int g_served;

int Version(void) { return 1; }
int Init(int n, Callback callback) {
    (void)n;
    g_callback = callback;
    return 1;
}
int Fini(void) { return 1; }

static int serve(int fd, void *buffer, unsigned size, unsigned lo, unsigned hi, void *block, int write) {
    off_t off = (off_t)(((unsigned long long)hi << 32) | lo);
    ssize_t r = write ? pwrite(fd, buffer, size, off) : pread(fd, buffer, size, off);
    int err = r < 0 ? errno : 0;
    ++g_served;
    g_callback(((void **)block)[-1], (int)r, err);
    return 0;
}

int Read(int fd, void *b, unsigned s, unsigned lo, unsigned hi, void *block, int d) {
    (void)d;
    return serve(fd, b, s, lo, hi, block, 0);
}
int Write(int fd, void *b, unsigned s, unsigned lo, unsigned hi, void *block, int d) {
    (void)d;
    return serve(fd, b, s, lo, hi, block, 1);
}
int TestIo(const char *path) {
    if (path == NULL) return 0;
    const char *last = strrchr(path, '/');
    return strcmp(last != NULL ? last + 1 : path, "direct.dat") == 0;
}
int StandInServed(void) { return g_served; }
