// The process's communication environment as seen by the runtime platform:
// the one object that owns every network link, asked to release its spare
// link buffers when process memory runs out.
// Contract: strm_env_release_memory may be called from any thread, also
// while an allocation is failing; it allocates nothing itself.
#pragma once

class StrmEnv {
public:
    virtual ~StrmEnv() = default;
    // Releases the spare buffers of all links under the environment's own
    // lock; true when anything was released.
    virtual bool ReleaseSpareBuffers() = 0;
};

// Installs (or, with null, removes) the process's environment.
void strm_env_set(StrmEnv *env);
// Non-zero when the environment exists and released anything.
int strm_env_release_memory();
