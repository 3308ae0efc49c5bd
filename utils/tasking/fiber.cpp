// Fibers: mapped stacks with a guard page, the per-thread current fiber and
// the switch. The region of a created fiber is [guard page][stack][block]:
// the stack grows down from just below the control block towards the guard.
//
// The switch is a few instructions of assembly (i386 only): it saves the
// floating-point control words and the registers a call must keep on the
// running stack, stores that stack's address in the leaving fiber's block,
// takes the target's and resumes it by a jump to the address its own switch
// call would have returned to. No return instruction is used to enter the
// other side, so the processor's return predictions stay paired: a switch
// through a library jump followed by a return here mispredicted twice a
// round trip. A fiber's saved stack is written only once nothing more goes
// on it, so a switched fiber may be resumed from then on; the switcher marks
// itself switched and the target current before it.
#include "utils/tasking/fiber.h"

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
// switch sets it before the jump only, and is never inlined. The switch's
// assembly finds it as the compiler's own code in a shared library does:
// its offset from the thread pointer read from the global offset table.
__attribute__((tls_model("initial-exec"))) thread_local Fiber *t_current asm("orv_fiber_t_current") = nullptr;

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

}  // namespace

// What the assembly calls: the report of a switch without a current fiber
// or target, and a created fiber's first run, entered on its own stack.
extern "C" __attribute__((visibility("hidden"), used, noreturn)) void orv_fiber_switch_fault();
extern "C" __attribute__((visibility("hidden"), used, noreturn)) void orv_fiber_first_run();
extern "C" __attribute__((visibility("hidden"))) void orv_fiber_trampoline();

// A saved stack, from its lowest word: MXCSR, the x87 control word, edi,
// esi, ebx, ebp, then the address the switch call returns to (for a fiber
// never run, the trampoline's). The saved stack's address is the block's
// second word.
static_assert(offsetof(Fiber, context) == 4, "the switch stores the saved stack in the block's second word");
static_assert(offsetof(Fiber, state) == 16 && FIBER_RUNNING == 2 && FIBER_SWITCHED == 3 && FIBER_FINISHED == 4,
              "the switch reads and marks the states at the block's fifth word");
static_assert(sizeof(void *) == 4, "the fiber switch is written for i386");

asm(R"(
    .text
    .globl _Z12fiber_switchP5Fiber
    .type _Z12fiber_switchP5Fiber, @function
    .p2align 4
_Z12fiber_switchP5Fiber:
    .cfi_startproc
    movl 4(%esp), %edx
    call 3f
3:
    popl %ecx
    addl $_GLOBAL_OFFSET_TABLE_+(.-3b), %ecx
    movl orv_fiber_t_current@gotntpoff(%ecx), %ecx
    movl %gs:(%ecx), %eax
    testl %eax, %eax
    jz 2f
    testl %edx, %edx
    jz 2f
    cmpl $4, 16(%edx)
    je 1f
    cmpl %eax, %edx
    je 1f
    movl $3, 16(%eax)
    movl $2, 16(%edx)
    movl %edx, %gs:(%ecx)
    movl 4(%edx), %ecx
    movl $0, 4(%edx)
    leal -24(%esp), %esp
    stmxcsr (%esp)
    fnstcw 4(%esp)
    movl %edi, 8(%esp)
    movl %esi, 12(%esp)
    movl %ebx, 16(%esp)
    movl %ebp, 20(%esp)
    movl %esp, 4(%eax)
    movl %ecx, %esp
    ldmxcsr (%esp)
    fldcw 4(%esp)
    movl 8(%esp), %edi
    movl 12(%esp), %esi
    movl 16(%esp), %ebx
    movl 20(%esp), %ebp
    movl 24(%esp), %ecx
    leal 28(%esp), %esp
    jmp *%ecx
1:
    ret
2:
    jmp orv_fiber_switch_fault
    .cfi_endproc
    .size _Z12fiber_switchP5Fiber, .-_Z12fiber_switchP5Fiber

    .globl orv_fiber_trampoline
    .hidden orv_fiber_trampoline
    .type orv_fiber_trampoline, @function
    .p2align 4
orv_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined %eip
    andl $-16, %esp
    call orv_fiber_first_run
    ud2
    .cfi_endproc
    .size orv_fiber_trampoline, .-orv_fiber_trampoline
)");

void orv_fiber_switch_fault() {
    fprintf(stderr, "internal error: fiber switch without a current fiber or target\n");
    abort();
}

// The routine's end finishes the fiber and ends the thread that ran it; the
// first run never returns.
void orv_fiber_first_run() {
    Fiber *self = t_current;
    self->routine(self->task);
    self->state = FIBER_FINISHED;
    pthread_exit(nullptr);
}

namespace {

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
    // The first saved stack sits just below the control block: the creating
    // thread's floating-point control words, cleared registers and the
    // trampoline, which aligns the stack and makes the first run.
    uint32_t *frame =
        reinterpret_cast<uint32_t *>((reinterpret_cast<uintptr_t>(f) & ~uintptr_t(15)) - 8 * sizeof(uint32_t));
    memset(frame, 0, 8 * sizeof(uint32_t));
    asm volatile("stmxcsr %0" : "=m"(frame[0]));
    asm volatile("fnstcw %0" : "=m"(*reinterpret_cast<uint16_t *>(&frame[1])));
    frame[6] = uint32_t(reinterpret_cast<uintptr_t>(&orv_fiber_trampoline));
    f->context = frame;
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
