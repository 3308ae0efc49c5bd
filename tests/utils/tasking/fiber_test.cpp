// Fibers (guard page faults in a forked child, switching and values, the
// registers and floating-point modes each fiber keeps, fibers handed between
// threads, the finished state), the kernel version gate, the bounded
// appender and the processor topology choice.
#include <fenv.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/tasking/cpu_topology.h"
#include "utils/tasking/fiber.h"

namespace {

// Values travel between fibers through this block; the fiber's task
// pointer carries its address.
struct PingPong {
    Fiber *home = nullptr;
    Fiber *self = nullptr;
    std::vector<int> seen;
    int value = 0;
    int rounds = 0;
};

void ping_routine(FiberTask *arg) {
    PingPong *p = reinterpret_cast<PingPong *>(arg);
    for (int i = 0; i < p->rounds; ++i) {
        p->seen.push_back(p->value);
        p->value = p->value * 2 + 1;  // the answer handed back
        fiber_switch(p->home);
    }
    for (;;) fiber_switch(p->home);
}

TEST(Fiber, RegionHasGuardPageAndStackBelowTheBlock) {
    long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(page, 4096);
    struct Case {
        uint32_t stack, pages;
    } cases[] = {{0, 5}, {16384, 5}, {4096, 2}, {1, 2}, {65536, 17}};
    for (const Case &c : cases) EXPECT_EQ(fiber_region_size(c.stack), c.pages * 4096u) << c.stack;
    Fiber *f = fiber_create(16384, ping_routine, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->state, FIBER_READY);
    // 4096 bytes of guard, the rest up to the control block is stack.
    EXPECT_EQ(fiber_stack_bytes(f), 5 * 4096u - 4096u - sizeof(Fiber));
    EXPECT_EQ(reinterpret_cast<char *>(f) + sizeof(Fiber), static_cast<char *>(f->region) + f->region_size);
    fiber_destroy(f);
}

TEST(Fiber, SwitchesAndHandsValuesBothWays) {
    struct Runner {
        static void *run(void *arg) {
            PingPong *p = static_cast<PingPong *>(arg);
            p->home = fiber_from_thread(nullptr);
            if (!p->home) return nullptr;
            p->self = fiber_create(32768, ping_routine, reinterpret_cast<FiberTask *>(p));
            for (int i = 0; i < p->rounds; ++i) {
                p->value = i;
                fiber_switch(p->self);
                if (p->value != i * 2 + 1) return nullptr;
                if (p->self->state != FIBER_SWITCHED || p->home->state != FIBER_RUNNING) return nullptr;
            }
            fiber_destroy(p->self);
            fiber_destroy(p->home);
            return p;
        }
    };
    PingPong p;
    p.rounds = 1000;
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, Runner::run, &p), 0);
    void *ok = nullptr;
    pthread_join(th, &ok);
    ASSERT_EQ(ok, &p) << "a value came back wrong or a state was not as expected";
    ASSERT_EQ(p.seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p.seen[i], i);
}

// Each fiber keeps its own rounding mode (x87 control word and MXCSR) and
// the values the compiler holds in registers across a switch.
struct Modes {
    Fiber *home = nullptr;
    int rounding = 0;
    bool ok = true;
    double kept = 0;
};

// Rounds 1/3 through both units: the x87 (long double) and SSE (float) ones.
int rounding_seen() {
    volatile long double third_x87 = 1.0L / 3.0L;
    volatile float one = 1.0f, three = 3.0f;
    volatile float third_sse = one / three;
    const long double a = third_x87 * 3.0L;
    const float b = third_sse * three;
    return (a > 1.0L ? 1 : a < 1.0L ? -1 : 0) * 10 + (b > 1.0f ? 1 : b < 1.0f ? -1 : 0);
}

