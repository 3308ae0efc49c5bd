// A fiber switch round trip (to a fiber and back) beside the bare
// register-only context switch of Boost.Context's fcontext.
#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

#include <cstdlib>

#include "utils/tasking/fiber.h"

namespace {

namespace bc = boost::context::detail;

Fiber *g_home = nullptr;

// Never returns: each switch in resumes the loop, which switches straight back, so one benchmark
// iteration costs two switches.
void bounce(FiberTask *) {
    for (;;) fiber_switch(g_home);
}

void switch_ours(benchmark::State &state) {
    // The library may call this function repeatedly, so a thread that is already a fiber is
    // reused.
    g_home = fiber_current() ? fiber_current() : fiber_from_thread(nullptr);
    Fiber *f = fiber_create(0, bounce, nullptr);
    if (!g_home || !f) return state.SkipWithError("no fiber");
    for (auto _ : state) fiber_switch(f);
    fiber_destroy(f);
}

__attribute__((force_align_arg_pointer)) void bounce_peer(bc::transfer_t t) {
    // A context handle is spent once jumped to, so each jump must use the one just handed over.
    for (;;) t = bc::jump_fcontext(t.fctx, nullptr);
}

void switch_peer(benchmark::State &state) {
    constexpr size_t kStack = 65536;
    char *stack = static_cast<char *>(malloc(kStack));
    // The stack grows downwards, so its high end is passed.
    bc::fcontext_t f = bc::make_fcontext(stack + kStack, kStack, bounce_peer);
    for (auto _ : state) f = bc::jump_fcontext(f, nullptr).fctx;
    free(stack);
}

}  // namespace

BENCHMARK(switch_ours)->Name("fiber_switch_round_trip/ours");
BENCHMARK(switch_peer)->Name("fiber_switch_round_trip/peer");

BENCHMARK_MAIN();
