/* Stand-in asynchronous-I/O library that answers an interface version the
 * engine does not speak (2): the engine must close it and try the next one. */
int Version(void) { return 2; }
int Init(int n, void *callback) {
    (void)n;
    (void)callback;
    return 1;
}
int Fini(void) { return 0; }
int Read(int fd, void *b, unsigned s, unsigned lo, unsigned hi, void *cb, int d) {
    (void)fd;
    (void)b;
    (void)s;
    (void)lo;
    (void)hi;
    (void)cb;
    (void)d;
    return 5; /* never used */
}
int Write(int fd, void *b, unsigned s, unsigned lo, unsigned hi, void *cb, int d) {
    (void)fd;
    (void)b;
    (void)s;
    (void)lo;
    (void)hi;
    (void)cb;
    (void)d;
    return 5;
}
int TestIo(const char *path) {
    (void)path;
    return 1;
}
