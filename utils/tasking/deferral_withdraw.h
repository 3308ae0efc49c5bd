// Taking a deferred call back before a worker took it.
#pragma once

#include "utils/tasking/deferral.h"

// Takes the call out of the worker pool's pending queue: 1 when it was
// there (it will not run), 0 when it is in no pending queue (a worker has
// it, it ran, it was never queued, or in fiber mode it still waits on a
// ready queue to be posted to the pool).
int tsk_withdraw_deferred_call(DeferredCall *call);