void modes_routine(FiberTask *arg) {
    Modes *m = reinterpret_cast<Modes *>(arg);
    fesetround(m->rounding);
    const int seen = rounding_seen();
    // Values live across the switches in callee-saved registers and on the stack.
    uint32_t a = 0x11111111u * uint32_t(m->rounding + 1), b = a ^ 0x5a5a5a5au, c = a + b, d = c * 7u;
    for (int i = 0; i < 100; ++i) {
        fiber_switch(m->home);
        a = a * 3u + 1u;
        b ^= a;
        c += b;
        d -= c;
        if (fegetround() != m->rounding || rounding_seen() != seen) m->ok = false;
    }
    m->kept = double(a ^ b ^ c ^ d);
    for (;;) fiber_switch(m->home);
}

double modes_expected(int rounding) {
    uint32_t a = 0x11111111u * uint32_t(rounding + 1), b = a ^ 0x5a5a5a5au, c = a + b, d = c * 7u;
    for (int i = 0; i < 100; ++i) {
        a = a * 3u + 1u;
        b ^= a;
        c += b;
        d -= c;
    }
    return double(a ^ b ^ c ^ d);
}

TEST(Fiber, EachFiberKeepsItsRegistersAndRoundingMode) {
    struct Runner {
        static void *run(void *) {
            Fiber *home = fiber_from_thread(nullptr);
            const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
            Modes m[3];
            Fiber *f[3];
            for (int i = 0; i < 3; ++i) {
                m[i].home = home;
                m[i].rounding = modes[i];
                f[i] = fiber_create(32768, modes_routine, reinterpret_cast<FiberTask *>(&m[i]));
            }
            const int home_seen = rounding_seen();
            bool ok = fegetround() == FE_TONEAREST;
            for (int round = 0; round < 101; ++round)
                for (int i = 0; i < 3; ++i) {
                    fiber_switch(f[i]);
                    ok = ok && fegetround() == FE_TONEAREST && rounding_seen() == home_seen;
                }
            for (int i = 0; i < 3; ++i) {
                ok = ok && m[i].ok && m[i].kept == modes_expected(modes[i]);
                fiber_destroy(f[i]);
            }
            fiber_destroy(home);
            return ok ? reinterpret_cast<void *>(1) : nullptr;
        }
    };
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, Runner::run, nullptr), 0);
    void *ok = nullptr;
    pthread_join(th, &ok);
    EXPECT_EQ(ok, reinterpret_cast<void *>(1)) << "a fiber or the thread saw another's rounding mode or registers";
}

// Fibers handed between threads: each step takes a fiber from a shared
// queue, resumes it on this thread, and queues it again once it switched
// back; every fiber checks that its stack and registers came through.
struct Traveller {
    Fiber *self = nullptr;
    Fiber *back = nullptr;  // the home fiber of the thread that resumed it
    uint64_t steps = 0;
    bool ok = true;
};

void travelling_routine(FiberTask *arg) {
    Traveller *t = reinterpret_cast<Traveller *>(arg);
    volatile uint32_t on_stack[64];
    for (uint32_t i = 0; i < 64; ++i) on_stack[i] = i * 2654435761u ^ uint32_t(uintptr_t(t));
    uint32_t sum = 0;
    for (;;) {
        sum += 1;
        ++t->steps;
        fiber_switch(t->back);
        if (sum != t->steps) t->ok = false;
        for (uint32_t i = 0; i < 64; i += 7)
            if (on_stack[i] != (i * 2654435761u ^ uint32_t(uintptr_t(t)))) t->ok = false;
        if (fiber_current() != t->self) t->ok = false;
    }
}

