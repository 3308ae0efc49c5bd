// The TLS descriptor kept across a signal handler's return.
#include "utils/unix/signal_return.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__i386__)
#include <asm/ldt.h>
#endif

// Works through gs alone, so it can act only for the calling thread.
void signal_keep_thread_descriptor() {
#if defined(__i386__)
    const int saved = errno;
    uint16_t selector;
    __asm__ volatile("mov %%gs, %0" : "=r"(selector));
    // The low three bits hold the privilege level and table choice, so 0x33 gives entry 6; entry 0
    // is the null selector, and loading through it would fault.
    if (selector >> 3) {
        uintptr_t base;
        __asm__ volatile("movl %%gs:0, %0" : "=r"(base));
        struct user_desc d;
        memset(&d, 0, sizeof d);
        d.entry_number = selector >> 3;
        if (syscall(SYS_get_thread_area, &d) == 0 && d.base_addr != base) {
            d.base_addr = unsigned(base);
            syscall(SYS_set_thread_area, &d);
        }
    }
    errno = saved;
#endif
}
