// The process-wide communication environment pointer. The network layer
// installs its environment at start-up and removes it before destroying it.
#include "engine/net/strm_env.h"

#include <atomic>

namespace {
std::atomic<StrmEnv *> g_env{nullptr};
}

void strm_env_set(StrmEnv *env) { g_env.store(env); }

int strm_env_release_memory() {
    StrmEnv *env = g_env.load();
    return env && env->ReleaseSpareBuffers() ? 1 : 0;
}