TEST(Fiber, FibersMoveBetweenThreadsUnderStress) {
    constexpr int kThreads = 4, kFibers = 16, kSteps = 20000;
    Traveller travellers[kFibers];
    std::vector<Traveller *> queue;
    std::mutex lock;
    for (Traveller &t : travellers) {
        t.self = fiber_create(32768, travelling_routine, reinterpret_cast<FiberTask *>(&t));
        ASSERT_NE(t.self, nullptr);
        queue.push_back(&t);
    }
    std::atomic<int> bad{0};
    auto run = [&] {
        Fiber *home = fiber_from_thread(nullptr);
        for (int i = 0; i < kSteps; ++i) {
            Traveller *t = nullptr;
            while (!t) {
                std::lock_guard<std::mutex> g(lock);
                if (!queue.empty()) {
                    t = queue.front();
                    queue.erase(queue.begin());
                }
            }
            t->back = home;
            fiber_switch(t->self);
            if (fiber_current() != home) bad.fetch_add(1);
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(t);
        }
        fiber_destroy(home);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(run);
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    uint64_t steps = 0;
    for (Traveller &t : travellers) {
        EXPECT_TRUE(t.ok) << "a fiber's stack or registers changed while it moved between threads";
        steps += t.steps;
        fiber_destroy(t.self);
    }
    EXPECT_EQ(steps, uint64_t(kThreads) * kSteps);
}

struct Finisher {
    Fiber *home = nullptr;
    Fiber *child = nullptr;
    int ran = 0;
};

void finishing_routine(FiberTask *arg) { reinterpret_cast<Finisher *>(arg)->ran = 1; }

TEST(Fiber, ReturningRoutineFinishesAndIsNeverResumed) {
    // The routine's return ends the thread that ran it, so run it on a thread of its own.
    static Finisher fin;
    struct Runner {
        static void *run(void *) {
            fin.home = fiber_from_thread(nullptr);
            fin.child = fiber_create(16384, finishing_routine, reinterpret_cast<FiberTask *>(&fin));
            fiber_switch(fin.child);
            return nullptr;  // never reached: the fiber's end exits this thread
        }
    };
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, Runner::run, nullptr), 0);
    pthread_join(th, nullptr);
    EXPECT_EQ(fin.ran, 1);
    ASSERT_EQ(fin.child->state, FIBER_FINISHED);
    // A switch to a finished fiber returns at once.
    Fiber *me = fiber_from_thread(nullptr);
    ASSERT_NE(me, nullptr);
    fiber_switch(fin.child);
    EXPECT_EQ(me->state, FIBER_RUNNING);
    fiber_destroy(me);
}

// Deep recursion with frames well below a page, so the guard page is hit
// before anything beyond it.
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == 1 << 30) return 0;  // never reached: the guard page is hit long before
    return recurse(depth + 1) + frame[0];
}

void overflow_routine(FiberTask *) { recurse(0); }

int use_stack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? frame[0] : use_stack(depth - 1) + frame[0];
}

struct Home {
    Fiber *home;
};
Home g_home;

void modest_routine(FiberTask *) {
    use_stack(12);  // about 7 KB of a 16 KB stack
    fiber_switch(g_home.home);
}

