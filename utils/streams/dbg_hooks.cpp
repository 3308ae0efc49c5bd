// Process id, the two debugging hooks and the deliberate crash.
#include "utils/streams/dbg_hooks.h"

#include <unistd.h>

int os_getpid() { return static_cast<int>(getpid()); }

int dbg_hook_command_line() { return 0; }

int dbg_hook_assert() { return 0; }

void dbg_crash_now() {
    // volatile keeps the compiler from folding or dropping the division:
    // the trap must happen at run time.
    volatile int zero = 0;
    volatile int result = zero / zero;
    (void)result;
}
