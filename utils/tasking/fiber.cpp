// Fibers: mapped stacks with a guard page, the per-thread current fiber and
// the switch. The region of a created fiber is [guard page][stack][block]:
// the stack grows down from just below the control block towards the guard.
//
// An fcontext is saved by the jump away from it and handed to the side that
// was jumped to, so the fiber that resumes stores the context of the fiber
// it came from (the jump's data) before doing anything else. The switcher
// marks itself switched and the target current before the jump; a switched
// fiber is only resumed by a later switch, which runs after that store.
#include "utils/tasking/fiber.h"

#include <boost/context/detail/fcontext.hpp>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
Fiber *g_fiber_list = nullptr;
// The running thread's current fiber. A fiber may resume on another thread
// than the one it left, so no function touches the slot after a switch
// within the same call (the compiler may keep the slot's address): the
// switch sets it before the jump only, and is never inlined.
__attribute__((tls_model("initial-exec"))) thread_local Fiber *t_current = nullptr;

void list_push(Fiber *f) {
    pthread_mutex_lock(&g_list_mutex);
    f->list_head = &g_fiber_list;
    f->next = g_fiber_list;
    g_fiber_list = f;
    pthread_mutex_unlock(&g_list_mutex);
}

void list_remove(Fiber *f) {
    pthread_mutex_lock(&g_list_mutex);
    for (Fiber **p = &g_fiber_list; *p; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    pthread_mutex_unlock(&g_list_mutex);
}

namespace bc = boost::context::detail;

// The jump's data names the fiber that switched away; its saved context is
// what the jump hands over.
void note_switched_from(bc::transfer_t t) { static_cast<Fiber *>(t.data)->context = t.fctx; }

// First entry of a created fiber (its routine's frame sits on its own stack).
// The routine's end finishes the fiber and ends the thread that ran it; the
// entry never returns. fcontext enters with the stack aligned to 4 bytes
// only, and the compiler keeps SSE values in 16-byte aligned stack slots, so
// the entry realigns its frame.
__attribute__((force_align_arg_pointer)) void fiber_start(bc::transfer_t t) {
    note_switched_from(t);
    Fiber *self = t_current;
    self->routine(self->task);
    self->state = FIBER_FINISHED;
    pthread_exit(nullptr);
}

long page_size() {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? p : 4096;
}

}  // namespace

int os_kernel_version_parse(const char *release, int *major, int *minor, int *patch) {
    int a = 0, b = 0, c = 0;
    if (!release || sscanf(release, "%d.%d.%d", &a, &b, &c) != 3) return 0;
    if (major) *major = a;
    if (minor) *minor = b;
    if (patch) *patch = c;
    return 1;
}

int os_kernel_version(int *major, int *minor, int *patch) {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    return os_kernel_version_parse(u.release, major, minor, patch);
}

int fiber_kernel_ok(int major, int minor) { return major > 2 || (major == 2 && minor >= 6); }

int fiber_probe() {
    int major = 0, minor = 0;
    if (!os_kernel_version(&major, &minor, nullptr) || !fiber_kernel_ok(major, minor)) return 0;
    return 1;
}

uint32_t fiber_region_size(uint32_t stack_size) {
    if (stack_size == 0) stack_size = FIBER_DEFAULT_STACK;
    uint32_t page = static_cast<uint32_t>(page_size());
    // At least one page above the guard page: a tiny stack size must not put
    // the control block into the guard page.
    uint32_t above = (stack_size + sizeof(Fiber) - 1) / page;
    return page * ((above ? above : 1) + 1);
}

Fiber *fiber_create(uint32_t stack_size, FiberRoutine routine, FiberTask *task) {
    uint32_t page = static_cast<uint32_t>(page_size());
    uint32_t size = fiber_region_size(stack_size);
    void *region =
        mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0);
    if (region == MAP_FAILED) {
        // Some emulators refuse grows-down mappings; the guard page works the same without.
        region = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return nullptr;
    }
    if (mprotect(region, page, PROT_NONE) != 0) {
        perror("mprotect failed");
        munmap(region, size);
        return nullptr;
    }
    char *base = static_cast<char *>(region);
    Fiber *f = reinterpret_cast<Fiber *>(base + size - sizeof(Fiber));
    memset(f, 0, sizeof(Fiber));
    f->list_head = &g_fiber_list;
    f->region = region;
    f->region_size = size;
    f->stack_size = static_cast<uint32_t>(reinterpret_cast<char *>(f) - (base + page));
    f->routine = routine;
    f->task = task;
    f->state = FIBER_NEW;
    // The stack top is the control block; make_fcontext keeps its start frame
    // below it, inside [base + page, f).
    f->context = bc::make_fcontext(f, f->stack_size, fiber_start);
    if (f->context == nullptr) {
        munmap(region, size);
        return nullptr;
    }
    f->state = FIBER_READY;
    list_push(f);
    return f;
}

Fiber *fiber_from_thread(FiberTask *task) {
    Fiber *f = static_cast<Fiber *>(calloc(1, sizeof(Fiber)));
    if (!f) return nullptr;
    f->task = task;
    f->state = FIBER_RUNNING;
    t_current = f;
    list_push(f);
    return f;
}

Fiber *fiber_current() { return t_current; }

__attribute__((noinline)) void fiber_switch(Fiber *target) {
    Fiber *self = t_current;
    if (!self || !target) {
        fprintf(stderr, "internal error: fiber switch without a current fiber or target\n");
        abort();
    }
    if (target->state == FIBER_FINISHED || target == self) return;
    self->state = FIBER_SWITCHED;
    target->state = FIBER_RUNNING;
    t_current = target;
    void *to = target->context;
    target->context = nullptr;
    note_switched_from(bc::jump_fcontext(to, self));
    // Back on some thread (not necessarily the one that switched away): the
    // switcher that resumed this fiber has already made it current there.
}

void fiber_destroy(Fiber *f) {
    if (!f) return;
    list_remove(f);
    if (fiber_current() == f) t_current = nullptr;
    if (f->region)
        munmap(f->region, f->region_size);
    else
        free(f);
}

uint32_t fiber_stack_bytes(const Fiber *f) {
    if (!f || !f->region) return 0;
    return f->stack_size;
}

size_t buf_append(char *buffer, size_t size, size_t position, const char *text) {
    if (!text || !buffer || size == 0 || position + 1 >= size) return position;
    size_t room = size - 1 - position;
    size_t n = strnlen(text, room);
    memcpy(buffer + position, text, n);
    buffer[position + n] = '\0';
    return position + n;
}