int run_in_child(FiberRoutine routine) {
    pid_t pid = fork();
    if (pid == 0) {
        g_home.home = fiber_from_thread(nullptr);
        Fiber *f = fiber_create(16384, routine, nullptr);
        if (!g_home.home || !f) _exit(2);
        fiber_switch(f);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(Fiber, RunningPastTheStackHitsTheGuardPage) {
    int status = run_in_child(overflow_routine);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not die from a signal, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // The same stack holds a modest depth without any fault.
    status = run_in_child(modest_routine);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Fiber, KernelVersionGate) {
    struct Case {
        const char *release;
        int parsed, major, minor, patch, fibers;
    } cases[] = {
        {"2.4.37", 1, 2, 4, 37, 0}, {"2.6.11-smp", 1, 2, 6, 11, 1},
        {"3.0.0", 1, 3, 0, 0, 1},   {"6.18.44-fc-v1782", 1, 6, 18, 44, 1},
        {"2.6", 0, 0, 0, 0, 0},     {"", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        int a = 0, b = 0, p = 0;
        EXPECT_EQ(os_kernel_version_parse(c.release, &a, &b, &p), c.parsed) << c.release;
        if (!c.parsed) continue;
        EXPECT_EQ(a, c.major);
        EXPECT_EQ(b, c.minor);
        EXPECT_EQ(p, c.patch);
        EXPECT_EQ(fiber_kernel_ok(a, b), c.fibers) << c.release;
    }
    EXPECT_EQ(os_kernel_version_parse("5.1.2", nullptr, nullptr, nullptr), 1);
    int major = 0;
    EXPECT_EQ(os_kernel_version(&major, nullptr, nullptr), 1);
    EXPECT_EQ(fiber_probe(), 1);
}

TEST(BufAppend, StopsShortOfTheEndAndTerminates) {
    struct Case {
        size_t size, position;
        const char *text;
        size_t result;
        const char *tail;
    } cases[] = {
        {10, 7, "abcdef", 9, "ab"}, {10, 0, "abc", 3, "abc"}, {10, 9, "x", 9, ""},
        {10, 3, nullptr, 3, ""},    {10, 2, "", 2, ""},       {4, 0, "abcdef", 3, "abc"},
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        buf[c.position] = '\0';
        size_t r = buf_append(buf, c.size, c.position, c.text);
        EXPECT_EQ(r, c.result) << c.size << "/" << c.position;
        EXPECT_STREQ(buf + c.position, c.tail);
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
}

TEST(Topology, TwoHyperThreadedPackagesSpreadFirstLogicalFirst) {
    // Processors 0,1 in package 0 and 2,3 in package 1, two logical each.
    const uint8_t apic[] = {0, 1, 2, 3};
    uint8_t map[256];
    int shift = 0, first = 0;
    ASSERT_EQ(cpu_map_from_apic(apic, 4, 2, map, &shift, &first), 1);
    EXPECT_EQ(shift, 1);
    EXPECT_EQ(first, 2);
    struct Case {
        int packages, processors;
        uint32_t mask;
    } cases[] = {{2, 2, 0x5}, {2, 3, 0x7}, {2, 4, 0xF}, {1, 2, 0x3}, {1, 4, 0x3}, {2, 1, 0x1}, {9, 8, 0xF}};
    for (const Case &c : cases)
        EXPECT_EQ(cpu_mask_from_map(map, shift, 4, c.packages, c.processors), c.mask)
            << c.packages << "/" << c.processors;
}

TEST(Topology, ApicNumberingWithGapsAndDuplicates) {
    // Two packages of four logical processors, the second numbered from APIC 8.
    const uint8_t apic[] = {0, 1, 2, 3, 8, 9, 10, 11};
    uint8_t map[256];
    int shift = 0, first = 0;
    ASSERT_EQ(cpu_map_from_apic(apic, 8, 4, map, &shift, &first), 1);
    EXPECT_EQ(shift, 2);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(cpu_mask_from_map(map, shift, 8, 2, 2), (1u << 0) | (1u << 4));
    EXPECT_EQ(cpu_mask_from_map(map, shift, 8, 2, 4), 0x33u);
    // An emulator that reports one APIC id for every processor gives no map.
    const uint8_t same[] = {0, 0, 0, 0};
    EXPECT_EQ(cpu_map_from_apic(same, 4, 2, map, &shift, &first), 0);
}

TEST(Topology, LiveFactsAreConsistent) {
    int online = os_cpu_count();
    ASSERT_GE(online, 1);
    EXPECT_GE(cpu_cores_per_package(), 1);
    EXPECT_GE(cpu_package_count(), 1);
    EXPECT_LE(cpu_count_for_packages(1), online);
    EXPECT_EQ(cpu_count_for_packages(1000), online);
    uint32_t mask = cpu_affinity_mask(online, online);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) {
            EXPECT_TRUE(CPU_ISSET(i, &set)) << "processor " << i << " is not ours";
        }
    uint32_t one = cpu_affinity_mask(online, 1);
    EXPECT_LE(__builtin_popcount(one), 1);
}

}  // namespace
