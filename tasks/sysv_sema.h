// Shared System V semaphore sets. The system limits the number of sets, so
// the library hands out single members of shared sets of N semaphores
// each, creates a set only when every existing set is full, and removes a
// set when its last member is given back. Sets are owner-only (0600). They
// are also removed when the process ends through the library's signal
// handler, so that no set outlives a crashed process.
//
// N comes from OVX_MAX_NSEMS when it is a positive number, otherwise from
// the system's per-set limit; it is decided on the first request.
#pragma once

#include <stdint.h>

#include "tasks/ovt_export.h"

// A member reference, owned by the caller.
typedef struct sysv_semaphore_ref {
    uint32_t semid;
    uint32_t member;
} sysv_semaphore_ref;

// Hands out one member and sets its value; 1 on success, 0 on failure.
OVT_API int sysv_open_semaphore(sysv_semaphore_ref *ref, int value);
// Gives the member back (removing the set with its last member). Ignores a
// null reference, a semid of 0 or below, a set this process does not hold
// and a member that is not handed out. The reference is left as it was.
OVT_API void sysv_close_semaphore(sysv_semaphore_ref *ref);
// 1 when the list exists and holds no set, else 0.
OVT_API int sysv_list_is_empty(void);
